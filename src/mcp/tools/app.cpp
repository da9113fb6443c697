/*
 * Turns a vorn_app request into the words of an app subcommand and hands them to run_cli_tool.
 * build_app_args checks what each action needs and returns either the finished line or a one-line
 * failure text, so a request that lacks a field gives no command line. The route builds the log
 * line and passes build_app_args along as the mapping to use.
 */
#include "mcp/tools/app.hpp"

#include <fmt/format.h>

#include "mcp/tools/record_route.hpp"
#include "util/text.hpp"

namespace vorn::mcp::tools {

namespace {
constexpr std::string_view kAppToolLog = "vorn_lib::mcp::tools::app";
}  // namespace

AppArgs build_app_args(const RequestRecord& r) {
  auto text = [&](const char* field) { return r.get<std::string>(field); };
  // A flag that the request leaves out counts as false, so an option such as --downgrade appears
  // only when it was asked for.
  auto on = [&](const char* field) { return r.get<bool>(field).value_or(false); };
  auto needs_package = [&](const char* action) {
    return fmt::format("action='{}' requires 'package' (the package name)", action);
  };

  ChildCommandLine line;
  // The device option goes in front of the subcommand. Target "A1", action "install", replace true
  // and an apk path give --device A1 app install --replace, then the path through value().
  if (auto target = text("target")) line.word("--device").word(*target);
  const std::string action = *text("action");
  const auto package = text("package");

  // Actions are compared exactly as written, so "List" ends in the unknown-action text, while
  // app_type below is lower-cased first: "Third_Party" gives --third-party.
  if (action == "list") {
    std::string flag = "--all";
    if (auto type = text("app_type")) {
      const std::string lower = ascii_lower(*type);
      if (lower == "all") {
        flag = "--all";
      } else if (lower == "user" || lower == "third_party" || lower == "third-party") {
        flag = "--third-party";
      } else if (lower == "system") {
        flag = "--system";
      } else {
        return fmt::format("Unknown app_type '{}'. Valid: all, user, system.", lower);
      }
    }
    line.word("app").word("list").word(flag);
  } else if (action == "install") {
    auto apk = text("apk_path");
    if (!apk) return std::string("action='install' requires 'apk_path' (path to the APK file)");
    line.word("app").word("install");
    if (on("grant_permissions")) line.word("--grant-permissions");
    if (on("replace")) line.word("--replace");
    if (on("downgrade")) line.word("--downgrade");
    line.value(*apk);
  } else if (action == "uninstall") {
    if (!package) return needs_package("uninstall");
    line.word("app").word("uninstall");
    if (on("keep_data")) line.word("--keep-data");
    line.value(*package);
  } else if (action == "launch") {
    if (!package) return needs_package("launch");
    line.word("app").word("launch");
    if (auto activity = text("activity")) line.word("--activity").word(*activity);
    line.value(*package);
  } else if (action == "info" || action == "stop" || action == "clear") {
    // The three actions share a shape, so the action word itself serves as the subcommand; a new
    // action may join them only if the subcommand has the same name and takes just a package.
    if (!package) return needs_package(action.c_str());
    line.word("app").word(action).value(*package);
  } else {
    return fmt::format(
        "Unknown action '{}'. Valid actions: list, info, install, uninstall, launch, stop, clear.",
        action);
  }
  return line;
}

ToolRoute vorn_app_route() {
  return record_tool_route("vorn_app", [](const ServerState& server, const RequestRecord& r,
                                              std::stop_token stop) {
    const std::string line = fmt::format(
        "Tool called: vorn_app action={}, package={}, apk_path={}, target={}, format={}",
        *r.get<std::string>("action"), debug_field(r, "package"), debug_field(r, "apk_path"),
        debug_field(r, "target"), *r.get<std::string>("format"));
    return run_cli_tool("vorn_app", kAppToolLog, line, r, build_app_args, std::move(stop), &server);
  });
}

}  // namespace vorn::mcp::tools
