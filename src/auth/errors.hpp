// The account layer's token kinds and its three error types: sign-in and
// exchanges (OAuthError), the credential store (KeychainError) and the token
// files and resolution (TokenError). what() is the user's text; debug_text()
// is the form log lines and nested messages show ("Failed(\"…\")").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace vorn::auth {

enum class TokenKind { Account, Profile };

// "Account" or "Profile": the kind as log lines name it.
std::string_view token_kind_text(TokenKind kind);
// The credential store entry: "account_token" or "user_token".
std::string_view token_entry_name(TokenKind kind);

class OAuthError : public Error {
 public:
  enum class Kind {
    ServerStartFailed,
    BrowserOpenFailed,
    Timeout,
    Denied,
    Pending,
    Failed,
    TokenExchangeFailed,
    DeviceCodeFailed,
    SlowDown,
    UserInfoFailed,
  };

  // `text` is the payload of the variants that carry one and ignored by the
  // others.
  explicit OAuthError(Kind kind, std::string text = {});

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string debug_text() const;

 private:
  Kind kind_;
  std::string text_;
};

// The profile-token exchange's answer held a token that vorn refuses
// (api::Token::checked): the service's fault, which a new sign-in does not
// mend. Kind TokenExchangeFailed.
class ProfileTokenRefused : public OAuthError {
 public:
  explicit ProfileTokenRefused(std::string text)
      : OAuthError(Kind::TokenExchangeFailed, std::move(text)) {}
};

// The account service answered the user-info request with 401 or 403: it
// refuses the token itself, where other failures leave it unknown whether
// the token is good. Kind UserInfoFailed.
class TokenRejected : public OAuthError {
 public:
  explicit TokenRejected(std::string text) : OAuthError(Kind::UserInfoFailed, std::move(text)) {}
};

class KeychainError : public Error {
 public:
  enum class Kind { NotFound, AccessDenied, EntryCreationFailed, StoreFailed, NotAvailable, Other };

  explicit KeychainError(Kind kind, std::string text = {});

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string debug_text() const;

 private:
  Kind kind_;
  std::string text_;
};

class TokenError : public Error {
 public:
  enum class Kind { Keychain, ConfigRead, ConfigWrite, ConfigParse, NoTokenFound };

  static TokenError keychain(const KeychainError& error);
  static TokenError config_read(std::string text);
  static TokenError config_write(std::string text);
  static TokenError config_parse(std::string text);
  static TokenError no_token_found();

  Kind kind() const { return kind_; }
  // The carried text; for Keychain the wrapped error's display text.
  const std::string& text() const { return text_; }
  std::string debug_text() const;
  // The head of a token file's failure ("Failed to parse config file"): its
  // text names the file and may quote what it holds.
  std::string_view kind_on_record() const noexcept override;

 private:
  TokenError(Kind kind, std::string message, std::string text,
             std::optional<KeychainError> keychain = std::nullopt);
  Kind kind_;
  std::string text_;
  std::optional<KeychainError> keychain_;
};

}  // namespace vorn::auth
