/*
 * Handles UTF-8 text by character: case mapping, character classes, wrapping, trimming, splitting
 * and the detection of characters that do not show. Most of it rests on one decoder that reports
 * an invalid byte as length 0; the loops then usually step over that single byte, so broken input
 * still comes to an end. The functions that return string views point into the caller's text and
 * copy nothing. The only state kept between calls is a character locale, made on first need and
 * then shared.
 */
#include "util/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <iterator>
#include <limits>

#include "util/utf8.hpp"

namespace vorn {

namespace {

locale_t utf8_locale() {
  // Made once and kept for the life of the process, without touching the global locale. It is null
  // when newlocale fails, so callers test it: case mapping then leaves characters beyond ASCII
  // alone, and the class tests answer false.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Decodes one code point; returns the byte length, or 0 for an invalid byte.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // `i` must lie inside `s`; utf8_decode adds that check for outside callers. `cp` may already be
  // changed when 0 is returned, so it counts only with a length above 0.
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = b0 < 0x80           ? 1
                  : (b0 >> 5) == 0x6  ? 2
                  : (b0 >> 4) == 0xE  ? 3
                  : (b0 >> 3) == 0x1E ? 4
                                      : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // The mask removes the length bits of the first byte, and each later byte adds six bits. For C3
  // A9 that is 0x03, then (0x03 << 6) | 0x29 = 0xE9, "é".
  cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return n;
}

}  // namespace

namespace {

// Maps every character through `map` (ASCII letters by `ascii`); invalid
// UTF-8 bytes are kept as they are.
template <typename Ascii, typename Wide>
std::string map_case(std::string_view text, Ascii ascii, Wide map) {
  std::string out;
  // Only a first guess at the size: a mapped character may take more or fewer bytes than the one
  // it replaces.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += ascii(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = decode(text, i, cp);
    if (n == 0) {
      out += text[i];
      ++i;
      continue;
    }
    // The locale's tables are loaded by the first character beyond ASCII:
    // most texts (command words, states, settings) never need them.
    locale_t loc = utf8_locale();
    // The mapping gives one character for one, so a letter whose other case needs two characters
    // is not expanded.
    util::append_utf8(loc ? static_cast<char32_t>(map(static_cast<wint_t>(cp), loc)) : cp, out);
    i += n;
  }
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  return map_case(
      text, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; },
      [](wint_t cp, locale_t loc) { return towlower_l(cp, loc); });
}

std::string unicode_upper(std::string_view text) {
  return map_case(
      text, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; },
      [](wint_t cp, locale_t loc) { return towupper_l(cp, loc); });
}

std::size_t utf8_decode(std::string_view text, std::size_t i, char32_t& cp) {
  return i < text.size() ? decode(text, i, cp) : 0;
}

bool is_unicode_alnum(char32_t cp) {
  // Setting bit 0x20 folds capitals onto small letters, and the unsigned subtraction makes one
  // comparison enough: `G` gives 6, while `@` gives 0x60 - 0x61, which wraps to a huge number and
  // fails.
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp | 0x20) - 'a' < 26;
  locale_t loc = utf8_locale();
  return loc && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

bool is_unicode_upper(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  locale_t loc = utf8_locale();
  return loc && iswupper_l(static_cast<wint_t>(cp), loc) != 0;
}

bool is_unicode_lower(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z';
  locale_t loc = utf8_locale();
  return loc && iswlower_l(static_cast<wint_t>(cp), loc) != 0;
}

