// ServerState: what the assistant tools share for a whole session: the
// server's configuration, switches and headset, the traces the performance tools have
// loaded, and the clients that are made once and kept (documentation, API
// reference, platform API). A tool body receives it; the request handler
// (server/server.hpp) owns it, and no tool sees the handler.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "knowledge/api_refs.hpp"
#include "knowledge/docs.hpp"
#include "perf/session.hpp"
#include "mcp/config.hpp"
#include "util/built_once.hpp"

namespace vorn::mcp::tools {

class ServerState {
 public:
  // The HTTP clients are made by their first request, so that a session that
  // makes none never loads the HTTP library.
  // `headset`: the server's -d/--device, if any.
  ServerState(Config config, bool debug, bool disable_perf_tools,
              std::optional<std::string> headset = std::nullopt);
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  const Config& config() const { return config_; }
  bool debug() const { return debug_; }
  bool disable_perf_tools() const { return disable_perf_tools_; }
  // The headset the server was started for (its -d/--device, which its parser
  // fills from VORN_DEVICE): the first choice of every call that names none
  // of its own (tools/headset.hpp). Checked at each call that needs a headset,
  // never at start-up.
  const std::optional<std::string>& headset() const { return headset_; }
  // The traces the performance tools have loaded, kept for the whole session.
  const perf::TraceSessions& trace_sessions() const { return trace_sessions_; }
  // The documentation client with its page cache, shared by every call and
  // made by the first. Throws the client's error when it cannot be made (a
  // later call tries again).
  const knowledge::docs::DocsFetcher& docs_fetcher() const;
  // The API-reference indexes and their HTTP client, each made on first use.
  const knowledge::api_refs::ApiRefHolder& api_refs() const { return *api_refs_; }
  // The configured platform token (vexa_plim_token) as a token. Throws
  // api::TokenRefused naming the setting when it holds other bytes than
  // printable ASCII, so that no call sends it.
  std::optional<api::Token> vexa_plim_token() const;
  // The platform API client with the configured token, made by the first
  // call that asks for it; none when it could not be made. Throws as
  // vexa_plim_token (a later call tries again).
  const std::optional<api::ApiClient>& api_client() const;

 private:
  const Config config_;
  bool debug_ = false;
  bool disable_perf_tools_ = false;
  const std::optional<std::string> headset_;
  perf::TraceSessions trace_sessions_;
  util::BuiltOnce<knowledge::docs::DocsFetcher> docs_fetcher_;
  std::unique_ptr<knowledge::api_refs::ApiRefHolder> api_refs_;
  util::BuiltOnce<std::optional<api::ApiClient>> api_client_;
};

}  // namespace vorn::mcp::tools
