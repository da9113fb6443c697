/*
 * Trades an account token for a profile token and looks up the account behind a token, both
 * through form POSTs to one GraphQL address. Each request takes the same path: build it, send it,
 * check the HTTP status, log the reply with its tokens masked, then test for GraphQL errors before
 * the data is read. Failures on the way become sign-in errors, and the outer functions nest those
 * under a general message. The cache is handled only in the exchange step, around the plain
 * request.
 */
#include "auth/account_api.hpp"

#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/endpoints.hpp"
#include "api/graphql_records.hpp"
#include "api/http.hpp"
#include "auth/config_file.hpp"
#include "auth/profile_cache.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/url.hpp"

namespace vorn::auth {

namespace {

constexpr std::string_view kAccountApiLog = "auth::oauth";

using Json = nlohmann::ordered_json;

// Callers run this outside their own try blocks, so a client that cannot be built is reported as
// Failed and not as a failed exchange or lookup.
api::HttpClient client_or(OAuthError::Kind) {
  try {
    return api::default_http_client();
  } catch (const api::HttpError& e) {
    throw OAuthError(OAuthError::Kind::Failed, e.what());
  }
}

}  // namespace

api::HttpRequest form_post(std::string url, const api::Token& bearer,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
  api::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + bearer.text()},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = util::form_urlencode(fields);
  return request;
}

