/*
 * Makes a value one literal word for a POSIX shell, adding quotes only where a character calls for
 * them.
 */
#include "util/shell_quote.hpp"

namespace vorn::util {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shell_word(std::string_view text) {
  auto plain = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  };
  // An empty text counts as not plain, so it becomes `''` instead of vanishing from the command
  // line.
  bool all_plain = !text.empty();
  for (char c : text) all_plain = all_plain && plain(c);
  return all_plain ? std::string(text) : shell_quote(text);
}

}  // namespace vorn::util
