#include "util/debug_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::util {

namespace {

void append_escaped(std::string& out, unsigned code) {
  out += fmt::format("\\u{{{:x}}}", code);
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          append_escaped(out, static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_quote(texts[i]);
  }
  return out + "]";
}

namespace {

// The text as valid UTF-8, each code point kept unless `escape` writes its
// own form of it (given the text and the code point's offset).
template <typename Escape>
std::string rewrite_code_points(std::string_view text, Escape escape) {
  // Valid text (nearly all) is read where it is: an answer may be megabytes.
  std::string replaced;
  if (!is_valid_utf8(text)) replaced = utf8_lossy(text);
  const std::string_view valid = replaced.empty() ? text : std::string_view(replaced);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    char32_t cp = 0;
    const std::size_t n = std::max<std::size_t>(utf8_decode(valid, i, cp), 1);
    if (!escape(out, cp, valid, i)) out.append(valid, i, n);
    i += n;
  }
  return out;
}

std::string terminal_form(std::string_view text, bool keep_lines, bool peer,
                          bool keep_tabs = false) {
  return rewrite_code_points(text, [keep_lines, peer, keep_tabs](std::string& out, char32_t cp,
                                                                 std::string_view valid,
                                                                 std::size_t i) {
    if (peer && cp == '\\') {
      out += "\\\\";
      return true;
    }
    const bool line_end =
        cp == '\n' || (cp == '\r' && i + 1 < valid.size() && valid[i + 1] == '\n');
    if (keep_lines && line_end) return false;
    if (keep_tabs && cp == '\t') return false;
    if (!(cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || is_hidden_at(valid, i))) return false;
    append_escaped(out, static_cast<unsigned>(cp));
    return true;
  });
}

}  // namespace

std::string terminal_safe(std::string_view text, bool keep_lines) {
  return terminal_form(text, keep_lines, true);
}

std::string terminal_safe_page(std::string_view text) {
  return terminal_form(text, true, true, true);
}

std::string terminal_safe_message(std::string_view text, bool keep_lines) {
  return terminal_form(text, keep_lines, false);
}

std::string terminal_safe_page_message(std::string_view text) {
  return terminal_form(text, true, false, true);
}

namespace {

// body_excerpt and text_excerpt, the cut part shown with `show`.
template <typename Show>
std::string excerpt(std::string_view body, std::uint64_t size, bool size_is_least, Show&& show) {
  size = std::max<std::uint64_t>(size, body.size());
  std::string_view cut = utf8_prefix(body, kExcerptBytes);
  for (std::size_t i = 0, lines = 0; i < cut.size(); ++i) {
    if (cut[i] == '\n' && ++lines == kExcerptLines) cut = cut.substr(0, i + 1);
  }
  const std::string_view at_least = size_is_least ? "at least " : "";
  // Binary data holds NUL bytes, and near half of its bytes are no UTF-8 (or
  // were, in a text already decoded with replacement characters); a page in
  // another encoding has a few such bytes, shown replaced.
  std::size_t invalid = 0;
  for (std::size_t i = 0; i < cut.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_decode(cut, i, cp);
    if (n == 0 || cp == 0xFFFD) ++invalid;
    i += std::max<std::size_t>(n, 1);
  }
  if (cut.find('\0') != std::string_view::npos || invalid * 4 > cut.size()) {
    return fmt::format("{}{} bytes of binary data", at_least, size);
  }
  std::string shown = show(cut);
  if (!size_is_least && cut.size() == size) return shown;
  if (!shown.empty() && shown.back() != '\n') shown += '\n';
  return shown + fmt::format("[{}{} more bytes not shown]", at_least, size - cut.size());
}

}  // namespace

std::string body_excerpt(std::string_view body, std::uint64_t size, bool size_is_least) {
  return excerpt(body, size, size_is_least,
                 [](std::string_view cut) { return terminal_safe(cut, true); });
}

std::string text_excerpt(std::string_view text) {
  return excerpt(text, text.size(), false, [](std::string_view cut) { return utf8_lossy(cut); });
}

}  // namespace vorn::util
