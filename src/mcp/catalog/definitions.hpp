// The catalog of the assistant tools, as data: every tool's name,
// description, title and four behaviour hints (carried in the annotations)
// and its input schema. The tools build their routes from it; it knows none
// of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mcp/catalog/records.hpp"
#include "mcp/router.hpp"

namespace vorn::mcp::catalog {

struct ToolHints {
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  bool open_world = false;

  bool operator==(const ToolHints&) const = default;
};

struct ToolSpec {
  std::string_view name;
  std::string_view title;  // empty: the definition carries no title at all
  ToolHints hints;
  std::string_view description;
  const RecordSpec& (*record)() = nullptr;  // null: the tool reads no request record
};

// Every tool of the server.
const std::vector<ToolSpec>& tool_specs();

// The published definition: name, description, inputSchema, annotations.
OrderedJson tool_definition(const ToolSpec& spec);

// The spec of the named tool. Throws std::out_of_range for a name that is
// not one of the tools.
const ToolSpec& tool_spec(std::string_view name);

}  // namespace vorn::mcp::catalog
