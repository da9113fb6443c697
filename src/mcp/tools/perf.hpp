// The performance tools: Perfetto captures on the headset (timed, started and
// stopped in the background) and the trace tools over the server's loaded
// traces. Every body first refuses when the server runs with performance
// tools disabled; a failure is the trace engine's error text.
#pragma once

#include <string>

#include "mcp/router.hpp"

namespace vorn::mcp::tools {

inline constexpr std::string_view kPerfToolsDisabled =
    "Performance tools are disabled. Start the server without --disable-perf-tools to enable "
    "them.";

// What get_traces answers when the traces directory holds no trace.
std::string no_traces_reply();

// The twelve routes, which the server merges into its router.
ToolRouter perf_tool_router();

}  // namespace vorn::mcp::tools