std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte left out; if it continues a character, the cut moves back to where
  // that character starts. "aé" cut at 2 bytes would split the é, so end drops to 1 and "a"
  // remains.
  std::size_t end = bytes;
  // A character has at most three bytes after its first: a longer run of
  // continuation bytes is no text, and is cut where asked.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) {
    --end;
  }
  return text.substr(0, end);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  // Counts the bytes that are not continuation bytes, which is one per character in valid text.
  // This is a number of code points, not of terminal columns.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::vector<std::string> wrap_optimal_fit(std::string_view text, std::size_t width) {
  // Picks the breaks that give the least sum of squared unused widths over all lines but the last.
  // At width 6, `aaa bb cc ddddd` is set as `aaa`, `bb cc`, `ddddd` for 9 + 1 = 10, where filling
  // the first line would cost 0 + 16. A text without words gives no lines.
  std::vector<std::string_view> words;
  while (!text.empty()) {
    auto space = text.find(' ');
    auto word = text.substr(0, space);
    if (!word.empty()) words.push_back(word);
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  const std::size_t n = words.size();
  std::vector<std::size_t> lengths(n);
  for (std::size_t i = 0; i < n; ++i) lengths[i] = utf8_length(words[i]);

  // cost[i]: the least total cost of setting words i..n-1; next[i]: where the
  // line that starts at word i ends.
  constexpr double kInfinite = std::numeric_limits<double>::infinity();
  std::vector<double> cost(n + 1, kInfinite);
  std::vector<std::size_t> next(n + 1, n);
  cost[n] = 0;
  // Runs from the last word back, because the cost of a line that ends at j needs cost[j + 1] to
  // be final.
  for (std::size_t i = n; i-- > 0;) {
    std::size_t line = 0;
    for (std::size_t j = i; j < n; ++j) {
      line += lengths[j] + (j > i ? 1 : 0);
      // The first word of a line is accepted even when it is wider than `width`. So every start
      // has at least one way on, its cost is finite, and next[i] is greater than i, which lets the
      // loop that builds the lines end.
      if (line > width && j > i) break;
      // The test comes before the subtraction, as both numbers are unsigned and an overlong word
      // would wrap.
      double slack = line > width ? 0.0 : static_cast<double>(width - line);
      // The last line is free, however short it is.
      double here = j + 1 == n ? 0.0 : slack * slack;
      // On equal cost the break found first stays, which is the shorter line.
      if (here + cost[j + 1] < cost[i]) {
        cost[i] = here + cost[j + 1];
        next[i] = j + 1;
      }
    }
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < n; i = next[i]) {
    std::string line;
    for (std::size_t j = i; j < next[i]; ++j) {
      if (j > i) line += ' ';
      line += words[j];
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> wrap_greedy(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_len = 0;
  while (!text.empty()) {
    auto space = text.find(' ');
    auto word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (word.empty()) continue;
    std::size_t len = utf8_length(word);
    // The 1 is the space before the word. An empty line takes any word, so one wider than `width`
    // stands alone and is not split.
    if (line_len > 0 && line_len + 1 + len > width) {
      lines.push_back(std::move(line));
      // A moved-from string has no promised content, so it is cleared before it is used again.
      line.clear();
      line_len = 0;
    }
    if (line_len > 0) {
      line += ' ';
      ++line_len;
    }
    line += word;
    line_len += len;
  }
  // Unlike wrap_optimal_fit, a text without words gives one empty line here.
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

namespace {
constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";
}

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(kAsciiSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kAsciiSpace);
  return text.substr(first, last - first + 1);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (true) {
    i = text.find_first_not_of(kAsciiSpace, i);
    if (i == std::string_view::npos) return words;
    auto end = text.find_first_of(kAsciiSpace, i);
    words.push_back(text.substr(i, end == std::string_view::npos ? end : end - i));
    if (end == std::string_view::npos) return words;
    i = end;
  }
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only one carriage return is removed, so both LF and CRLF line ends are accepted.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A final line feed adds no empty line: "a\n" gives only "a", while "a\n\nb" gives "a", "" and
    // "b".
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  bool seen_text = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = decode(text, i, cp);
    // An invalid byte counts as text, so trimming never removes it.
    bool space = n != 0 && is_unicode_space(cp);
    if (n == 0) n = 1;
    if (!space) {
      if (!seen_text) begin = i;
      seen_text = true;
      // Moves past each character that is not white space, so space inside the text is kept and
      // space at the end is left outside.
      end = i + n;
    }
    i += n;
  }
  // The empty result still points to the start of `text`, unlike the one trim returns.
  return seen_text ? text.substr(begin, end - begin) : text.substr(0, 0);
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;  // where the current word began
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = decode(text, i, cp);
    bool space = n != 0 && is_unicode_space(cp);
    if (n == 0) n = 1;
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // A word that runs to the end has no white space behind it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < count; ++chars) {
    char32_t cp = 0;
    std::size_t n = decode(text, i, cp);
    // An invalid byte counts as one character.
    i += n == 0 ? 1 : n;
  }
  return text.substr(0, i);
}

std::string file_name_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = decode(text, i, cp);
    if (n == 0) {
      // Each invalid byte gives its own underscore, whereas a valid character that is refused
      // gives one whatever its length. Different texts can end up the same: "a b" and "a.b" both
      // become "a_b".
      out += '_';
      i += 1;
      continue;
    }
    bool ascii_kept = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                      (cp >= '0' && cp <= '9') || cp == '-';
    // The dot and the slash are not kept, so the result can be neither ".." nor a path. Without
    // the UTF-8 locale, characters beyond ASCII become underscores too.
    bool keep = cp < 0x80 ? ascii_kept : is_unicode_alnum(cp);
    if (keep) {
      out.append(text.substr(i, n));
    } else {
      out += '_';
    }
    i += n;
  }
  return out;
}

namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Sorted, none touching another (cmake/hidden_characters.cmake).
constexpr CodeRange kHiddenMarks[] = {
#include "hidden_characters.inc"
};

constexpr char32_t kZwnj = 0x200C;
constexpr char32_t kZwj = 0x200D;
constexpr char32_t kKeycap = 0x20E3;

// The characters with the Unicode property Variation_Selector (Mongolian,
// standard and ideographic): each picks a form of the character before it.
constexpr CodeRange kVariationSelectors[] = {
    {0x180B, 0x180D}, {0x180F, 0x180F}, {0xFE00, 0xFE0F}, {0xE0100, 0xE01EF}};

bool is_variation_selector(char32_t cp) {
  return std::any_of(std::begin(kVariationSelectors), std::end(kVariationSelectors),
                     [cp](const CodeRange& r) { return cp >= r.first && cp <= r.last; });
}

// A character a joiner may stand beside, or a variation selector may pick a
// form of: one that shows, outside ASCII.
bool joins(char32_t cp) {
  // The bound also refuses the C1 controls and the 0 that character_at gives for no character.
  return cp >= 0xA0 && !is_hidden_mark(cp);
}

// Where the character before byte `at` starts, and what it is; none at the
// start or where the bytes before are no character.
bool character_before(std::string_view text, std::size_t at, std::size_t& start, char32_t& cp) {
  if (at == 0) return false;
  start = at - 1;
  // Steps back over continuation bytes, at most four bytes in all, the longest form decode
  // accepts.
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  // The decoded length must reach exactly to `at`. For "a" followed by a stray 0x80, the walk
  // stops at "a", whose length 1 is not 2, so there is no character before.
  return decode(text, start, cp) == at - start;
}

// The character at byte `at`, or none (0) past the end or where the bytes
// are no character.
char32_t character_at(std::string_view text, std::size_t at) {
  char32_t cp = 0;
  return at < text.size() && decode(text, at, cp) != 0 ? cp : 0;
}

}  // namespace

bool is_hidden_mark(char32_t cp) {
  // Below the first range, upper_bound would return the beginning and std::prev would step out of
  // the table.
  if (cp < kHiddenMarks[0].first) return false;
  const auto* after = std::upper_bound(std::begin(kHiddenMarks), std::end(kHiddenMarks), cp,
                                       [](char32_t c, const CodeRange& r) { return c < r.first; });
  // `after` is the first range that starts beyond `cp`, so only the one before it can hold `cp`.
  // This depends on the table being sorted.
  return cp <= std::prev(after)->last;
}

bool is_hidden_at(std::string_view text, std::size_t at) {
  char32_t cp = 0;
  // `at` must lie inside the text and be the first byte of a character, as decode does not check
  // the bound.
  const std::size_t length = decode(text, at, cp);
  if (length == 0 || !is_hidden_mark(cp)) return false;
  std::size_t start = 0;
  char32_t before = 0;
  const bool after_character = character_before(text, at, start, before);
  if (is_variation_selector(cp)) {
    // Emoji are spelt with one ("❤️"), a keycap after its ASCII digit ("1️⃣").
    const bool keycap = (before == '#' || before == '*' || (before >= '0' && before <= '9')) &&
                        character_at(text, at + length) == kKeycap;
    // A selector with no character before it has nothing to give a form to, so it counts as
    // hidden.
    return !after_character || !(joins(before) || keycap);
  }
  // Among the remaining marks, only the two joiners can be excused by their neighbours.
  if (cp != kZwnj && cp != kZwj) return true;
  // An emoji's variation selector may stand before its joiner ("🏳️‍🌈").
  const bool shown_before =
      after_character &&
      (joins(before) || (is_variation_selector(before) && !is_hidden_at(text, start)));
  // A joiner needs a visible character on both sides, so one at the end of the text is hidden. The
  // nested call above looks at a selector and returns from that branch, so it goes no deeper than
  // one level.
  return !shown_before || !joins(character_at(text, at + length));
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t n = decode(name, i, cp);
    // A length of 0 would keep the loop in place for ever.
    if (n == 0) return false;
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    // The whole name and the offset are passed, not the character alone, because the answer
    // depends on its neighbours: a joiner inside an emoji is allowed, a stray one is not.
    if (control || is_hidden_at(name, i) || cp == '/' || cp == '\\') {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace vorn
