/*
 * Answers whether the user is signed in and renders that answer as text. A default TokenResolver
 * picks a token, status_of turns it into an AuthStatus, and the fuller check then tries up to two
 * user-info requests to fill in the identity. A failed request never escapes as an exception,
 * while errors from token resolution pass through to the caller. auth_status_text only formats the
 * struct it is given.
 */
#include "auth/status.hpp"

#include <fmt/format.h>

#include "auth/account_api.hpp"
#include "auth/keychain.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"

namespace vorn::auth {

namespace {

constexpr std::string_view kStatusLog = "auth";

// An absent field logs as None, so it stays distinct from one that is present but empty.
std::string debug_optional(const std::optional<util::OutsideText>& v) {
  return v ? fmt::format("Some({})", util::debug_quote(v->raw())) : "None";
}

}  // namespace

std::string auth_status_text(const AuthStatus& s) {
  // Tested before authenticated, because a rejected status also has authenticated false and would
  // otherwise print the text for having no token.
  if (s.token_rejected) {
    std::string out = "Authentication: ✗ Token rejected\n";
    if (s.token_source) out += fmt::format("Token source: {}\n", token_source_text(*s.token_source));
    // The variable is used before any signed-in token.
    out += s.token_source == TokenSource::EnvVar
               ? "\nThe account service rejected this token. Set VORN_TOKEN to a token it "
                 "accepts, or unset VORN_TOKEN and sign in again:\n  vorn auth login\n"
               : "\nThe account service rejected this token. To sign in again, run:\n"
                 "  vorn auth login\n";
    return out;
  }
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

namespace {

AuthStatus status_of(const std::optional<ResolvedToken>& resolved) {
  AuthStatus s;
  s.authenticated = resolved.has_value();
  if (resolved) s.token_source = resolved->source;
  return s;
}

}  // namespace

// The resolver's cli_token is unset here, so the search starts at VORN_TOKEN.
AuthStatus check_auth_status() {
  return status_of(TokenResolver{}.resolve());
}

AuthStatus check_auth_status_with_user_info() {
  auto resolved = TokenResolver{}.resolve();
  AuthStatus s = status_of(resolved);
  std::optional<UserInfo> info;
  // The keychain's account is asked first, whatever source resolution chose.
  if (auto account = Keychain::get_account_token()) {
    log::debug(kStatusLog, "Fetching user info with account token");
    try {
      info = fetch_user_info_for_token(*account);
      log::debug(kStatusLog, "Fetched user info: id={}, email={}", debug_optional(info->id),
                 debug_optional(info->email));
    } catch (const std::exception&) {
    }
  }
  // Reached with info still empty when the keychain held no account token or its request failed.
  if (!info && resolved) {
    log::debug(kStatusLog, "Trying user info fetch with resolved token (may fail)");
    try {
      info = fetch_user_info(resolved->token);
      log::debug(kStatusLog, "Fetched user info with resolved token");
    } catch (const TokenRejected& e) {
      log::debug(kStatusLog, "The account service rejected the resolved token: {}", e.what());
      // status_of set this to true because a token exists. token_source is kept, so the text can
      // still name the source and choose its advice by it.
      s.authenticated = false;
      s.token_rejected = true;
    } catch (const std::exception&) {
    }
  }
  if (!info) {
    log::debug(kStatusLog, "User info not available");
    return s;
  }
  s.user_id = info->id;
  s.email = info->email;
  s.name = info->name;
  return s;
}

}  // namespace vorn::auth
