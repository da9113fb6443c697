// McpServer: the assistant server's request handler and the one place that
// assembles the tools into it. The session hands it every request and
// notification after the handshake; it answers the server info, the tool list
// and calls, and the one resource, and gives every other method its fixed
// answer. The state the tools share is its ServerState part (tools/state.hpp);
// the tools see that alone.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "mcp/config.hpp"
#include "mcp/router.hpp"
#include "mcp/tools/state.hpp"
#include "util/built_once.hpp"

namespace vorn::mcp::server {

// The performance-analysis guide offered as the server's one resource.
extern const std::string_view ANALYSIS_GUIDE;
inline constexpr std::string_view kAnalysisGuideUri = "vyrel-perf-docs://analysis-guide";

// The fixed instructions sent in the initialize answer.
extern const std::string_view kServerInstructions;

class McpServer : public tools::ServerState {
 public:
  // Builds the handler and its shared state. `extra_routes` are added last to
  // the tool router; the program passes none (tests add tools of their own).
  // `headset`: the server's -d/--device (ServerState::headset).
  static std::shared_ptr<McpServer> create(Config config, bool debug, bool disable_perf_tools,
                                           ToolRouter extra_routes = {},
                                           std::optional<std::string> headset = std::nullopt);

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

  // Every tool's definition and route, made by the first request that needs
  // them: the handshake answers without the schemas of some forty tools.
  const ToolRouter& tool_router() const;
  // The client's initialize params once notifications/initialized has come.
  std::optional<OrderedJson> client_params() const;

 private:
  using tools::ServerState::ServerState;

  util::BuiltOnce<ToolRouter> tool_router_;
  mutable ToolRouter extra_routes_;
  mutable std::shared_mutex client_params_mutex_;
  std::optional<OrderedJson> client_params_;
};

}  // namespace vorn::mcp::server
