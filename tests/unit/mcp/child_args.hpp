// What a tool's child run is given, for comparing with a table's row: the
// argument vector, or the text that refuses the request.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "mcp/tools/system.hpp"

namespace vorn::mcp::tools {

using Args = std::vector<std::string>;
using Built = std::variant<Args, std::string>;

inline Built built(const ChildArgs& args) {
  if (const auto* refusal = std::get_if<std::string>(&args)) return *refusal;
  return std::get<ChildCommandLine>(args).argv();
}

}  // namespace vorn::mcp::tools
