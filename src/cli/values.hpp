// Integer values of the command line: decimal digits with an optional sign,
// checked against the width of the field they are read into.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"

namespace vorn::cli {

// Why `text` is not an integer in `range`, or nothing when it is.
std::optional<std::string> check_integer(std::string_view text, const IntRange& range);

// The value of a text that check_integer accepted.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
std::optional<std::int64_t> parse_signed(std::string_view text);

}  // namespace vorn::cli
