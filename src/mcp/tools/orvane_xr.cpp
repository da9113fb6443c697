/*
 * Runs the install tool as a child of the program's own command line, with the arguments built
 * from the request record; the call's stop token is handed on to that run.
 */
#include "mcp/tools/orvane_xr.hpp"

#include <fmt/format.h>

#include "mcp/tools/record_route.hpp"
#include "mcp/tools/system.hpp"

namespace vorn::mcp::tools {

namespace {
constexpr std::string_view kOrvaneXrToolLog = "vorn_lib::mcp::tools::orvane_xr";
}  // namespace

ToolRoute vorn_orvane_xr_install_route() {
  return record_tool_route("vorn_orvane_xr_install", [](const RequestRecord& r, std::stop_token stop) {
    // An absent execute is logged as false, the dry run.
    const std::string line =
        fmt::format("Tool called: vorn_orvane_xr_install execute={} name={}",
                    r.get<bool>("execute").value_or(false), debug_field(r, "name"));
    return run_cli_tool(
        "vorn_orvane_xr_install", kOrvaneXrToolLog, line, r,
        [](const RequestRecord& req) { return ChildArgs(build_orvane_xr_install_args(req)); },
        std::move(stop));
  });
}

}  // namespace vorn::mcp::tools
