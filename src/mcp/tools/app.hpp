// The vorn_app tool's argument mapping: a VornAppRequest to the argument list
// of the program's own `app` subcommand.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "mcp/request.hpp"

namespace vorn::mcp::tools {

// The child's arguments after "--format <format>", or the one-line failure
// text when the request cannot be mapped.
using AppArgs = std::variant<std::vector<std::string>, std::string>;

// `request` is a record read by vorn_app_request(); its format is not used.
AppArgs build_app_args(const RequestRecord& request);

}  // namespace vorn::mcp::tools
