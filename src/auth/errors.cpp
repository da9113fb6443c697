/*
 * Builds each auth error's user text and its log form from a kind and an optional text. For
 * OAuthError and KeychainError both forms come from constant tables indexed by the kind's number:
 * a constructor looks up its row, formats the message for what() and keeps the text, and
 * debug_text() later looks up the same row. TokenError has no table; its named factories compose
 * the message and pass the parts to a private constructor, which keeps kind and contents matched.
 */
#include "auth/errors.hpp"

#include <fmt/format.h>

#include "util/debug_text.hpp"

namespace vorn::auth {

namespace {

// One table row. carries_text must be true exactly when display holds a "{}", because it decides
// whether the text is formatted in and kept, or dropped.
struct Variant {
  const char* name;
  const char* display;  // "{}" where the payload goes
  bool carries_text;
};

// Row order must follow OAuthError::Kind, since the enum value is the index: Timeout is 2 and
// finds the third row. A kind inserted in the enum alone would shift later kinds to wrong messages
// and send the last one past the array's end.
constexpr Variant kOAuth[] = {
    {"ServerStartFailed", "Failed to start callback server: {}", true},
    {"BrowserOpenFailed", "Failed to open browser: {}", true},
    {"Timeout", "Authorization timed out", false},
    {"Denied", "Authorization denied by user", false},
    {"Pending", "Authorization pending - waiting for user", false},
    {"Failed", "Authorization failed: {}", true},
    {"TokenExchangeFailed", "Token exchange failed: {}", true},
    {"DeviceCodeFailed", "Device code request failed: {}", true},
    {"SlowDown", "Rate limited - slow down polling", false},
    {"UserInfoFailed", "User info fetch failed: {}", true},
};

// Bound to KeychainError::Kind in the same way: NotAvailable is 4 and finds the fifth row.
constexpr Variant kKeychain[] = {
    {"NotFound", "Token not found in keychain", false},
    {"AccessDenied", "Keychain access denied", false},
    {"EntryCreationFailed", "Failed to create keychain entry: {}", true},
    {"StoreFailed", "Failed to store token in keychain: {}", true},
    {"NotAvailable", "Keychain not available on this platform", false},
    {"Other", "Keychain error: {}", true},
};

std::string display(const Variant& v, const std::string& text) {
  if (!v.carries_text) return v.display;
  // fmt::runtime is needed because the pattern comes from a table at run time, not from a literal.
  // Braces inside text come out unchanged, as arguments are not parsed as patterns.
  return fmt::format(fmt::runtime(v.display), text);
}

// Failed with the text x gives Failed("x"), while Timeout gives just Timeout.
std::string debug(const Variant& v, const std::string& text) {
  if (!v.carries_text) return v.name;
  return fmt::format("{}({})", v.name, util::debug_quote(text));
}

const Variant& oauth_variant(OAuthError::Kind k) {
  return kOAuth[static_cast<int>(k)];
}

const Variant& keychain_variant(KeychainError::Kind k) {
  return kKeychain[static_cast<int>(k)];
}

}  // namespace

std::string_view token_kind_text(TokenKind kind) {
  return kind == TokenKind::Account ? "Account" : "Profile";
}

std::string_view token_entry_name(TokenKind kind) {
  return kind == TokenKind::Account ? "account_token" : "user_token";
}

// The base is initialised first, so display() reads text before the last initialiser moves it. A
// kind without a payload drops the text: Timeout built with "x" has an empty text().
OAuthError::OAuthError(Kind kind, std::string text)
    : Error(display(oauth_variant(kind), text)),
      kind_(kind),
      text_(oauth_variant(kind).carries_text ? std::move(text) : std::string()) {}

std::string OAuthError::debug_text() const {
  return debug(oauth_variant(kind_), text_);
}

KeychainError::KeychainError(Kind kind, std::string text)
    : Error(display(keychain_variant(kind), text)),
      kind_(kind),
      text_(keychain_variant(kind).carries_text ? std::move(text) : std::string()) {}

std::string KeychainError::debug_text() const {
  return debug(keychain_variant(kind_), text_);
}

// Of the factories, only keychain() passes a KeychainError, and debug_text() relies on that when
// it dereferences keychain_ for Kind::Keychain.
TokenError::TokenError(Kind kind, std::string message, std::string text,
                       std::optional<KeychainError> keychain)
    : Error(message), kind_(kind), text_(std::move(text)), keychain_(std::move(keychain)) {}

// A NotFound error gives what() "Keychain error: Token not found in keychain", while text() holds
// only the inner message. The error is also copied in whole, so that debug_text() can give
// Keychain(NotFound).
TokenError TokenError::keychain(const KeychainError& error) {
  return TokenError(Kind::Keychain, fmt::format("Keychain error: {}", error.what()), error.what(),
                    error);
}

TokenError TokenError::config_read(std::string text) {
  // The message must be formatted before text is moved into the error; the other config factories
  // keep the same order.
  auto message = fmt::format("Failed to read config file: {}", text);
  return TokenError(Kind::ConfigRead, std::move(message), std::move(text));
}

TokenError TokenError::config_write(std::string text) {
  auto message = fmt::format("Failed to write config file: {}", text);
  return TokenError(Kind::ConfigWrite, std::move(message), std::move(text));
}

TokenError TokenError::config_parse(std::string text) {
  auto message = fmt::format("Failed to parse config file: {}", text);
  return TokenError(Kind::ConfigParse, std::move(message), std::move(text));
}

std::string_view TokenError::kind_on_record() const noexcept {
  switch (kind_) {
    case Kind::ConfigRead:
      return "Failed to read config file";
    case Kind::ConfigWrite:
      return "Failed to write config file";
    case Kind::ConfigParse:
      return "Failed to parse config file";
    case Kind::Keychain:
    case Kind::NoTokenFound:
      break;
  }
  // Kinds that concern no token file yield an empty view. With no default case, a compiler can
  // warn when a new kind is not handled.
  return {};
}

TokenError TokenError::no_token_found() {
  return TokenError(Kind::NoTokenFound,
                    "No authentication token found.\n\nTo authenticate, run:\n  vorn auth login\n\n"
                    "Or set the VORN_TOKEN environment variable.",
                    "");
}

std::string TokenError::debug_text() const {
  switch (kind_) {
    case Kind::Keychain:
      return fmt::format("Keychain({})", keychain_->debug_text());
    case Kind::ConfigRead:
      return fmt::format("ConfigRead({})", util::debug_quote(text_));
    case Kind::ConfigWrite:
      return fmt::format("ConfigWrite({})", util::debug_quote(text_));
    case Kind::ConfigParse:
      return fmt::format("ConfigParse({})", util::debug_quote(text_));
    case Kind::NoTokenFound:
      break;
  }
  return "NoTokenFound";
}

}  // namespace vorn::auth
