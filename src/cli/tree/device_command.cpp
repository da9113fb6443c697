/*
 * Declares the `device` subcommands and reads the chosen one into a typed value. Plain entries are
 * built by a small helper, while the two entries with subcommands of their own go through another
 * that marks the node, runs a builder and then sets the summary. Reading mirrors this: nested
 * entries hand their inner matches to a second reader. Some rules, such as which proximity flags
 * may be combined, are declared on the parser, so the reader copies values without checking them
 * again.
 */
#include "cli/tree/device_command.hpp"

#include "cli/read.hpp"

namespace vorn::cli::tree {

namespace {

Command sub(const char* name, const char* about) {
  return Command(name).with_about(about);
}

// A node that holds subcommands of its own: marked before its builder runs,
// its about text set afterwards so that this text is the one shown.
Command nested(const char* name, const char* about, Command (*build)(Command)) {
  Command c(name);
  c.needs_subcommand();
  // The builder takes the command by value and returns it, so the result has to be assigned back;
  // the mark set above travels along with it.
  c = build(std::move(c));
  c.about = about;
  // Clears any long text the builder left, which could otherwise be shown in place of the summary.
  c.long_about.reset();
  return c;
}

}  // namespace

// Adds the two actions but does not mark the node as needing a subcommand. The caller does that,
// as nested does for `configure-testing`.
Command add_configure_testing_subcommands(Command configure_testing) {
  configure_testing.with_subcommand(
      sub("setup", "Configure device for testing (disable animations, stay awake, etc.)"));
  configure_testing.with_subcommand(
      sub("restore", "Restore device to default settings after testing"));
  return configure_testing;
}

ConfigureTestingAction parse_configure_testing_action(ArgMatches& matches) {
  auto [name, m] = required_subcommand(matches);
  if (name == "setup") return ConfigureTestingAction::Setup;
  if (name == "restore") return ConfigureTestingAction::Restore;
  // Both known names have returned by now, and no return follows, so the function relies on this
  // call not coming back.
  unknown_subcommand(name);
}

Command DeviceCommand::add_arguments(Command device) {
  device.with_subcommand(sub("list", "List connected devices"));
  device.with_subcommand(
      sub("info", "Show detailed device information")
          // Two headsets named at once are one too many: which would be meant?
          .with_arg(Arg::positional("device_id", "DEVICE_ID", "Device ID to get info for")
                        .with_conflict("device")));
  device.with_subcommand(
      sub("connect", "Connect to a device over WiFi")
          .with_arg(Arg::positional("address", "ADDRESS",
                                    "IP address and optional port (e.g., 192.168.1.100:5555)")
                        .with_required()));
  device.with_subcommand(
      sub("disconnect", "Disconnect from a device")
          .with_arg(
              Arg::positional("address", "ADDRESS",
                              "Device address to disconnect (disconnects all if not specified)")));
  device.with_subcommand(sub("reboot", "Reboot the device"));
  device.with_subcommand(sub("wake", "Wake the device from sleep"));
  // Both options have defaults, so the reader can demand them: plain `device wait` gives state
  // "device" and a limit of 60 seconds.
  device.with_subcommand(
      sub("wait", "Wait for the device to reach an ADB state (default: device)")
          .with_arg(Arg::option("state", std::nullopt, "state", "STATE",
                                "State to wait for: device, recovery, sideload, or bootloader")
                        .with_default("device"))
          .with_arg(Arg::option("timeout_secs", std::nullopt, "timeout-secs", "TIMEOUT_SECS",
                                "Maximum time to wait, in seconds")
                        .with_parser(ValueParser::u64())
                        .with_default("60")));
  device.with_subcommand(sub("battery", "Get battery information"));
  device.with_subcommand(sub("controllers", "Show connected controller information"));
  device.with_subcommand(nested("configure-testing",
                                "Configure device for testing (disable animations, stay awake) "
                                "or restore defaults",
                                &add_configure_testing_subcommands));
  device.with_subcommand(
      sub("health-check",
          "Run pre-test device health validation (connectivity, battery, storage, UI)"));
  // The conflicts cover each pair of the three flags, so a finished parse has at most one of them
  // set. Having none set is accepted as well, and headset_use treats that case separately. The
  // duration depends on --disable: `--disable --duration-ms 5000` is accepted, while
  // `--duration-ms 5000` alone is a usage error.
  device.with_subcommand(
      sub("proximity", "Enable or disable the proximity sensor")
          .with_arg(Arg::flag("enable", 'e', "enable",
                              "Enable the proximity sensor (restores normal behavior)")
                        .with_conflict("disable")
                        .with_conflict("status"))
          .with_arg(Arg::flag("disable", std::nullopt, "disable",
                              "Disable the proximity sensor (keeps headset awake regardless of "
                              "wear)")
                        .with_conflict("enable")
                        .with_conflict("status"))
          .with_arg(Arg::flag("status", 's', "status", "Show the current proximity sensor status")
                        .with_conflict("enable")
                        .with_conflict("disable"))
          .with_arg(Arg::option("duration_ms", std::nullopt, "duration-ms", "DURATION_MS",
                                "Duration in milliseconds to keep sensor disabled (auto-reenables "
                                "after)")
                        .with_parser(ValueParser::u64())
                        .with_requires("disable")));
  // The setup tree belongs to DeviceSetupCommand, which supplies the builder here and the matching
  // reader in from_matches.
  device.with_subcommand(nested("setup",
                                "Set up a Vyrel device for development over BLE (scan, connect, "
                                "dev-mode)",
                                &DeviceSetupCommand::add_arguments));
  return device;
}

DeviceCommand DeviceCommand::from_matches(ArgMatches& matches) {
  auto [name, m] = required_subcommand(matches);
  DeviceCommand out;
  // The names repeat those given to the builder. A subcommand declared there but left out of this
  // chain still compiles, and fails when used by reaching unknown_subcommand at the end.
  if (name == "list") {
    out.value = List{};
  } else if (name == "info") {
    // Whether this is empty matters beyond the handler: headset_use asks for an attached headset
    // when no id was given.
    out.value = Info{optional_text(m, "device_id")};
  } else if (name == "connect") {
    out.value = Connect{required_text(m, "address")};
  } else if (name == "disconnect") {
    // An empty address is a valid request here, described in the help as disconnecting everything,
    // so it is kept as empty and not refused.
    out.value = Disconnect{optional_text(m, "address")};
  } else if (name == "reboot") {
    out.value = Reboot{};
  } else if (name == "wake") {
    out.value = Wake{};
  } else if (name == "wait") {
    Wait v;
    v.state = required_text(m, "state");
    v.timeout_secs = required_unsigned(m, "timeout_secs");
    out.value = std::move(v);
  } else if (name == "battery") {
    out.value = Battery{};
  } else if (name == "controllers") {
    out.value = Controllers{};
  } else if (name == "configure-testing") {
    // The inner matches are parsed at once, so the value holds the chosen action and not a name to
    // be looked up later.
    out.value = ConfigureTesting{parse_configure_testing_action(m)};
  } else if (name == "health-check") {
    out.value = HealthCheck{};
  } else if (name == "proximity") {
    Proximity v;
    v.enable = required_flag(m, "enable");
    v.disable = required_flag(m, "disable");
    v.status = required_flag(m, "status");
    // Stays empty when no duration was given, which keeps "not given" apart from a typed 0.
    v.duration_ms = optional_unsigned(m, "duration_ms");
    out.value = v;
  } else if (name == "setup") {
    out.value = Setup{DeviceSetupCommand::from_matches(m)};
  } else {
    unknown_subcommand(name);
  }
  return out;
}

}  // namespace vorn::cli::tree
