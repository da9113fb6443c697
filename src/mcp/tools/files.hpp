// The vorn_files tool: a VornFilesRequest as the argument list of the
// program's own `files` subcommand, run as a child.
#pragma once

#include "mcp/tools/system.hpp"

namespace vorn::mcp::tools {

// `request` is a record read by catalog::vorn_files_request(); its format is not used.
ChildArgs build_files_args(const RequestRecord& request);

ToolRoute vorn_files_route();

}  // namespace vorn::mcp::tools
