// The `device setup` subcommands (headset setup over Bluetooth LE) and the
// typed value the setup handler consumes.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "cli/command.hpp"
#include "cli/matches.hpp"

namespace vorn::cli::tree {

namespace setup_args {

struct Scan {
  std::uint64_t timeout = 10;
};
struct Connect {
  std::string device_id;
};
struct DevMode {
  std::string device_id;
  bool disable = false;
};
struct Interactive {
  bool bridge_mode = false;
};

}  // namespace setup_args

struct DeviceSetupCommand {
  using Scan = setup_args::Scan;
  using Connect = setup_args::Connect;
  using DevMode = setup_args::DevMode;
  using Interactive = setup_args::Interactive;

  using Value = std::variant<Scan, Connect, DevMode, Interactive>;
  Value value;

  // Adds scan, connect, dev-mode and interactive to `setup` and sets its
  // about text (the device tree replaces that text afterwards).
  static Command add_arguments(Command setup);
  // Throws the parser's usage errors.
  static DeviceSetupCommand from_matches(ArgMatches& matches);
};

}  // namespace vorn::cli::tree
