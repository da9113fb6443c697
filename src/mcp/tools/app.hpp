// The vorn_app tool's argument mapping: a VornAppRequest to the argument list
// of the program's own `app` subcommand, run as a child.
#pragma once

#include "mcp/tools/system.hpp"

namespace vorn::mcp::tools {

// The child's arguments after "--format <format>", or the one-line failure
// text when the request cannot be mapped.
using AppArgs = ChildArgs;

// `request` is a record read by catalog::vorn_app_request(); its format is not used.
AppArgs build_app_args(const RequestRecord& request);

ToolRoute vorn_app_route();

}  // namespace vorn::mcp::tools
