#include "mcp/tools/device.hpp"

#include <fmt/format.h>

#include "mcp/tools/record_route.hpp"

namespace vorn::mcp::tools {

namespace {
constexpr std::string_view kTarget = "vorn_lib::mcp::tools::device";
}  // namespace

ChildArgs action_to_argv(const RequestRecord& r) {
  auto text = [&](const char* field) { return r.get<std::string>(field); };
  std::vector<std::string> args;
  const auto target = text("target");
  if (target) args.insert(args.end(), {"--device", *target});
  const std::string action = *text("action");
  const auto address = text("address");

  if (action == "list" || action == "wake" || action == "reboot" || action == "battery" ||
      action == "controllers") {
    args.insert(args.end(), {"device", action});
  } else if (action == "info") {
    if (!target) return std::string("action='info' requires 'target' (the device serial)");
    args.insert(args.end(), {"device", "info", *target});
  } else if (action == "connect") {
    if (!address) return std::string("action='connect' requires 'address' (the WiFi ip[:port])");
    args.insert(args.end(), {"device", "connect", *address});
  } else if (action == "disconnect") {
    args.insert(args.end(), {"device", "disconnect"});
    if (address) args.push_back(*address);
  } else if (action == "wait") {
    auto state = text("state");
    if (!state) {
      return std::string("action='wait' requires 'state' (device|recovery|sideload|bootloader)");
    }
    args.insert(args.end(), {"device", "wait", "--state", *state});
  } else if (action == "proximity_get") {
    args.insert(args.end(), {"device", "proximity", "--status"});
  } else if (action == "proximity_set") {
    auto enable = r.get<bool>("enable");
    if (!enable) return std::string("action='proximity_set' requires 'enable' (true|false)");
    args.insert(args.end(), {"device", "proximity", *enable ? "--enable" : "--disable"});
  } else {
    return fmt::format(
        "Unknown action '{}'. Valid actions: list, info, connect, disconnect, wake, reboot, wait, "
        "battery, controllers, proximity_get, proximity_set.",
        action);
  }
  return args;
}

ToolRoute vorn_device_route() {
  return record_tool_route("vorn_device", [](const RequestRecord& r, std::stop_token stop) {
    const std::string line = fmt::format(
        "Tool called: vorn_device action={}, target={}, address={}, state={}, enable={}, "
        "format={}",
        *r.get<std::string>("action"), debug_field(r, "target"), debug_field(r, "address"),
        debug_field(r, "state"), debug_field(r, "enable"), *r.get<std::string>("format"));
    return run_cli_tool("vorn_device", kTarget, line, r, action_to_argv, std::move(stop));
  });
}

}  // namespace vorn::mcp::tools
