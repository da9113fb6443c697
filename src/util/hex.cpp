/*
 * Converts bytes to hexadecimal and back. Decoding checks the length and then each character
 * before building output, so its last loop can pair digits without checks of its own.
 */
#include "util/hex.hpp"

#include <fmt/format.h>

#include "util/debug_text.hpp"

namespace vorn::util {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // Unsigned first: a negative char would shift to a negative index into kDigits. Byte 0xAF
    // gives 10 and 15, so "af".
    auto b = static_cast<unsigned char>(ch);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) throw HexError("Odd number of digits");
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit_value(text[i]) < 0) {
      // The character whole, not the byte, when it is not ASCII.
      std::size_t len = 1;
      // The lead byte gives the UTF-8 length, 0xC3 meaning two; substr stops at the end of a text
      // cut short. The position reported is a byte offset from 0.
      auto lead = static_cast<unsigned char>(text[i]);
      if (lead >= 0xF0)
        len = 4;
      else if (lead >= 0xE0)
        len = 3;
      else if (lead >= 0xC0)
        len = 2;
      std::string shown = debug_quote(text.substr(i, len));
      shown = "'" + shown.substr(1, shown.size() - 2) + "'";
      throw HexError(fmt::format("Invalid character {} at position {}", shown, i));
    }
  }
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<char>(digit_value(text[i]) * 16 + digit_value(text[i + 1])));
  }
  return out;
}

}  // namespace vorn::util
