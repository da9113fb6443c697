// Running the program itself as a child for the assistant's tools: which
// executable the child is, the runner that starts it with "--format" and the
// tool's arguments and turns what it printed into the call's outcome, and the
// frame that the app, file and device tools share around the runner.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/request.hpp"
#include "mcp/router.hpp"

namespace vorn::mcp::tools {

// A tool's child arguments (after "--format <format>"), or the failure text
// that refuses the request.
using ChildArgs = std::variant<std::vector<std::string>, std::string>;

// The executable the child runs start: $VORN_BINARY when it names an
// existing entry (as written), a sibling "vorn" or "vorn.exe" when the
// server runs as "tqos-dev-mcp" or "tqos_dev_mcp" (the name compared without
// its extension), else `running` itself. Never fails.
std::filesystem::path resolve_vorn_binary(const std::filesystem::path& running);

// The child arguments of the assistant-proxy install tool.
std::vector<std::string> build_orvane_xr_install_args(const RequestRecord& request);

// Starts `program` with "--format", `format`, then `args`, standard input
// /dev/null and both outputs read together, and waits for its end. Success:
// standard output (invalid UTF-8 replaced). Failure: the outputs, or the exit
// code when both are empty, or why the child could not run.
ToolOutcome run_vorn_command(const std::filesystem::path& program,
                             const std::vector<std::string>& args, const std::string& format);

// The program the child runs start. Throws ExecutablePathError when the
// system cannot say where this program is.
std::filesystem::path child_program();

// The frame of the tools that run one subcommand of the program: the
// telemetry record, the "Tool called" log line, the argument builder, the
// child run. The child's format is the request's `format` field, "json" for a
// request without one.
ToolOutcome run_cli_tool(std::string_view tool_name, std::string_view log_target,
                         const std::string& log_line, const RequestRecord& request,
                         const std::function<ChildArgs(const RequestRecord&)>& build_args);

// An optional field as the log lines show it: None, Some("text"), Some(true).
std::string debug_field(const RequestRecord& request, std::string_view field);

}  // namespace vorn::mcp::tools
