/*
 * Builds a ToolRoute from a tool's name and its body. The name finds the catalog's spec, which
 * supplies both the definition and the record for reading the arguments; the body is then wrapped
 * in the parameter shape the entry calls. The three overloads of record_tool_route make async
 * entries, while record_server_tool_route lets its caller choose.
 */
#include "mcp/tools/record_route.hpp"

#include "mcp/catalog/definitions.hpp"

namespace vorn::mcp::tools {

// The reader keeps a reference to the catalog's record, which must outlive the route. The body is
// moved into the entry, and the server state is dropped.
ToolRoute record_tool_route(std::string_view name,
                            std::function<ToolOutcome(const RequestRecord&)> body) {
  const catalog::ToolSpec& spec = catalog::tool_spec(name);
  const RecordSpec& record = spec.record();
  return {
      catalog::tool_definition(spec),
      async_tool_entry<RequestRecord>(
          [&record](Json args) { return read_request(record, std::move(args)); },
          [body = std::move(body)](ServerState&, RequestRecord request) { return body(request); })};
}

// A lambda passed as the body selects its overload by the parameters it accepts, so one taking a
// request and a stop token lands here.
ToolRoute record_tool_route(
    std::string_view name,
    std::function<ToolOutcome(const RequestRecord&, std::stop_token)> body) {
  const catalog::ToolSpec& spec = catalog::tool_spec(name);
  const RecordSpec& record = spec.record();
  return {catalog::tool_definition(spec),
          async_tool_entry<RequestRecord>(
              [&record](Json args) { return read_request(record, std::move(args)); },
              [body = std::move(body)](ServerState&, RequestRecord request, std::stop_token stop) {
                return body(request, std::move(stop));
              })};
}

ToolRoute record_tool_route(
    std::string_view name,
    std::function<ToolOutcome(const ServerState&, const RequestRecord&, std::stop_token)> body) {
  const catalog::ToolSpec& spec = catalog::tool_spec(name);
  const RecordSpec& record = spec.record();
  return {catalog::tool_definition(spec),
          async_tool_entry<RequestRecord>(
              [&record](Json args) { return read_request(record, std::move(args)); },
              [body = std::move(body)](ServerState& server, RequestRecord request,
                                       std::stop_token stop) {
                // The server reaches this body as const; one that changes shared state needs
                // record_server_tool_route.
                return body(server, request, std::move(stop));
              })};
}

ToolRoute record_server_tool_route(std::string_view name, ServerToolBody body,
                                   bool runs_at_once) {
  const catalog::ToolSpec& spec = catalog::tool_spec(name);
  const RecordSpec& record = spec.record();
  auto read = [&record](Json args) { return read_request(record, std::move(args)); };
  auto run = [body = std::move(body)](ServerState& server, RequestRecord request) {
    return body(server, request);
  };
  return {catalog::tool_definition(spec), runs_at_once
                                              ? sync_tool_entry<RequestRecord>(read, run)
                                              : async_tool_entry<RequestRecord>(read, run)};
}

}  // namespace vorn::mcp::tools
