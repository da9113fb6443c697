// A token that a web service issued (the account's, a profile's, a headset
// session's), as vorn keeps, prints and sends it: printable ASCII (0x20-0x7E).
// Such a token holds nothing that a terminal obeys and cannot end or add a
// line of an HTTP header, so it is printed raw for scripts and sent as it is.
// The one way to make a token is Token::checked, which names where a refused
// one came from, so every token vorn holds has passed it wherever it entered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace vorn::api {

// A token refused where it entered; what() says where that was.
class TokenRefused : public Error {
 public:
  using Error::Error;
};

class Token {
 public:
  // No token: the empty text.
  Token() = default;

  // `text` as a token. Throws TokenRefused when a byte of it is outside
  // 0x20-0x7E; `origin` says where it came from, as the words after "The
  // token" ("from the environment variable VORN_TOKEN").
  static Token checked(std::string text, std::string_view origin);
  // `text` as it is kept where a token is looked for (an argument, a
  // variable, a file, the keychain): nullopt when it is empty or spaces
  // only, which is no token, else checked(text, origin). Spaces alone are
  // none because a receiver strips them from the ends of a header value,
  // so nothing would be sent; a token with other characters is kept as it
  // is, spaces included, since trimming would change a secret.
  static std::optional<Token> found(std::string text, std::string_view origin);

  // The token as it is sent and printed.
  const std::string& text() const noexcept { return text_; }
  // The text moved out of a token that is used up, for a store of secrets
  // (util::SecretText::taken_from) to take over.
  std::string take() && { return std::move(text_); }
  bool empty() const noexcept { return text_.empty(); }

  bool operator==(const Token&) const = default;
  // A token is the text it holds.
  friend bool operator==(const Token& token, std::string_view text) noexcept {
    return token.text_ == text;
  }

 private:
  explicit Token(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace vorn::api
