#include "api/header_block.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/debug_text.hpp"
#include "util/decimal.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vorn::api {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 200 OK" and "HTTP/2 200" give 200; 0 when no code follows.
long status_code(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view code = line.substr(space + 1, 3);
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

}  // namespace

bool HeaderBlock::add_line(std::string_view line) {
  if (!defect_.empty()) return false;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A new answer begins only where the transport starts one: first, or
  // after an interim answer. Inside a head such a line is a field line, as
  // the transport reads it, and keeps the fields read so far; after the
  // final head it is a trailer, which the transport hands over the same way.
  if (!started_ && line.rfind("HTTP/", 0) == 0) {
    started_ = true;
    status_ = status_code(line);
    fields_.clear();
    return true;
  }
  // Nor are lines before a status line, or trailers.
  if (!started_ || complete_) return true;
  if (line.empty()) {
    // An interim answer's head ends; the answer itself is still to come.
    if (status_ >= 100 && status_ <= 199) {
      started_ = false;
      return true;
    }
    complete_ = true;
    return true;
  }
  if (is_blank(line.front())) {
    // A folded line continues the field before it; with no field before
    // it, it continues nothing that could be read.
    if (fields_.empty()) {
      defect_ = std::string(kFoldedFirstLine);
      return false;
    }
    const std::string_view more = trim_blanks(line);
    std::string& value = fields_.back().second;
    if (!more.empty()) value += value.empty() ? std::string(more) : " " + std::string(more);
    return true;
  }
  const auto colon = line.find(':');
  // The transport itself refuses a field line without a colon.
  if (colon == std::string_view::npos) return true;
  fields_.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                       std::string(trim_blanks(line.substr(colon + 1))));
  return true;
}

std::optional<std::uint64_t> content_length(const Headers& fields) {
  constexpr std::size_t kShown = 32;
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : fields) {
    if (ascii_lower(name) != "content-length") continue;
    std::string_view rest = value;
    // A list of the same length repeated is one length.
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view v = trim_blanks(rest.substr(0, comma));
      if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const std::string shown = util::terminal_safe(utf8_prefix(value, kShown));
        throw Error(fmt::format("Malformed answer from the server: Content-Length \"{}{}\" is not a decimal length",
                                shown, value.size() > kShown ? "..." : ""));
      }
      auto parsed = util::parse_u64(v);
      if (!parsed) {
        throw Error(fmt::format("Malformed answer from the server: Content-Length {}{} does not fit in 64 bits",
                                v.substr(0, kShown), v.size() > kShown ? "..." : ""));
      }
      if (length && *length != *parsed) {
        throw Error(fmt::format("Malformed answer from the server: two different Content-Length values, {} and {}",
                                *length, *parsed));
      }
      length = parsed;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return length;
}

}  // namespace vorn::api
