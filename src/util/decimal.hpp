// Reading numbers that other programs print: an optional leading "+" (and
// "-" for the signed forms), then digits only, within the type's range.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::util {

std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);
// Base 16, digits of either case, no "0x" prefix.
std::optional<std::int64_t> parse_hex_i64(std::string_view text);

}  // namespace vorn::util
