// The routes of the tools whose bodies need only their request record (and
// perhaps the server's shared state): the definition comes from the catalog,
// the arguments are read into the record first (-32602 when they do not
// fit), and the body runs when the call is awaited.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

#include "mcp/request.hpp"
#include "mcp/router.hpp"

namespace vorn::mcp::tools {

ToolRoute record_tool_route(std::string_view name,
                            std::function<ToolOutcome(const RequestRecord&)> body);
// The same for a body that ends early when the client cancels the call.
ToolRoute record_tool_route(std::string_view name,
                            std::function<ToolOutcome(const RequestRecord&, std::stop_token)> body);

// The same for a body that also needs the server's shared state.
ToolRoute record_tool_route(
    std::string_view name,
    std::function<ToolOutcome(const ServerState&, const RequestRecord&, std::stop_token)> body);

// The same for a body that also needs the server's shared state; with
// `runs_at_once` the body runs before the entry returns.
using ServerToolBody = std::function<ToolOutcome(ServerState&, const RequestRecord&)>;
ToolRoute record_server_tool_route(std::string_view name, ServerToolBody body,
                                   bool runs_at_once = false);

}  // namespace vorn::mcp::tools
