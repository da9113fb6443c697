/*
 * Searches for assets in sequence: a token, an API client built with it, the search, then the
 * formatted result in one write. Failing to get a token is mostly survivable, and the client is
 * then created without one; a refused token, a client that cannot be built and a failed search
 * each end the command.
 */
#include "commands/asset.hpp"

#include <fmt/format.h>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "api/transport_policy.hpp"
#include "auth/account_api.hpp"
#include "auth/token.hpp"
#include "knowledge/assets.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace vorn::commands {

namespace {

constexpr std::string_view kAssetLog = "asset";

// The host of the platform Graph API's built-in base URL (not an override):
// the message names the service the account needs a profile for.
std::string default_platform_host() {
  const api::Endpoint* table = api::endpoint_table();
  for (std::size_t i = 0; i < api::kEndpointCount; ++i) {
    if (table[i].name == api::VEXA_API_BASE_URL) {
      // A base that does not parse is named as it stands, and a table without the entry gives an
      // empty string.
      if (auto parts = api::parse_http_url(table[i].default_base)) return parts->host;
      return std::string(table[i].default_base);
    }
  }
  return {};
}

}  // namespace

api::Token resolve_profile_token() {
  auto resolved = auth::TokenResolver{}.resolve();
  if (!resolved) throw Error("No authentication token found.\nPlease authenticate first: vorn auth login");
  try {
    return auth::exchange_account_for_profile_token(resolved->token, true);
  } catch (const api::TokenRefused&) {
    // Must come before the general handler: wrapped in an Error it would lose its type, and
    // run_asset_command would go on without the token.
    throw;
  } catch (const std::exception&) {
    std::throw_with_nested(Error(fmt::format(
        "Failed to get profile token for {}.\nThis typically happens if your Vexa account doesn't "
        "have a Pelinor VR profile.\nPlease set up a Vyrel device or create a Pelinor profile "
        "first.",
        default_platform_host())));
  }
}

void run_asset_command(Streams& io, std::string_view query, std::uint32_t count,
                       OutputFormat format) {
  std::optional<api::Token> token;
  try {
    token = resolve_profile_token();
  } catch (const api::TokenRefused&) {
    // A stored token that cannot be used is the user's to mend, not a reason
    // to go on without it unseen.
    throw;
  } catch (const std::exception& e) {
    log::info(kAssetLog, "Auth unavailable ({}), using default client token",
              fmt::join(error_chain(e), ": "));
  }
  std::optional<api::ApiClient> client;
  try {
    client = api::ApiClient::create(token);
  } catch (const Error& e) {
    try {
      // Thrown only to be caught at once, so that it becomes the nested cause and this failure has
      // the same shape as a failed search below: an Error around an AssetsError.
      throw knowledge::assets::AssetsError(knowledge::assets::AssetsError::Kind::ApiError,
                                           e.what());
    } catch (const knowledge::assets::AssetsError&) {
      std::throw_with_nested(Error("Failed to initialize asset search"));
    }
  }
  knowledge::assets::AssetSearchOutput output;
  try {
    output = knowledge::assets::search_assets(*client, query, count);
  } catch (const knowledge::assets::AssetsError&) {
    std::throw_with_nested(Error("Failed to search for assets"));
  }
  io.out(knowledge::assets::format_asset_search(output, format));
}

}  // namespace vorn::commands
