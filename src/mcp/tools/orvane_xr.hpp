// The vorn_orvane_xr_install tool: the assistant-proxy install, run as the
// program's own `orvane-xr setup claude-code` child.
#pragma once

#include "mcp/router.hpp"

namespace vorn::mcp::tools {

ToolRoute vorn_orvane_xr_install_route();

}  // namespace vorn::mcp::tools
