// The `device` family: its thirteen subcommands and the typed value the
// device handler consumes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/command.hpp"
#include "cli/matches.hpp"
#include "cli/tree/setup_command.hpp"

namespace vorn::cli::tree {

enum class ConfigureTestingAction { Setup, Restore };

namespace device_args {

struct List {};
struct Info {
  // None: the headset the one rule chooses.
  std::optional<std::string> device_id;
};
struct Connect {
  std::string address;
};
struct Disconnect {
  std::optional<std::string> address;
};
struct Reboot {};
struct Wake {};
struct Wait {
  std::string state = "device";
  std::uint64_t timeout_secs = 60;
};
struct Battery {};
struct Controllers {};
struct ConfigureTesting {
  ConfigureTestingAction action = ConfigureTestingAction::Setup;
};
struct HealthCheck {};
struct Proximity {
  bool enable = false;
  bool disable = false;
  bool status = false;
  std::optional<std::uint64_t> duration_ms;
};
struct Setup {
  DeviceSetupCommand command;
};

}  // namespace device_args

struct DeviceCommand {
  using List = device_args::List;
  using Info = device_args::Info;
  using Connect = device_args::Connect;
  using Disconnect = device_args::Disconnect;
  using Reboot = device_args::Reboot;
  using Wake = device_args::Wake;
  using Wait = device_args::Wait;
  using Battery = device_args::Battery;
  using Controllers = device_args::Controllers;
  using ConfigureTesting = device_args::ConfigureTesting;
  using HealthCheck = device_args::HealthCheck;
  using Proximity = device_args::Proximity;
  using Setup = device_args::Setup;

  using Value = std::variant<List, Info, Connect, Disconnect, Reboot, Wake, Wait, Battery,
                             Controllers, ConfigureTesting, HealthCheck, Proximity, Setup>;
  Value value;

  // Adds the thirteen subcommands to the `device` command.
  static Command add_arguments(Command device);
  // Reads the `device` command's matches; throws the parser's usage errors.
  static DeviceCommand from_matches(ArgMatches& matches);
};

// Adds `setup` and `restore` to `configure-testing`.
Command add_configure_testing_subcommands(Command configure_testing);
// Throws the parser's usage errors.
ConfigureTestingAction parse_configure_testing_action(ArgMatches& matches);

}  // namespace vorn::cli::tree
