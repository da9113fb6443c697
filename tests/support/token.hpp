// A token from a test's own text, which must be a token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/token.hpp"

namespace vorn::test {

inline api::Token token(std::string_view text) {
  return api::Token::checked(std::string(text), "in the test");
}

inline std::optional<api::Token> optional_token(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return token(*text);
}

}  // namespace vorn::test
