// Debug forms of values for logs and error records: a text in double quotes
// with quotes, backslashes and control characters escaped; a list of texts as
// ["a", "b"].
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::util {

std::string debug_quote(std::string_view text);
std::string debug_list(const std::vector<std::string>& texts);
// The text with its control characters (C0 and DEL) written as debug_quote
// writes them ("\n", "\t", "\u{1b}"), for showing outside input on a
// terminal; everything else as it is.
std::string escape_controls(std::string_view text);

}  // namespace vorn::util
