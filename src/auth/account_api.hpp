// The account Graph API calls every signed-in feature builds on: minting a
// profile-scoped token from the account token (and the cache in front of
// that), and asking whose account a token belongs to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/graphql.hpp"
#include "api/http.hpp"
#include "api/token.hpp"
#include "auth/errors.hpp"
#include "util/outside_text.hpp"

namespace vorn::auth {

// A POST of form fields (in order) with "Authorization: Bearer <bearer>".
api::HttpRequest form_post(std::string url, const api::Token& bearer,
                           const std::vector<std::pair<std::string, std::string>>& fields);

// The profile-token mutation. Throws OAuthError: Failed when no HTTP client
// can be built, TokenExchangeFailed for everything else.
api::ProfileToken request_profile_token(const api::Token& account_token);

// A profile token for the account token: from the cache (keychain, then
// auth.json) when `use_cache` and the cached token was made from this account
// token, else minted; a minted token is cached when `use_cache` (keychain,
// else auth.json; a failed cache write is only a warning). Throws vorn::Error "Failed to exchange account token for profile
// token" over the OAuthError.
api::Token exchange_account_for_profile_token(const api::Token& account_token, bool use_cache);

// Whose account it is, as the account service says.
struct UserInfo {
  std::optional<util::OutsideText> id;
  std::optional<util::OutsideText> name;
  std::optional<util::OutsideText> email;
};

// The persisted VornViewerProfile query. Throws OAuthError: Failed when no
// HTTP client can be built, TokenRejected for an answer 401 or 403,
// UserInfoFailed for everything else.
UserInfo fetch_user_info(const api::Token& token);
// As fetch_user_info, the failure nested under "Failed to fetch user info
// from QDX Graph API".
UserInfo fetch_user_info_for_token(const api::Token& token);

// The reply body as it may be logged: every "access_token" value replaced.
std::string redact_access_tokens(std::string_view body);

}  // namespace vorn::auth
