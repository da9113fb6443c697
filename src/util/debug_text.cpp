#include "util/debug_text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/json.hpp"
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

// Whether the terminal forms write the code point at byte `i` of a valid
// text as \u{…}.
bool written_escaped(char32_t cp, std::string_view valid, std::size_t i, bool keep_lines,
                     bool keep_tabs) {
  const bool line_end = cp == '\n' || (cp == '\r' && i + 1 < valid.size() && valid[i + 1] == '\n');
  if (keep_lines && line_end) return false;
  if (keep_tabs && cp == '\t') return false;
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || is_hidden_at(valid, i);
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
    if (!written_escaped(cp, valid, i, keep_lines, keep_tabs)) return false;
    append_escaped(out, static_cast<unsigned>(cp));
    return true;
  });
}

// What the code point at byte `i` of a valid text costs in a JSON string
// once terminal_safe_page_message has written it, as it stands in the text.
std::size_t page_message_json_size(std::string_view valid, std::size_t i) {
  char32_t cp = 0;
  const std::size_t n = std::max<std::size_t>(utf8_decode(valid, i, cp), 1);
  if (written_escaped(cp, valid, i, true, true)) {
    // "\u{" and "}" around the hex digits, the backslash written twice.
    std::size_t digits = 1;
    for (auto rest = static_cast<unsigned>(cp) >> 4; rest != 0; rest >>= 4) ++digits;
    return digits + 5;
  }
  return cp == '"' || cp == '\\' || cp == '\n' || cp == '\r' || cp == '\t' ? 2 : n;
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

PageStart terminal_safe_page_message_start(std::string_view text, std::size_t room) {
  std::string replaced;
  if (!is_valid_utf8(text)) replaced = utf8_lossy(text);
  const std::string_view valid = replaced.empty() ? text : std::string_view(replaced);
  // Each character costs what it costs where it stands in the whole text;
  // only the last one kept may be written otherwise once the start ends
  // after it (a joiner, a carriage return), which the form itself tells.
  std::size_t end = 0;
  for (std::size_t size = 0; end < valid.size();) {
    const std::size_t cost = page_message_json_size(valid, end);
    if (size + cost > room) break;
    size += cost;
    char32_t cp = 0;
    end += std::max<std::size_t>(utf8_decode(valid, end, cp), 1);
  }
  std::string shown = terminal_safe_page_message(valid.substr(0, end));
  // Only the character kept last can cost more than counted, and the one
  // before it then stands last: one at a time, a step or two at most.
  while (json_string_size(shown) > room) {
    do {
      --end;
    } while (end > 0 && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80);
    shown = terminal_safe_page_message(valid.substr(0, end));
  }
  return {replaced.empty() ? end : utf8_lossy_source_length(text, end), std::move(shown)};
}

PageStart terminal_safe_page_message_end(std::string_view text, std::size_t room) {
  const auto form = [](std::string_view part) { return terminal_safe_page_message(part); };
  // What a line costs once shown, counted without writing it out.
  const auto cost_of = [](std::string_view line) {
    std::string replaced;
    if (!is_valid_utf8(line)) replaced = utf8_lossy(line);
    const std::string_view valid = replaced.empty() ? line : std::string_view(replaced);
    std::size_t cost = 0;
    for (std::size_t i = 0; i < valid.size();) {
      cost += page_message_json_size(valid, i);
      char32_t cp = 0;
      i += std::max<std::size_t>(utf8_decode(valid, i, cp), 1);
    }
    return cost;
  };
  // Line by line from the end: a line feed is one in every encoding, so each
  // line costs in the whole what it costs alone, but for a character that
  // reads its neighbour across the line end, which the check below catches.
  std::size_t start = text.size();
  for (std::size_t size = 0; start > 0;) {
    const std::size_t before = start >= 2 ? text.rfind('\n', start - 2) : std::string_view::npos;
    const std::size_t from = before == std::string_view::npos ? 0 : before + 1;
    const std::size_t cost = cost_of(text.substr(from, start - from));
    if (size + cost > room) break;
    size += cost;
    start = from;
  }
  std::string shown = form(text.substr(start));
  while (json_string_size(shown) > room) {
    const std::size_t next = text.find('\n', start);
    start = next == std::string_view::npos ? text.size() : next + 1;
    shown = form(text.substr(start));
  }
  return {text.size() - start, std::move(shown)};
}

bool is_binary_data(std::string_view text) {
  // Binary data is full of NUL bytes, or near half of its bytes are no
  // UTF-8 (or were, in a text already decoded with replacement characters).
  // A page in another encoding has a few such bytes, shown replaced, and a
  // text may hold a NUL or two where a program parts its words with them: one
  // byte does not make the whole answer binary.
  std::size_t nul = 0;
  std::size_t invalid = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = utf8_decode(text, i, cp);
    if (n == 0 || cp == 0xFFFD) {
      ++invalid;
    } else if (cp == 0) {
      ++nul;
    }
    i += std::max<std::size_t>(n, 1);
  }
  return nul * 8 > text.size() || (nul + invalid) * 4 > text.size();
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
  if (is_binary_data(cut)) return fmt::format("{}{} bytes of binary data", at_least, size);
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
