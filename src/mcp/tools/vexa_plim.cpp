/*
 * Serves a search for 3D assets as a tool call. The route hands the request to a wrapper that
 * records and logs it, which passes the server's optional API client to the outcome function. That
 * function runs the search and turns the result, or an assets error, into a tool outcome.
 */
#include "mcp/tools/vexa_plim.hpp"

#include <nlohmann/json.hpp>

#include "knowledge/assets.hpp"
#include "mcp/logging.hpp"
#include "mcp/tools/record_route.hpp"
#include "mcp/tools/state.hpp"
#include "mcp/tools/tool_call.hpp"
#include "util/output.hpp"

namespace vorn::mcp::tools {

namespace {

namespace assets = knowledge::assets;

constexpr std::string_view kVexaPlimToolLog = "vorn_lib::mcp::tools::vexa_plim";

// Both fields are dereferenced without a check, so the request must already hold them when the
// handler runs.
ToolOutcome vexa_assets_search(ServerState& server, const RequestRecord& r) {
  ToolCallRecord record("vexa_assets_search", r);
  const std::string prompt = *r.get<std::string>("prompt");
  const auto count = static_cast<std::uint32_t>(*r.get<std::uint64_t>("number_of_models"));
  mcp_log(kVexaPlimToolLog, log::Level::Info,
          "Tool called: vexa_assets_search prompt='{}' count={}", prompt, count);
  try {
    return record.finish(vexa_assets_search_outcome(server.api_client(), prompt, count));
  } catch (const api::TokenRefused& e) {
    // A refused token that leaves the outcome function as an exception becomes a failure here, so
    // the call record is finished on this path too.
    return record.finish(ToolOutcome::failure(e));
  }
}

}  // namespace

ToolOutcome vexa_assets_search_outcome(const std::optional<api::ApiClient>& client,
                                       std::string_view prompt, std::uint32_t count) {
  if (!client) return ToolOutcome::failure(assets::AssetsError(assets::AssetsError::Kind::NoToken).what());
  try {
    nlohmann::ordered_json answer;
    assets::to_json(answer, assets::search_assets(*client, prompt, count));
    return ToolOutcome::success(to_pretty_json(answer));
  } catch (const assets::AssetsError& e) {
    return ToolOutcome::failure(e);
  }
}

ToolRoute vexa_assets_search_route() {
  return record_server_tool_route("vexa_assets_search", &vexa_assets_search);
}

}  // namespace vorn::mcp::tools
