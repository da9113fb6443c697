/*
 * Maps a vorn_device request to the words of a device subcommand, which the route passes to
 * run_cli_tool as a mapping function. Actions with a matching subcommand are passed on by name,
 * the others get their own options. A missing field that an action needs gives a failure text
 * instead of a command line.
 */
#include "mcp/tools/device.hpp"

#include <fmt/format.h>

#include "mcp/tools/record_route.hpp"

namespace vorn::mcp::tools {

namespace {
constexpr std::string_view kDeviceToolLog = "vorn_lib::mcp::tools::device";
}  // namespace

ChildArgs action_to_argv(const RequestRecord& r) {
  auto text = [&](const char* field) { return r.get<std::string>(field); };
  ChildCommandLine line;
  const auto target = text("target");
  // Put in front of the subcommand whatever the action is, and left out when the call names no
  // target.
  if (target) line.word("--device").word(*target);
  const std::string action = *text("action");
  const auto address = text("address");

  // `info` describes the headset --device names, as every action acts on it.
  if (action == "list" || action == "info" || action == "wake" || action == "reboot" ||
      action == "battery" || action == "controllers") {
    line.word("device").word(action);
  } else if (action == "connect") {
    if (!address) return std::string("action='connect' requires 'address' (the WiFi ip[:port])");
    line.word("device").word("connect").value(*address);
  } else if (action == "disconnect") {
    line.word("device").word("disconnect");
    // Unlike connect, disconnect may go without an address; the subcommand then gets no positional
    // and decides for itself what to disconnect.
    if (address) line.value(*address);
  } else if (action == "wait") {
    auto state = text("state");
    if (!state) {
      return std::string("action='wait' requires 'state' (device|recovery|sideload|bootloader)");
    }
    // The state is not checked against the words listed in the message above, so another word
    // reaches the subcommand as it was given.
    line.word("device").word("wait").word("--state").word(*state);
  } else if (action == "proximity_get") {
    line.word("device").word("proximity").word("--status");
  } else if (action == "proximity_set") {
    // The optional must be tested before its value: a missing enable is refused, whereas
    // enable=false is a valid request and gives --disable. Testing the value alone would confuse
    // the two.
    auto enable = r.get<bool>("enable");
    if (!enable) return std::string("action='proximity_set' requires 'enable' (true|false)");
    line.word("device").word("proximity").word(*enable ? "--enable" : "--disable");
  } else {
    return fmt::format(
        "Unknown action '{}'. Valid actions: list, info, connect, disconnect, wake, reboot, wait, "
        "battery, controllers, proximity_get, proximity_set.",
        action);
  }
  return line;
}

ToolRoute vorn_device_route() {
  return record_tool_route("vorn_device", [](const ServerState& server, const RequestRecord& r,
                                              std::stop_token stop) {
    // action and format are dereferenced here, before the mapping runs, so the request record must
    // hold both; the other fields may be missing and go through debug_field.
    const std::string line = fmt::format(
        "Tool called: vorn_device action={}, target={}, address={}, state={}, enable={}, "
        "format={}",
        *r.get<std::string>("action"), debug_field(r, "target"), debug_field(r, "address"),
        debug_field(r, "state"), debug_field(r, "enable"), *r.get<std::string>("format"));
    return run_cli_tool("vorn_device", kDeviceToolLog, line, r, action_to_argv, std::move(stop),
                        &server);
  });
}

}  // namespace vorn::mcp::tools
