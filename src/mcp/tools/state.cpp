#include "mcp/tools/state.hpp"

#include "util/text.hpp"

namespace vorn::mcp::tools {

ServerState::ServerState(Config config, bool debug, bool disable_perf_tools,
                         std::optional<std::string> headset)
    : config_(std::move(config)),
      debug_(debug),
      disable_perf_tools_(disable_perf_tools),
      headset_(std::move(headset)),
      api_refs_(std::make_unique<knowledge::api_refs::ApiRefHolder>()) {}

const knowledge::docs::DocsFetcher& ServerState::docs_fetcher() const {
  return docs_fetcher_.get([] { return knowledge::docs::DocsFetcher::create(); });
}

std::optional<api::Token> ServerState::vexa_plim_token() const {
  if (!config_.vexa_plim_token) return std::nullopt;
  return api::Token::checked(*config_.vexa_plim_token, "in the vexa_plim_token setting");
}

const std::optional<api::ApiClient>& ServerState::api_client() const {
  return api_client_.get([this] {
    // A setting of white space only is no token: the client takes its default,
    // and nothing of the setting is sent.
    const bool blank = config_.vexa_plim_token && trim_unicode(*config_.vexa_plim_token).empty();
    return api::ApiClient::new_optional(blank ? std::nullopt : vexa_plim_token());
  });
}

}  // namespace vorn::mcp::tools
