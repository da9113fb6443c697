// The `mcp` family: `mcp server` with its options, and `mcp install` with its
// fourteen targets, thirteen assistants and a project folder (their
// installers read the target's matches).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/command.hpp"
#include "cli/matches.hpp"

namespace vorn::cli::tree {

struct McpServerArgs {
  std::string transport = "stdio";
  std::optional<std::string> log_level;
  std::optional<std::string> log_output;
  std::optional<std::string> log_file;
  bool debug = false;
  std::optional<std::string> vexa_plim_token;
  bool no_telemetry = false;
  bool enable_full_docs = false;
  bool disable_perf_tools = false;
  bool update = false;
  // The global -d/--device (which the parser fills from VORN_DEVICE): the
  // headset the tools act on when a call names none.
  std::optional<std::string> device;

  static Command add_arguments(Command server);
  static McpServerArgs from_matches(const ArgMatches& matches);
};

// The chosen install target and its parsed options.
struct McpInstallArgs {
  std::string target;
  ArgMatches matches;
};

struct McpCommand {
  std::variant<McpServerArgs, McpInstallArgs> value;

  static Command add_arguments(Command mcp);
  // The same with only the subcommand `only` made whole, the other by name
  // and summary (the start of `mcp server` needs none of the install targets).
  static Command add_arguments_of(Command mcp, std::string_view only);
  static McpCommand from_matches(ArgMatches& matches);
};

}  // namespace vorn::cli::tree