std::string redact_access_tokens(std::string_view body) {
  // The value part takes a backslash together with the character after it, so an escaped quote
  // does not end the match early: "access_token": "ab\"c" becomes "access_token": "<redacted>".
  // Group 1 keeps the key, colon and spacing as they were. The pattern is static, so it is
  // compiled once, on the first call.
  static const std::regex value(R"re(("access_token"\s*:\s*)"(?:[^"\\]|\\.)*")re");
  return std::regex_replace(std::string(body), value, "$1\"<redacted>\"");
}

api::ProfileToken request_profile_token(const api::Token& account_token) {
  auto client = client_or(OAuthError::Kind::Failed);
  const std::string url = api::qdx_graph_api_base() + "/graphql";
  const std::string variables = api::profile_token_variables(api::pelinor_platform_app_id());
  log::debug(kAccountApiLog, "Exchanging account token for profile token at {}", url);
  // Builds the exception without throwing it; each use says throw itself, which keeps the exit
  // visible at the call site.
  auto fail = [](std::string text) {
    return OAuthError(OAuthError::Kind::TokenExchangeFailed, std::move(text));
  };

  api::HttpResponse reply;
  try {
    reply = client.send(form_post(url, account_token,
                                  {{"doc", std::string(api::kProfileTokenMutation)},
                                   {"variables", variables}}));
  } catch (const api::HttpError& e) {
    throw fail(fmt::format("Profile token exchange request failed: {}", e.what()));
  }
  if (reply.status < 200 || reply.status > 299) {
    throw fail(fmt::format("Profile token exchange HTTP {}: {}", api::status_text(reply.status),
                           util::body_excerpt(reply.body)));
  }
  log::debug(kAccountApiLog, "Profile token exchange response: {}",
             redact_access_tokens(reply.body));

  api::GraphQLResponse<api::ProfileTokenData> parsed;
  try {
    parsed = api::read_profile_token_response(reply.body);
  } catch (const api::GraphQLReadError& e) {
    throw fail(fmt::format("Failed to parse profile token response: {}", e.what()));
  } catch (const api::TokenRefused& e) {
    // A refusal keeps its own type although its text matches the parse failure above, so a caller
    // can tell the two apart by type only.
    throw ProfileTokenRefused(fmt::format("Failed to parse profile token response: {}", e.what()));
  }
  // Errors are tested before the data, so a reply that has errors and no data reports the
  // service's reason and not the missing profile.
  if (auto failure = api::typed_graphql_failure(parsed)) throw fail(*failure);
  if (!parsed.data) {
    throw fail("No Pelinor VR profile found for this account. Using account token instead.");
  }
  // With several profiles the first in the reply's order is used. The log line must stay before
  // the return, which moves the entry out of the reply.
  auto& tokens = parsed.data->qmv_create_profile_token.profile_tokens;
  if (tokens.empty()) throw fail("No Pelinor VR profiles associated with this Vexa account");
  log::debug(kAccountApiLog, "Received profile token for profile {}", tokens.front().profile_id);
  return std::move(tokens.front());
}

// With use_cache false the cache is neither read nor written, so the call always mints and leaves
// a stored token untouched.
api::Token exchange_account_for_profile_token(const api::Token& account_token, bool use_cache) {
  if (use_cache) {
    if (auto cached = cached_profile_token_for(account_token)) {
      if (cached->in_keychain) {
        log::debug(kAccountApiLog, "Using cached profile token from keychain");
      } else {
        log::debug(kAccountApiLog, "Using cached profile token from config file");
      }
      return std::move(cached->token);
    }
    log::debug(kAccountApiLog, "No cached profile token, exchanging from account token");
  }
  log::debug(kAccountApiLog, "Exchanging account token for profile token via QDX Graph API");
  api::Token token;
  try {
    token = request_profile_token(account_token).access_token;
  } catch (const OAuthError&) {
    // Must run inside the handler: it attaches the exception being handled as the cause, which
    // std::rethrow_if_nested can bring back.
    std::throw_with_nested(Error("Failed to exchange account token for profile token"));
  }
  if (use_cache) {
    // The token is already minted here, so a keychain or config error is logged and the token is
    // still returned. The config file is tried only after the keychain has failed.
    try {
      store_profile_token_in_keychain(token, account_token);
      log::debug(kAccountApiLog, "Cached profile token in keychain");
    } catch (const KeychainError& e) {
      log::warn(kAccountApiLog, "Failed to cache profile token in keychain: {}", e.what());
      try {
        save_auth_config(token, account_token);
        log::debug(kAccountApiLog, "Cached profile token in config file");
      } catch (const TokenError& e) {
        log::warn(kAccountApiLog, "Failed to save profile token to config: {}", e.what());
      }
    }
  }
  return token;
}

UserInfo fetch_user_info(const api::Token& token) {
  auto client = client_or(OAuthError::Kind::Failed);
  const std::string url = api::qdx_graph_api_base() + "/graphql";
  log::debug(kAccountApiLog, "Fetching user info from QDX Graph API at {}", url);
  auto fail = [](std::string text) {
    return OAuthError(OAuthError::Kind::UserInfoFailed, std::move(text));
  };
  auto doc_id = api::graphql_doc_id("VornViewerProfile");
  // Checked before anything is sent, since the request carries only this ID and no query text.
  if (!doc_id) throw fail("Missing persistence ID for VornViewerProfile");

  api::HttpResponse reply;
  try {
    reply = client.send(form_post(url, token, {{"client_doc_id", std::string(*doc_id)}}));
  } catch (const api::HttpError& e) {
    throw fail(fmt::format("Request failed: {}", e.what()));
  }
  if (reply.status < 200 || reply.status > 299) {
    std::string text =
        fmt::format("HTTP {}: {}", api::status_text(reply.status), util::body_excerpt(reply.body));
    // These two statuses get their own type, so a caller can tell a rejected token from a server
    // or network failure; a 500, for instance, ends in the throw below.
    if (reply.status == 401 || reply.status == 403) throw TokenRejected(std::move(text));
    throw fail(std::move(text));
  }
  log::debug(kAccountApiLog, "User info response: {}", redact_access_tokens(reply.body));

  Json root;
  try {
    root = api::read_graphql_json(reply.body);
  } catch (const api::GraphQLReadError& e) {
    throw fail(fmt::format("Failed to parse response: {}", e.what()));
  }
  if (auto failure = api::generic_graphql_failure(root)) throw fail(*failure);
  auto data = root.is_object() ? root.find("data") : root.end();
  // A reply that is not an object, lacks "data" or has it null stops here, so the reader below is
  // handed only an object.
  if (!root.is_object() || data == root.end() || !data->is_object()) {
    throw fail("No data in user info response");
  }
  auto decoded = api::read_viewer_profile_data(*data);
  if (decoded.error) {
    throw fail(fmt::format("Failed to parse user info response: {}", decoded.error->debug_text()));
  }
  // Each level may be absent, and the checks run from the outside in, so none is dereferenced
  // before it was tested. The error test above has to come first, as the decoded value is used
  // here without a further check.
  const auto& viewer = decoded.value->viewer;
  if (!viewer || !viewer->user || !viewer->user->account) {
    throw fail("No account data in response");
  }
  const auto& account = *viewer->user->account;
  UserInfo info;
  info.id = account.id;
  info.name = account.full_name;
  // An account without an email entry is no failure; the field just stays empty.
  if (account.account_email) info.email = account.account_email->email_address;
  return info;
}

UserInfo fetch_user_info_for_token(const api::Token& token) {
  try {
    return fetch_user_info(token);
  } catch (const OAuthError&) {
    std::throw_with_nested(Error("Failed to fetch user info from QDX Graph API"));
  }
}

}  // namespace vorn::auth
