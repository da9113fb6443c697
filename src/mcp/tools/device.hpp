// The vorn_device tool: a VornDeviceRequest as the argument list of the
// program's own `device` subcommand, run as a child.
#pragma once

#include "mcp/tools/system.hpp"

namespace vorn::mcp::tools {

// `request` is a record read by catalog::vorn_device_request(); its format is not used.
ChildArgs action_to_argv(const RequestRecord& request);

ToolRoute vorn_device_route();

}  // namespace vorn::mcp::tools
