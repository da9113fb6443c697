// Whether an account token is available, where it came from and, when asked,
// whose account it is; and its text form.
#pragma once

#include <optional>
#include <string>

#include "auth/token.hpp"
#include "util/outside_text.hpp"

namespace vorn::auth {

struct AuthStatus {
  // The account service's texts.
  std::optional<util::OutsideText> user_id;
  std::optional<util::OutsideText> email;
  std::optional<util::OutsideText> name;
  bool authenticated = false;
  // Present when a token resolved: authenticated, or rejected.
  std::optional<TokenSource> token_source;
  // The account service answered 401 or 403 to the resolved token: it is no
  // sign-in, though the token is there.
  bool token_rejected = false;
};

// The lines `auth status` prints, each ended by a line feed.
std::string auth_status_text(const AuthStatus& status);

// Whether a token resolves, and from where; no network request. Throws
// TokenError.
AuthStatus check_auth_status();
// As check_auth_status, with the account's identity when a user-info request
// succeeds: first with the keychain's account token, then with the resolved
// one. A failed request only leaves the identity out, except that a resolved
// token the service rejected (401, 403) is not authenticated. Throws
// TokenError.
AuthStatus check_auth_status_with_user_info();

}  // namespace vorn::auth
