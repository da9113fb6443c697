// The hidden `telemetry` family and the web SDK's relay `xxqeltz`, and the
// values their handlers consume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/command.hpp"
#include "cli/matches.hpp"

namespace vorn::cli::tree {

namespace telemetry_args {

// The empty structs mark subcommands without arguments: which alternative the variant holds is the
// whole message.
struct Status {};
struct Enable {};
struct Disable {};
struct Consent {};
struct ConsentNeeded {
  bool json = false;
};
struct Info {};
struct About {};
struct LogEvent {
  std::string event;
  std::string source;
  // Empty when --data was not given; otherwise the text as typed, which from_matches does not
  // check as JSON.
  std::optional<std::string> data;
};
struct MachineId {
  bool json = false;
};

}  // namespace telemetry_args

using TelemetryCommand =
    std::variant<telemetry_args::Status, telemetry_args::Enable, telemetry_args::Disable,
                 telemetry_args::Consent, telemetry_args::ConsentNeeded, telemetry_args::Info,
                 telemetry_args::About, telemetry_args::LogEvent, telemetry_args::MachineId>;

struct TelemetryArgs {
  TelemetryCommand command;

  static Command add_arguments(Command telemetry);
  static TelemetryArgs from_matches(ArgMatches& matches);
};

namespace qeltz {

struct ToolCallArgs {
  std::string tool_name;
  std::uint64_t duration_ms = 0;
  // Set only by --failure; an error text alone leaves it false.
  bool failure = false;
  std::optional<std::string> error;
  std::optional<std::string> session_id;
};

struct SessionStartArgs {
  std::string session_id;
  std::optional<std::string> qeltz_version;
  std::optional<std::string> device;
  std::optional<std::uint16_t> port;
};

struct SessionEndArgs {
  std::string session_id;
  // Optional here, unlike in ToolCallArgs, so that an unreported length differs from 0.
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> reason;
};

struct ErrorArgs {
  // Filled from the option typed as --type.
  std::string error_type;
  std::string message;
  std::optional<std::string> context;
  std::optional<std::string> session_id;
};

}  // namespace qeltz

// The client version stands outside the variant because it can accompany whichever of the four
// reports was chosen.
struct QeltzCommand {
  std::optional<std::string> client_version;
  std::variant<qeltz::ToolCallArgs, qeltz::SessionStartArgs, qeltz::SessionEndArgs,
               qeltz::ErrorArgs>
      subcommand;

  static Command add_arguments(Command xxqeltz);
  // Expects matches from a command that add_arguments extended, since both must agree on names and
  // ids.
  static QeltzCommand from_matches(ArgMatches& matches);
};

}  // namespace vorn::cli::tree
