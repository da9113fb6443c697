// The definitions of every assistant tool: name, description, the title and
// the four behaviour hints (carried in the annotations) and the input schema.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/router.hpp"
#include "mcp/tools/records.hpp"

namespace vorn::mcp::tools {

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

// Every tool of the server, in the order the server assembles them.
const std::vector<ToolSpec>& tool_specs();

// The published definition: name, description, inputSchema, annotations.
OrderedJson tool_definition(const ToolSpec& spec);

// The spec of the named tool. Throws std::out_of_range for a name that is
// not one of the tools.
const ToolSpec& tool_spec(std::string_view name);

// The route of a tool whose body needs only its request record: the
// arguments are read into the record first (-32602 when they do not fit),
// and the body runs when the call is awaited.
ToolRoute record_tool_route(std::string_view name,
                            std::function<ToolOutcome(const RequestRecord&)> body);
// The same for a body that ends early when the client cancels the call.
ToolRoute record_tool_route(std::string_view name,
                            std::function<ToolOutcome(const RequestRecord&, std::stop_token)> body);

// The same for a body that also needs the server's shared state; with
// `runs_at_once` the body runs before the entry returns.
using ServerToolBody = std::function<ToolOutcome(McpServer&, const RequestRecord&)>;
ToolRoute record_server_tool_route(std::string_view name, ServerToolBody body,
                                   bool runs_at_once = false);

// A router holding every tool but the performance tools (perf.hpp).
// Arguments are read into the tool's record before anything else, so a call
// that does not fit is answered -32602.
ToolRouter all_tools_router();

}  // namespace vorn::mcp::tools
