// Calling the assistant's tools in-process against a loopback fake of the
// maker's services: the fixture points the endpoints at the fake (no proxies,
// no development deployment) and reads back what the fake was asked.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/server/server.hpp"
#include "support/scoped_env.hpp"
#include "support/web_peer.hpp"

namespace vorn::mcp::tools {

inline Answer tool_failure(std::string text) {
  return make_text_call_result(ToolOutcome::failure(std::move(text)));
}
inline Answer tool_success(std::string text) {
  return make_text_call_result(ToolOutcome::success(std::move(text)));
}

inline Answer call_tool(server::McpServer& server, const char* tool,
                        const nlohmann::json& arguments) {
  return server.call_tool(OrderedJson{{"name", tool}, {"arguments", arguments}}, {});
}

// A server whose settings hold `token` as the configured vexa_plim_token.
inline std::shared_ptr<server::McpServer> server_with_token(std::optional<std::string> token) {
  Config config;
  config.vexa_plim_token = std::move(token);
  return server::McpServer::create(std::move(config), false, false);
}

class ToolPeerTest : public ::testing::Test {
 protected:
  // `program` is the fake; `endpoints` the variables that name its origin.
  ToolPeerTest(const char* program, std::vector<std::string> endpoints) : peer_(program) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy", "VORN_OD"}) {
      env_.set(name, std::nullopt);
    }
    for (const auto& name : endpoints) env_.set(name, peer_.origin());
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : peer_.requests()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  test::WebPeer peer_;
  test::ScopedEnv env_;
};

}  // namespace vorn::mcp::tools
