// Quoting of values placed in a device shell command line.
#pragma once

#include <string>
#include <string_view>

namespace vorn::util {

// The text between single quotes, each embedded quote written as '\''.
std::string shell_quote(std::string_view text);

// The text unchanged when it is made only of characters no shell treats
// specially ([A-Za-z0-9_@%+=:,./-], and not empty); otherwise shell_quote.
std::string shell_word(std::string_view text);

}  // namespace vorn::util
