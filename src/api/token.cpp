#include "api/token.hpp"

#include <fmt/format.h>

namespace vorn::api {

Token Token::checked(std::string text, std::string_view origin) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte <= 0x7e) continue;
    // The token is a secret: only the byte that refused it is named.
    throw TokenRefused(fmt::format(
        "The token {} cannot be used: its byte {} is 0x{:02X}, and a token holds only printable "
        "ASCII characters",
        origin, i + 1, byte));
  }
  return Token(std::move(text));
}

std::optional<Token> Token::found(std::string text, std::string_view origin) {
  if (text.find_first_not_of(' ') == std::string::npos) return std::nullopt;
  return checked(std::move(text), origin);
}

}  // namespace vorn::api
