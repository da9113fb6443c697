// Where the maker's services live: one table of four endpoints, each with a
// built-in base URL that an environment variable of its own can replace, and
// VORN_OD to send the rest to an on-demand development deployment. Also the
// app tokens sent where no user token applies, and the one HTTP client that
// the documentation and API-reference searches share.
#pragma once

#include <string>
#include <string_view>

#include "api/http.hpp"

namespace vorn::api {

// The endpoint names, as the override variables spell them after
// "VORN_ENDPOINT_".
inline constexpr std::string_view VEXA_AUTH_URL = "VEXA_AUTH_URL";
inline constexpr std::string_view VEXA_API_BASE_URL = "VEXA_API_BASE_URL";
inline constexpr std::string_view PALTO_API_BASE_URL = "PALTO_API_BASE_URL";
inline constexpr std::string_view VEXA_QDX_GRAPHAPI_BASE = "VEXA_QDX_GRAPHAPI_BASE";

struct Endpoint {
  std::string_view name;
  std::string_view default_base;
};
// The table, in its fixed order: sign-in, platform Graph API, documentation
// search, account Graph API.
const Endpoint* endpoint_table();  // four entries
inline constexpr std::size_t kEndpointCount = 4;

// The override's value verbatim when VORN_ENDPOINT_<name> is set (even to
// the empty text); else the default rewritten for VORN_OD when that is set;
// else the default. Reads the environment on every call.
std::string resolve_endpoint(std::string_view name, std::string_view default_base);

std::string auth_base_url();
std::string api_base_url();
std::string palto_api_base_url();
std::string qdx_graph_api_base();

// "<3 letters>|<16-digit app id>|<32 hex digits>": the documentation service's
// app access token. Never log it.
std::string qdx_app_access_token();
// "<2 letters>|<15-digit platform app id>|": the platform's default client token.
std::string default_client_token();
// The VR platform's app id alone (the profile-token mutation sends it).
std::string pelinor_platform_app_id();
// The program's own app id at the account service (the sign-in sends it).
std::string qdx_app_id();

// Built once with the standard settings and then shared by every caller; a
// failed build falls back to the library's plain client, silently.
HttpClient shared_http_client();

}  // namespace vorn::api
