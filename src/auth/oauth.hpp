// The browser sign-in: page tokens from the account Graph API, the sign-in
// page opened in the browser (or handed to a bridge-mode host as one JSON
// line), the loopback redirect, the blob exchanged for the account token,
// the profile token and the user's identity, and the tokens stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "api/token.hpp"
#include "auth/errors.hpp"
#include "util/outside_text.hpp"
#include "util/streams.hpp"

namespace vorn::auth {

inline constexpr std::uint16_t kDefaultCallbackPort = 23452;
inline constexpr std::chrono::seconds kCallbackWait{300};

struct OAuthLoginResult {
  api::Token token;  // the profile token, else the account token
  api::Token account_token;
  std::string token_type = "Bearer";
  // The account service's texts.
  std::optional<util::OutsideText> user_id;
  std::optional<util::OutsideText> email;
  std::optional<util::OutsideText> name;
  bool persisted = true;
  // Why neither the keychain nor auth.json took the account token, when
  // `persisted` is false.
  std::string not_saved_reason;
};

struct OAuthFlow {
  std::optional<std::string> post_success_deeplink;
  std::uint16_t callback_port = kDefaultCallbackPort;
  bool brevak = false;  // changes only the caller's opening line
  bool bridge_mode = false;
  // How long to wait for the redirect (tests shorten it).
  std::chrono::milliseconds callback_wait = kCallbackWait;

  void set_post_success_deeplink(std::string url) { post_success_deeplink = std::move(url); }

  // Tells the user on `io` where to sign in and how it went. Throws
  // OAuthError.
  OAuthLoginResult run_browser_sso(Streams& io) const;
  // True when the keychain took the token; a refusal is logged as a warning.
  static bool store_token_in_keychain(const api::Token& token, TokenKind kind);
};

// The sign-in page's address for the page token and the redirect URI.
std::string sign_in_url(const std::string& etoken, std::uint16_t port);
// {"auth_url":…,"callback_base":…,"callback_path":…,"timeout_secs":300}.
std::string bridge_line(const std::string& auth_url, std::uint16_t port);
// The nine-line box shown before the browser opens, each line ended.
std::string sign_in_banner();

// Whether a deep link consists only of characters that no shell or URL
// handler reads specially (letters, digits and "!#$'*+,-./:;=?@[]_~").
bool deeplink_is_safe(std::string_view url);
// Opens the deep link through the desktop's URL handler; logs and never fails.
void launch_post_success_deeplink(const std::string& url);

}  // namespace vorn::auth
