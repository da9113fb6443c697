#include "auth/status.hpp"

#include <fmt/format.h>

namespace vorn::auth {

std::string auth_status_text(const AuthStatus& s) {
  if (!s.authenticated) {
    return fmt::format(
        "Authentication: ✗ Not authenticated\n\nTo authenticate, run:\n  vorn auth login\n\n"
        "Or set the {} environment variable.\n",
        "VORN_TOKEN");
  }
  std::string out = "Authentication: ✓ Authenticated\n";
  if (s.token_source) out += fmt::format("Token source: {}\n", token_source_text(*s.token_source));
  if (s.name) out += fmt::format("Name: {}\n", *s.name);
  if (s.user_id) out += fmt::format("User ID: {}\n", *s.user_id);
  if (s.email) out += fmt::format("Email: {}\n", *s.email);
  return out;
}

}  // namespace vorn::auth
