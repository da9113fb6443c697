/*
 * Masks random tokens by regex, and builds expected lines already masked.
 */
#include "support/answer_marker_lines.hpp"

#include <regex>

#include "util/shell_quote.hpp"

namespace vorn::test {

std::string with_marker_token_hidden(std::string line) {
  // `\\n` matches a backslash and an n, not a line break.
  static const std::regex token(R"(printf '\\n[0-9a-f]{32}:%s\\n')");
  return std::regex_replace(line, token, R"(printf '\n<marker>:%s\n')");
}

std::string whole_answer_line(std::string_view command) {
  // The subshell keeps an `exit` in the command from skipping the printf.
  return "( eval " + util::shell_quote(command) +
         R"( ); s=$?; printf '\n<marker>:%s\n' "$s"; exit "$s")";
}

}  // namespace vorn::test
