/*
 * Answers the requests and notifications of an MCP session. handle_request picks the operation by
 * method name; tools/call goes on to call_tool, which checks the use of tasks, finds the route,
 * screens and converts the arguments, runs the route's entry and passes the answer through
 * shown_to_assistant. Listing and calling both take their routes from tool_router(), so they work
 * from the same set. The client's params are shared state: on_initialized replaces them under an
 * exclusive lock and client_params() copies them under a shared one. Refusals come back as
 * ProtocolError values, while a required param that is missing or of the wrong type throws.
 */
#include "mcp/server/server.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "mcp/logging.hpp"
#include "mcp/tools/adb.hpp"
#include "mcp/tools/api_refs.hpp"
#include "mcp/tools/app.hpp"
#include "mcp/tools/device.hpp"
#include "mcp/tools/docs.hpp"
#include "mcp/tools/files.hpp"
#include "mcp/tools/orvane_xr.hpp"
#include "mcp/tools/perf.hpp"
#include "mcp/tools/system.hpp"
#include "mcp/tools/unity_setup.hpp"
#include "mcp/tools/vexa_plim.hpp"
#include "mcp/tools/vorn_run.hpp"
#include "telemetry/command_record.hpp"
#include "telemetry/telemetry.hpp"

namespace vorn::mcp::server {

namespace {

constexpr std::string_view kServerLog = "vorn_lib::mcp::server";

// This server's own protocol layer reports itself under a neutral name: the
// program's name and version are not part of the handshake.
constexpr std::string_view kImplementationName = "vorn-mcp";
constexpr std::string_view kImplementationVersion = "1.0.0";

// The list entry for the guide. Its address is the same constant that read_resource compares with,
// so what is listed can also be read.
OrderedJson guide_resource() {
  OrderedJson r;
  r["uri"] = kAnalysisGuideUri;
  r["name"] = "Performance Analysis Guide";
  r["title"] = "Vyrel Performance Analysis Guide";
  r["description"] = "Comprehensive guide for analyzing Vexa Vyrel performance traces";
  r["mimeType"] = "text/plain";
  return r;
}

// An explicit null counts as absent: `{"task": null}` is an ordinary call. The order of the tests
// matters, because indexing a const JSON value needs an object that already holds the key.
bool has_member(const OrderedJson& params, const char* name) {
  return params.is_object() && params.contains(name) && !params[name].is_null();
}

// Every tool of the server. Arguments are read into the tool's record before
// anything else, so a call that does not fit is answered -32602.
ToolRouter all_tools_router() {
  // Routes are keyed by the name in their definition and add_route replaces one of the same name,
  // so a new tool needs a name that no group below uses. No flag comes in here: the set of routes
  // is the same whether the performance tools are disabled or not.
  ToolRouter router;
  // The headset tools: apps, files, devices, the device log, screenshots and
  // any subcommand.
  router.merge(tools::adb_tool_router());
  router.add_route(tools::vorn_app_route());
  router.add_route(tools::vorn_device_route());
  router.add_route(tools::vorn_files_route());
  router.add_route(tools::vorn_run_tool());
  // Unity projects and the assistant-proxy install.
  router.add_route(tools::vorn_orvane_xr_install_route());
  router.add_route(tools::unity_setup::vorn_unity_setup_route());
  // The knowledge tools: documentation, API reference, assets, the account
  // token's status and the command line's help.
  router.merge(tools::docs_tool_router());
  router.merge(tools::api_refs_tool_router());
  router.add_route(tools::vexa_assets_search_route());
  router.merge(tools::system_tool_router());
  // Trace capture and analysis.
  router.merge(tools::perf_tool_router());
  return router;
}

}  // namespace

const std::string_view kServerInstructions =
    "This server provides tools for Pelinor OS development for the Vexa Vyrel.\n"
    "When developing for Vexa Vyrel, you can use this server to get access the latest "
    "documentation, best practices,\n"
    "and find the right tools to help you with your development and performance tracing or "
    "optimization.";

std::shared_ptr<McpServer> McpServer::create(Config config, bool debug, bool disable_perf_tools,
                                             ToolRouter extra_routes,
                                             std::optional<std::string> headset) {
  std::shared_ptr<McpServer> server(
      new McpServer(std::move(config), debug, disable_perf_tools, std::move(headset)));
  // Only kept here; tool_router() merges them when it builds the router.
  server->extra_routes_ = std::move(extra_routes);
  return server;
}

const ToolRouter& McpServer::tool_router() const {
  // The builder merges the extra routes after the server's own tools. It gives extra_routes_ away
  // with std::move, so it is written to run once, and nothing else should read that member
  // afterwards.
  return tool_router_.get([this] {
    ToolRouter router = all_tools_router();
    router.merge(std::move(extra_routes_));
    return router;
  });
}

OrderedJson McpServer::get_info() const {
  OrderedJson info;
  info["protocolVersion"] = kLatestProtocolVersion;
  // Each inner pair becomes an object member, giving `{"resources": {}, "tools": {}}`: both
  // capabilities are announced, with no options under them.
  info["capabilities"] = {{"resources", OrderedJson::object()}, {"tools", OrderedJson::object()}};
  info["serverInfo"] = {{"name", kImplementationName}, {"version", kImplementationVersion}};
  info["instructions"] = kServerInstructions;
  return info;
}

void McpServer::on_initialized(const std::shared_ptr<const OrderedJson>& peer) {
  if (!peer) {
    mcp_log(kServerLog, log::Level::Info, "Client initialized (no client info available)");
    return;
  }
  {
    // The lock covers only the assignment and is released before the logging and telemetry below,
    // so readers do not wait for those. A repeated notification replaces the earlier params; one
    // without a peer has returned above and leaves them as they were.
    std::unique_lock lock(client_params_mutex_);
    client_params_ = *peer;
  }
  const auto& info = (*peer)["clientInfo"];
  const std::string name = info.value("name", "");
  const std::string version = info.value("version", "");
  mcp_log(kServerLog, log::Level::Info, "Client initialized client_name={} client_version={}", name,
          version);
  telemetry::set_client_info(name, version);
}

std::optional<OrderedJson> McpServer::client_params() const {
  std::shared_lock lock(client_params_mutex_);
  // The copy is made while the lock is held, so the caller's value stays whole when a later
  // notification replaces the member.
  return client_params_;
}

OrderedJson McpServer::list_tools(const OrderedJson&) const {
  OrderedJson tools = OrderedJson::array();
  // definitions() returns a vector of its own, so moving its elements out leaves the router's
  // definitions intact. The tools keep its order, ascending by name.
  for (auto& d : tool_router().definitions()) tools.push_back(std::move(d));
  return {{"tools", std::move(tools)}};
}

Answer McpServer::call_tool(OrderedJson params, RequestContext context) {
  // at() and get() throw when the name is missing or not a string; that leaves this function as an
  // exception, not as an Answer.
  const std::string name = params.at("name").get<std::string>();
  const bool has_task = has_member(params, "task");
  // An unknown name skips the task rules here and is refused by the route lookup further down,
  // unless the call carries a task, which is answered first.
  if (const OrderedJson* def = tool_router().definition(name)) {
    std::string support;
    if (def->contains("execution") && (*def)["execution"].contains("taskSupport")) {
      support = (*def)["execution"]["taskSupport"].get<std::string>();
    }
    if (support == "required" && !has_task) {
      return ProtocolError{kMethodNotFound, "Tool requires task-based invocation"};
    }
    // A definition without `execution.taskSupport` leaves `support` empty and so lands here when a
    // task is sent: the tool has to declare "optional" or "required" to get past this check.
    if (support != "optional" && support != "required" && has_task) {
      return ProtocolError{kInvalidParams, "Tool does not support task-based invocation"};
    }
  }
  if (has_task) {
    mcp_log(kServerLog, log::Level::Info, "Enqueueing task for tool call: {}", name);
    return ProtocolError{kInternalError, "Task processing not implemented"};
  }
  const ToolRoute* route = tool_router().route(name);
  if (!route) return ProtocolError{kInvalidParams, "tool not found"};

  CallContext call;
  call.tool_name = name;
  if (has_member(params, "arguments")) {
    // This has to come before the move below, which empties the member. It also works on the
    // arguments as sent, before a record is built from them. Arguments that are absent or null
    // skip the block, and the route's entry then reads them as the empty object.
    if (auto problem = argument_problem(params["arguments"])) {
      return ProtocolError{kInvalidParams, *problem};
    }
    call.arguments = into_map_json(std::move(params["arguments"]));
  }
  // A plain pointer is enough: the call is awaited before this function returns, so a deferred
  // body runs while the server still exists.
  call.server = this;
  call.request = std::move(context);
  // A synchronous body runs inside entry(), an asynchronous one inside await(), both on this
  // thread. The filter wraps the result of either, including the entry's own -32602 answer, so a
  // new return path for tool output must go through it as well.
  return shown_to_assistant(route->entry(std::move(call)).await());
}

OrderedJson McpServer::list_resources(const OrderedJson&) const {
  OrderedJson resources = OrderedJson::array();
  if (!disable_perf_tools()) resources.push_back(guide_resource());
  return {{"resources", std::move(resources)}};
}

Answer McpServer::read_resource(const OrderedJson& params) const {
  const std::string uri = params.at("uri").get<std::string>();
  const auto start = std::chrono::steady_clock::now();
  mcp_log(kServerLog, log::Level::Info, "Resource read: {}", uri);
  // The lambda gathers the refusals and the success into one value, so that each of these outcomes
  // passes through the timing and the telemetry record below before it is returned.
  Answer answer = [&]() -> Answer {
    if (uri != kAnalysisGuideUri) {
      return ProtocolError{kInvalidRequest, fmt::format("Unknown resource URI: {}", uri)};
    }
    // Checked again although list_resources hides the guide under the same flag, because a client
    // can ask for an address that it was not shown. An unknown address is refused first, whatever
    // the flag says.
    if (disable_perf_tools()) {
      return ProtocolError{kInvalidRequest, "Performance tools are disabled"};
    }
    OrderedJson item;
    item["uri"] = kAnalysisGuideUri;
    item["mimeType"] = "text";
    item["text"] = ANALYSIS_GUIDE;
    return OrderedJson{{"contents", OrderedJson::array({std::move(item)})}};
  }();
  // A refused read is recorded as a failure with the text the client got;
  // an address the server does not serve is the client's text, of which the
  // record keeps the length.
  const auto* refused = std::get_if<ProtocolError>(&answer);
  // Taken once the answer is built, so the time covers the log line and the lookup but not the
  // recording. The cast to milliseconds drops the fraction: 1.9 ms is recorded as 1.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  telemetry::record_resource_call(
      uri == kAnalysisGuideUri ? uri : telemetry::text_placeholder(uri), refused == nullptr,
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
      refused ? std::optional<std::string>(telemetry::without_texts(refused->message, {uri}))
              : std::nullopt);
  return answer;
}

