// McpServer: the assistant server's request handler. The session hands it
// every request and notification after the handshake; it answers the server
// info, the tool list and calls, and the one resource, and gives every other
// method its fixed answer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "core/api_refs.hpp"
#include "core/docs.hpp"
#include "core/perf/session.hpp"
#include "mcp/config.hpp"
#include "mcp/router.hpp"

namespace vorn::mcp {

// The performance-analysis guide offered as the server's one resource.
extern const std::string_view ANALYSIS_GUIDE;
inline constexpr std::string_view kAnalysisGuideUri = "vyrel-perf-docs://analysis-guide";

// The fixed instructions sent in the initialize answer.
extern const std::string_view kServerInstructions;

class McpServer {
 public:
  // Builds the handler, its shared state and its tool router. `extra_routes`
  // are added last; the program passes none (tests add tools of their own).
  // The HTTP clients are made by their first request, so that a session that
  // makes none never loads the HTTP library.
  static std::shared_ptr<McpServer> create(Config config, bool debug, bool disable_perf_tools,
                                           ToolRouter extra_routes = {});

  OrderedJson get_info() const;
  // The client-info step, for every notifications/initialized.
  void on_initialized(const std::shared_ptr<const OrderedJson>& peer);
  OrderedJson list_tools(const OrderedJson& params) const;
  Answer call_tool(OrderedJson params, RequestContext context);
  OrderedJson list_resources(const OrderedJson& params) const;
  Answer read_resource(const OrderedJson& params) const;

  // Any request after the handshake: the operation for its method, or the
  // method's fixed answer.
  Answer handle_request(const std::string& method, OrderedJson params, RequestContext context);
  // Any notification: only notifications/initialized has an effect here.
  void handle_notification(const std::string& method,
                           const std::shared_ptr<const OrderedJson>& peer);

  const Config& config() const { return *config_; }
  bool debug() const { return debug_; }
  bool disable_perf_tools() const { return disable_perf_tools_; }
  const ToolRouter& tool_router() const { return tool_router_; }
  // The traces the performance tools have loaded, kept for the whole session.
  const core::perf::TraceSessions& trace_sessions() const { return trace_sessions_; }
  // The documentation client with its page cache, shared by every call and
  // made by the first. Throws the client's error when it cannot be made (a
  // later call tries again).
  const core::docs::DocsFetcher& docs_fetcher() const;
  // The API-reference indexes and their HTTP client, each made on first use.
  const core::api_refs::ApiRefHolder& api_refs() const { return *api_refs_; }
  // The platform API client with the configured token, made by the first
  // call that asks for it; none when it could not be made.
  const std::optional<api::ApiClient>& api_client() const;
  // The client's initialize params once notifications/initialized has come.
  std::optional<OrderedJson> client_params() const;

 private:
  McpServer() = default;

  ToolRouter tool_router_;
  std::shared_ptr<const Config> config_;
  mutable std::shared_mutex client_params_mutex_;
  std::optional<OrderedJson> client_params_;
  bool debug_ = false;
  bool disable_perf_tools_ = false;
  core::perf::TraceSessions trace_sessions_;
  mutable std::mutex docs_fetcher_mutex_;
  mutable std::optional<core::docs::DocsFetcher> docs_fetcher_;
  std::unique_ptr<core::api_refs::ApiRefHolder> api_refs_;
  mutable std::once_flag api_client_once_;
  mutable std::optional<api::ApiClient> api_client_;
};

}  // namespace vorn::mcp
