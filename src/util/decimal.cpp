/*
 * Turns text into integers, giving nullopt instead of a partial or clamped result. One scanner
 * builds an unsigned 64-bit magnitude and a sign; the signed forms fit these to int64_t, and the
 * 32-bit form narrows the 64-bit one.
 */
#include "util/decimal.hpp"

#include <limits>

namespace vorn::util {

namespace {

int digit_value(char c, unsigned base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// The magnitude and sign, or nothing when the text is not a number or the
// magnitude does not fit 64 bits.
struct Magnitude {
  bool negative = false;
  std::uint64_t value = 0;
};

std::optional<Magnitude> magnitude(std::string_view text, unsigned base, bool allow_minus) {
  Magnitude m;
  // A minus that is not allowed stays in the text and fails as a non-digit; a lone sign leaves
  // nothing and is refused below.
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    m.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    auto digit = static_cast<std::uint64_t>(d);
    // Tested before multiplying, as unsigned overflow would wrap unnoticed. In base 10 at
    // 1844674407370955161, digit 5 still fits; digit 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (m.value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
    m.value = m.value * base + digit;
  }
  return m;
}

std::optional<std::int64_t> signed_value(std::string_view text, unsigned base) {
  auto m = magnitude(text, base, true);
  if (!m) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (m->negative) {
    // Magnitude 2^63 is allowed only here: it is the minimum itself, returned directly because
    // int64_t has no such positive value to negate.
    if (m->value > kMax + 1) return std::nullopt;
    return m->value == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(m->value);
  }
  if (m->value > kMax) return std::nullopt;
  return static_cast<std::int64_t>(m->value);
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  auto m = magnitude(text, 10, false);
  if (!m) return std::nullopt;
  return m->value;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto v = parse_u64(text);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  return signed_value(text, 10);
}

std::optional<std::int64_t> parse_hex_i64(std::string_view text) {
  return signed_value(text, 16);
}

}  // namespace vorn::util
