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

}  // namespace vorn::util
