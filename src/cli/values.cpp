/*
 * Reads decimal integers given as text and says why one is refused. One scanner splits the text
 * into a sign, a 64-bit magnitude and an overflow mark; the range check and the two conversions
 * each apply their own limits to that result. The conversions know nothing of a range, so
 * check_integer has to come first where one applies.
 */
#include "cli/values.hpp"

#include <limits>

#include <fmt/format.h>

namespace vorn::cli {

namespace {

struct Parsed {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;
};

// Decimal digits after an optional sign; nullopt when not a number at all.
std::optional<Parsed> parse_decimal(std::string_view text, bool allow_minus) {
  Parsed p;
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    p.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so nothing wraps: after 1844674407370955161 a 5 still fits and a
    // 6 overflows. The scan goes on after an overflow, so that a later non-digit still makes the
    // text no number.
    if (p.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      p.overflow = true;
    } else if (!p.overflow) {
      p.magnitude = p.magnitude * 10 + digit;
    }
  }
  return p;
}

}  // namespace

std::optional<std::string> check_integer(std::string_view text, const IntRange& range) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  auto p = parse_decimal(text, range.is_signed);
  if (!p) return std::string("invalid digit found in string");
  std::string bounds = fmt::format("{}..={}", range.min, range.max);
  if (p->overflow) {
    return fmt::format("{} is not in {}", text, bounds);
  }
  if (p->negative) {
    // Allowed only when the range is signed; compare against its minimum.
    auto limit = static_cast<std::uint64_t>(-(range.min + 1)) + 1;
    // For a minimum of -128 the limit is 127 + 1 = 128, so -128 passes and -129 is refused.
    if (p->magnitude > limit) return fmt::format("{} is not in {}", text, bounds);
    return std::nullopt;
  }
  if (p->magnitude > range.max) return fmt::format("{} is not in {}", text, bounds);
  return std::nullopt;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  auto p = parse_decimal(text, false);
  if (!p || p->overflow) return std::nullopt;
  return p->magnitude;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  auto p = parse_decimal(text, true);
  if (!p || p->overflow) return std::nullopt;
  if (p->negative) {
    if (p->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return std::nullopt;
    }
    // Negated as unsigned, so a magnitude of 2^63 becomes the lowest 64-bit value without signed
    // overflow.
    return static_cast<std::int64_t>(0 - p->magnitude);
  }
  if (p->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(p->magnitude);
}

}  // namespace vorn::cli
