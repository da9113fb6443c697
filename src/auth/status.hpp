// Whether an account token is available, where it came from and, when asked,
// whose account it is; and its text form.
#pragma once

#include <optional>
#include <string>

#include "auth/token.hpp"

namespace vorn::auth {

struct AuthStatus {
  std::optional<std::string> user_id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  bool authenticated = false;
  std::optional<TokenSource> token_source;  // present exactly when authenticated
};

// The lines `auth status` prints, each ended by a line feed.
std::string auth_status_text(const AuthStatus& status);

}  // namespace vorn::auth
