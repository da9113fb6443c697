/*
 * Declares the BLE setup subcommands on a command tree and reads a parse back into the matching
 * alternative of DeviceSetupCommand. add_arguments must shape the tree before the parse, because
 * from_matches looks up the same names and ids and relies on the limits and defaults set there.
 * Nothing here talks to a device; the result is only a typed value.
 */
#include "cli/tree/setup_command.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "cli/read.hpp"

namespace vorn::cli::tree {

namespace {

// The longest scan: far beyond any use, and well inside what the wait can
// count (a value past what it counts would wrap, and the scan end at once).
constexpr std::uint64_t kMaxScanSeconds = std::numeric_limits<std::uint32_t>::max();

ValueParser scan_seconds() {
  auto parser = ValueParser::u64();
  // Narrows the range the u64 parser already carries, so 4294967295 is the largest timeout
  // accepted and 4294967296 is refused during parsing.
  parser.int_range->max = kMaxScanSeconds;
  return parser;
}

Arg device_id_arg() {
  return Arg::positional("device_id", "DEVICE_ID", "Device identifier (from scan results)")
      .with_required();
}

// Ends without a full stop because the long help puts this text into "{}." and continues with a
// further paragraph.
constexpr const char* kBridgeModeHelp =
    "Hidden plumbing flag: switch stdout to NDJSON event stream and stdin to NDJSON command "
    "stream so an embedded host (e.g. KTLW) can drive the flow programmatically. See "
    "`setup_bridge` for the protocol. Without this flag, the command runs the existing "
    "human-driven TTY wizard";

}  // namespace

Command DeviceSetupCommand::add_arguments(Command setup) {
  setup.with_subcommand(
      Command("scan")
          .with_about("Scan for nearby Vyrel devices over BLE")
          .with_arg(Arg::option("timeout", 't', "timeout", "TIMEOUT", "Scan duration in seconds")
                        .with_parser(scan_seconds())
                        .with_default("10")));
  setup.with_subcommand(Command("connect")
                            .with_about("Connect to a Vyrel device and perform HELLO handshake")
                            .with_arg(device_id_arg()));
  setup.with_subcommand(Command("dev-mode")
                            .with_about("Set developer mode on a Vyrel device via BLE")
                            .with_arg(device_id_arg())
                            .with_arg(Arg::flag("disable", std::nullopt, "disable",
                                                "Disable developer mode instead of enabling it")));
  setup.with_subcommand(
      Command("interactive")
          .with_about("Full interactive setup flow (scan \u2192 connect \u2192 Wi-Fi \u2192 dev "
                      "mode \u2192 USB instructions)")
          .with_arg(Arg::flag("bridge_mode", std::nullopt, "bridge-mode", kBridgeModeHelp)
                        .with_long_help(fmt::format(
                            "{}.\n\nHidden because there's no human user-facing reason to "
                            "set it \u2014 the caller is always another tool that knows the "
                            "bridge protocol.",
                            kBridgeModeHelp))
                        .with_hidden()));
  setup.about = "Setup subcommands for BLE device provisioning";
  // Clears a long description the incoming command may carry, so that it cannot stand beside the
  // summary set above.
  setup.long_about.reset();
  return setup;
}

DeviceSetupCommand DeviceSetupCommand::from_matches(ArgMatches& matches) {
  auto [name, m] = required_subcommand(matches);
  DeviceSetupCommand out;
  if (name == "scan") {
    out.value = Scan{required_unsigned(m, "timeout")};
  } else if (name == "connect") {
    out.value = Connect{required_text(m, "device_id")};
  } else if (name == "dev-mode") {
    DevMode v;
    v.device_id = required_text(m, "device_id");
    // The returned text is dropped: the call is made for how required_text deals with a missing
    // id, before flag reads the value. `bridge_mode` below follows the same pattern.
    if (!m.contains("disable")) required_text(m, "disable");
    v.disable = flag(m, "disable");
    out.value = std::move(v);
  } else if (name == "interactive") {
    if (!m.contains("bridge_mode")) required_text(m, "bridge_mode");
    out.value = Interactive{flag(m, "bridge_mode")};
  } else {
    // Reached when the tree declares a subcommand that has no branch here, so a new one must be
    // added in both functions.
    unknown_subcommand(name);
  }
  return out;
}

}  // namespace vorn::cli::tree