Answer McpServer::handle_request(const std::string& method, OrderedJson params,
                                 RequestContext context) {
  if (method == "initialize") return get_info();
  if (method == "ping") return OrderedJson::object();
  if (method == "tools/list") return list_tools(params);
  // The one branch that gives params and context away; this works because each matching branch
  // returns, so nothing below reads them after the move.
  if (method == "tools/call") return call_tool(std::move(params), std::move(context));
  if (method == "resources/list") return list_resources(params);
  if (method == "resources/read") return read_resource(params);
  if (method == "completion/complete") {
    // The nested braces yield `{"completion": {"values": []}}`: a list of pairs that start with a
    // string becomes an object, which is why the empty list is spelled as array().
    return OrderedJson{{"completion", {{"values", OrderedJson::array()}}}};
  }
  if (method == "prompts/list") return OrderedJson{{"prompts", OrderedJson::array()}};
  if (method == "resources/templates/list") {
    return OrderedJson{{"resourceTemplates", OrderedJson::array()}};
  }
  // The error's message is just the name of the method that was asked for.
  return ProtocolError{kMethodNotFound, method};
}

void McpServer::handle_notification(const std::string& method,
                                    const std::shared_ptr<const OrderedJson>& peer) {
  // A notification gets no reply, so other methods are dropped here, where handle_request would
  // answer with an error.
  if (method == "notifications/initialized") on_initialized(peer);
}

}  // namespace vorn::mcp::server
