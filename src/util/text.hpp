// Small text helpers shared by the parsers of command output.
#pragma once

#include <string_view>
#include <vector>

namespace vorn::util {

// The text without ASCII white space at either end.
std::string_view trim(std::string_view text);

// The words of the text, split at runs of ASCII white space.
std::vector<std::string_view> split_white_space(std::string_view text);

// The lines of the text, split at "\n" with a "\r" before it removed. A final
// line break does not start another line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vorn::util
