// UTF-8 checks, Base64, shell quoting, terminal-safe text and the strict JSON reader.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/base64.hpp"
#include "util/debug_text.hpp"
#include "util/json.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace {

using namespace vorn::util;
using vorn::split_lines;
using vorn::split_white_space;
using vorn::trim;

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xE2\x80\xA2 bullet \xF0\x9F\x98\x80", true, "\xE2\x80\xA2 bullet \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},          // overlong form
      {"\xED\xA0\x80", false, r + r + r},  // surrogate
      {"end\xE2\x82", false, "end" + r},   // cut short: one replacement
      {"\xF0\x9F\x98"
       "A",
       false, r + "A"},
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

// Long plain runs are checked several bytes at a time: a character or a bad
// byte at any place among them, a run's last bytes and a character cut at
// the end are still found.
TEST(Utf8, CharactersAnywhereInLongPlainText) {
  const std::string r = "\xEF\xBF\xBD";
  const std::string plain = "0123456789abcdefghijklmnopqrstuv";
  struct Insert {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const Insert inserts[] = {
      {"\xFF", false, r},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xE2\x82", false, r},
      {"\x80\x80", false, r + r},
  };
  for (const auto& insert : inserts) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      std::string bytes = plain.substr(0, at) + insert.bytes + plain.substr(at);
      EXPECT_EQ(is_valid_utf8(bytes), insert.valid) << at;
      EXPECT_EQ(utf8_lossy(bytes), plain.substr(0, at) + insert.lossy + plain.substr(at)) << at;
    }
  }
  EXPECT_TRUE(is_valid_utf8(plain));
  EXPECT_EQ(utf8_lossy(plain), plain);
  EXPECT_EQ(utf8_lossy(plain + "\xE2\x82"), plain + r);
  EXPECT_EQ(utf8_lossy(""), "");
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\x00\x3F", 4), "//4APw=="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
}

TEST(ShellQuote, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
  const std::pair<std::string, std::string> words[] = {
      {"com.example.app", "com.example.app"},
      {"/sdcard/a_b-c@d%e+f=g:h,i.png", "/sdcard/a_b-c@d%e+f=g:h,i.png"},
      {"a b", "'a b'"},
      {"x;reboot", "'x;reboot'"},
      {"$(id)", "'$(id)'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
  };
  for (const auto& [in, out] : words) EXPECT_EQ(shell_word(in), out) << in;
}

TEST(Text, TrimAndSplit) {
  EXPECT_EQ(trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim(" \n"), "");
  EXPECT_EQ(split_white_space("  a\tbb   c "), (std::vector<std::string_view>{"a", "bb", "c"}));
  EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_TRUE(split_lines("").empty());
}

// A peer's text as it reaches a terminal: no control character acts, and a
// text of several lines keeps only its line ends.
TEST(TerminalSafe, ControlsAreShownNotObeyed) {
  struct Case {
    std::string text;
    std::string one_line;
    std::string lines;
  };
  const Case cases[] = {
      {"plain text \xC3\xA9", "plain text \xC3\xA9", "plain text \xC3\xA9"},
      {"\x1b]0;PWNED\x07", "\\u{1b}]0;PWNED\\u{7}", "\\u{1b}]0;PWNED\\u{7}"},
      {"a\nb\r\nc", "a\\u{a}b\\u{d}\\u{a}c", "a\nb\r\nc"},
      // A carriage return alone would write over the line.
      {"done\rfailed\r", "done\\u{d}failed\\u{d}", "done\\u{d}failed\\u{d}"},
      {"\x7f\xC2\x9b"
       "2J\tx",
       "\\u{7f}\\u{9b}2J\\u{9}x", "\\u{7f}\\u{9b}2J\\u{9}x"},
      {"bad\xFF", "bad\xEF\xBF\xBD", "bad\xEF\xBF\xBD"},
      // Marks that would show "x<RLO>nib.exe" as "xexe.bin".
      {"x\xE2\x80\xAEnib.exe \xE2\x81\xA6\xD8\x9C", "x\\u{202e}nib.exe \\u{2066}\\u{61c}",
       "x\\u{202e}nib.exe \\u{2066}\\u{61c}"},
      // Characters that show nothing: "to<ZWSP>ol" would show as "tool".
      {"to\xE2\x80\x8Bol \xEF\xBB\xBF"
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c\xE2\x81\xA0"
       "d\xC2\xAD",
       "to\\u{200b}ol \\u{feff}a\\u{2028}b\\u{2029}c\\u{2060}d\\u{ad}",
       "to\\u{200b}ol \\u{feff}a\\u{2028}b\\u{2029}c\\u{2060}d\\u{ad}"},
      // Tag characters: text no reader sees ("hi" in tags, then a cancel tag).
      {"ok\xF3\xA0\x81\xA8\xF3\xA0\x81\xA9\xF3\xA0\x81\xBF", "ok\\u{e0068}\\u{e0069}\\u{e007f}",
       "ok\\u{e0068}\\u{e0069}\\u{e007f}"},
      // A variation selector, a Hangul filler, a Mongolian vowel separator.
      {"a\xEF\xB8\x8F"
       "b\xE3\x85\xA4"
       "c\xE1\xA0\x8E",
       "a\\u{fe0f}b\\u{3164}c\\u{180e}", "a\\u{fe0f}b\\u{3164}c\\u{180e}"},
      // Joiners spell scripts and emoji.
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},
      // Between ASCII letters they join nothing: "to<ZWJ>ol" would show as "tool".
      {"to\xE2\x80\x8Dol \xE2\x80\x8C", "to\\u{200d}ol \\u{200c}", "to\\u{200d}ol \\u{200c}"},
      // A variation selector picks the form of the character before it: emoji
      // are spelt with it (a heart, a rainbow flag joined after it, a keycap
      // "1", a CJK ideograph's form), but a second one, or one after an
      // ASCII letter or at the start, picks nothing.
      {"\xE2\x9D\xA4\xEF\xB8\x8F \xF0\x9F\x8F\xB3\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x8C\x88 "
       "1\xEF\xB8\x8F\xE2\x83\xA3 \xE8\xBE\xBB\xF3\xA0\x84\x80",
       "\xE2\x9D\xA4\xEF\xB8\x8F \xF0\x9F\x8F\xB3\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x8C\x88 "
       "1\xEF\xB8\x8F\xE2\x83\xA3 \xE8\xBE\xBB\xF3\xA0\x84\x80",
       "\xE2\x9D\xA4\xEF\xB8\x8F \xF0\x9F\x8F\xB3\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x8C\x88 "
       "1\xEF\xB8\x8F\xE2\x83\xA3 \xE8\xBE\xBB\xF3\xA0\x84\x80"},
      {"\xE2\x9D\xA4\xEF\xB8\x8F\xEF\xB8\x8F 1\xEF\xB8\x8F \xEF\xB8\x8Fx",
       "\xE2\x9D\xA4\xEF\xB8\x8F\\u{fe0f} 1\\u{fe0f} \\u{fe0f}x",
       "\xE2\x9D\xA4\xEF\xB8\x8F\\u{fe0f} 1\\u{fe0f} \\u{fe0f}x"},
      // The peer's own backslash cannot pass for an escape.
      {"\\u{1b}[2J C:\\x", "\\\\u{1b}[2J C:\\\\x", "\\\\u{1b}[2J C:\\\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_safe(c.text), c.one_line) << c.text;
    EXPECT_EQ(terminal_safe(c.text, true), c.lines) << c.text;
  }
}

// The table the build generates from the Unicode data: the properties
// Default_Ignorable_Code_Point and Bidi_Control and the line and paragraph
// separators, each range to its ends and no further.
TEST(HiddenMarks, TheTableFollowsTheUnicodeProperties) {
  const std::pair<char32_t, bool> cases[] = {
      {0x00AC, false}, {0x00AD, true},   {0x034F, true},  {0x061C, true},   {0x115E, false},
      {0x115F, true},  {0x1160, true},   {0x1161, false}, {0x17B4, true},   {0x17B5, true},
      {0x180B, true},  {0x180F, true},   {0x1810, false}, {0x200A, false},  {0x200B, true},
      {0x200F, true},  {0x2027, false},  {0x2028, true},  {0x202E, true},   {0x202F, false},
      {0x2060, true},  {0x206F, true},   {0x3164, true},  {0xFE00, true},   {0xFE0F, true},
      {0xFE10, false}, {0xFEFF, true},   {0xFFA0, true},  {0x1D172, false}, {0x1D173, true},
      {0x1D17A, true}, {0xDFFFF, false}, {0xE0001, true}, {0xE0020, true},  {0xE007F, true},
      {0xE0100, true}, {0xE01EF, true},  {0xE0FFF, true}, {0xE1000, false}, {0x10FFFF, false},
      {'a', false},    {0x0085, false},
  };
  for (const auto& [cp, hidden] : cases) {
    EXPECT_EQ(vorn::is_hidden_mark(cp), hidden) << std::hex << static_cast<unsigned>(cp);
  }
}

// A message of the program's own quotes a peer's text in its escaped form:
// its escapes are kept, and what would act is escaped all the same.
TEST(TerminalSafe, AMessageKeepsTheEscapesItQuotes) {
  const std::string quoted = "Skipped " + terminal_safe("a\\b\x1b") + "\n";
  EXPECT_EQ(quoted, "Skipped a\\\\b\\u{1b}\n");
  EXPECT_EQ(terminal_safe_message(quoted, true), quoted);
  EXPECT_EQ(terminal_safe_message("C:\\x \x1b\xE2\x80\xAE\n"), "C:\\x \\u{1b}\\u{202e}\\u{a}");
}

// A page (an assistant tool's answer) keeps its line ends and tabs as well,
// a lone carriage return still escaped; a page that quotes a peer's page, or
// a JSON text, is left as it is.
TEST(TerminalSafe, APageKeepsItsLinesAndTabs) {
  const std::string loud = "a\x1b[2Jb\xC2\x9B" "2Jc\xE2\x80\xAE" "d\re\tf\r\ng\n";
  const std::string shown = "a\\u{1b}[2Jb\\u{9b}2Jc\\u{202e}d\\u{d}e\tf\r\ng\n";
  EXPECT_EQ(terminal_safe_page_message(loud), shown);
  EXPECT_EQ(terminal_safe_page(loud + "\\"), shown + "\\\\");
  const std::string quoted = "Read:\n" + terminal_safe_page("C:\\x\t\x1b\n");
  EXPECT_EQ(terminal_safe_page_message(quoted), quoted);
  const std::string json = "{\n  \"a\": \"\\u001b\\u202e\\t\"\n}";
  EXPECT_EQ(terminal_safe_page_message(json), json);
}

// Every character a terminal would obey or a reader cannot see is written as
// a JSON escape, so the text reads as the same document whatever reads it.
TEST(JsonText, EscapesWhatWouldActOrHide) {
  using nlohmann::ordered_json;
  const std::pair<ordered_json, std::string> cases[] = {
      {ordered_json{{"a", "\x1b[2J"}}, R"({"a":"\u001b[2J"})"},
      {ordered_json{{"a",
                     "x\x7f\xC2\x9b"
                     "2J\xE2\x80\xAE\xE2\x81\xA6"}},
       R"({"a":"x\u007f\u009b2J\u202e\u2066"})"},
      {ordered_json{{"to\xE2\x80\x8Bol", "\xEF\xBB\xBFx\xE2\x80\xA8"}},
       R"({"to\u200bol":"\ufeffx\u2028"})"},
      // Beyond U+FFFF: a surrogate pair (a tag character, a variation selector).
      {ordered_json::array({"t\xF3\xA0\x81\xA8", "\xF3\xA0\x84\x80"}),
       R"(["t\udb40\udc68","\udb40\udd00"])"},
      // What shows is kept as it is: letters, an emoji sequence, a Persian word.
      {ordered_json{{"a",
                     "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB "
                     "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE"}},
       "{\"a\":\"d\xC3\xA9j\xC3\xA0 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB "
       "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\"}"},
      {ordered_json{{"a", "x\xE2\x80\x8D"}}, R"({"a":"x\u200d"})"},
      // An emoji's variation selector is kept; one that picks nothing is not.
      {ordered_json{{"a", "\xE2\x9D\xA4\xEF\xB8\x8F"}, {"b", "\xEF\xB8\x8F"}},
       "{\"a\":\"\xE2\x9D\xA4\xEF\xB8\x8F\",\"b\":\"\\ufe0f\"}"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(json_text(value), text) << text;
    EXPECT_EQ(ordered_json::parse(text), value) << text;
  }
  EXPECT_EQ(json_text(ordered_json{{"a", "bad\xFF"}}, -1, InvalidUtf8::Replace),
            "{\"a\":\"bad\xEF\xBF\xBD\"}");
  EXPECT_EQ(json_text(ordered_json{{"a", ordered_json::array({"\xC2\x85"})}}, 2),
            "{\n  \"a\": [\n    \"\\u0085\"\n  ]\n}");
  EXPECT_THROW(json_text(ordered_json("bad\xFF")), nlohmann::json::type_error);
}

// What a text costs in a JSON string is what the writer writes for it.
TEST(JsonText, TheSizeOfAStringIsWhatTheWriterWrites) {
  const std::string texts[] = {
      "plain",
      "\"quoted\" C:\\x\n\r\t\b\f",
      std::string("\0\x01\x1b\x1f", 4),
      "x\x7f\xC2\x9b" "2J\xE2\x80\xAE\xE2\x81\xA6",
      "t\xF3\xA0\x81\xA8 \xEF\xB8\x8F",
      "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB x\xE2\x80\x8D",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(json_string_size(text), json_text(nlohmann::ordered_json(text)).size() - 2) << text;
  }
}

// The start of a text that fits a room of JSON once shown as a page: whole
// characters and whole escapes, each counted as the writer writes it, and
// the bytes of the text it is, also where the text is no UTF-8. Its end (a
// log's newest lines): whole lines from the last one back, counted alike.
TEST(TerminalSafe, APartOfAPageThatFitsARoomOfJson) {
  enum Part { Start, End };
  struct Case {
    const char* what;
    Part part;
    std::string text;
    std::size_t room;
    std::size_t bytes;
    std::string shown;
  };
  const Case cases[] = {
      {"whole", Start, "ab\n", 4, 3, "ab\n"},
      {"cut", Start, "abcd", 3, 3, "abc"},
      {"a backslash costs two", Start, "a\\b", 2, 1, "a"},
      {"an escape is whole or left out", Start, "a\x1b" "b", 7, 1, "a"},
      {"an escape in its room", Start, "a\x1b" "b", 8, 2, "a\\u{1b}"},
      {"a character is whole", Start, "a\xC3\xA9", 2, 1, "a"},
      {"a joiner shown only between letters", Start, "\xC3\xA9\xE2\x80\x8D\xC3\xA9", 6, 2,
       "\xC3\xA9"},
      {"no UTF-8", Start, "a\xFF" "bc", 5, 3, "a\xEF\xBF\xBD" "b"},
      {"no room", Start, "abc", 0, 0, ""},
      {"whole", End, "a\nbb\n", 7, 5, "a\nbb\n"},
      // "bb\n" takes four bytes of JSON, "a\n" three more.
      {"the newest lines", End, "a\nbb\nccc\n", 9, 7, "bb\nccc\n"},
      {"no last line end", End, "a\nbb", 3, 2, "bb"},
      {"an empty line", End, "a\n\nb\n", 5, 3, "\nb\n"},
      {"escapes counted", End, "a\n\x1b\n", 8, 0, ""},
      {"escapes in their room", End, "a\n\x1b\n", 9, 2, "\\u{1b}\n"},
      {"no UTF-8", End, "a\n\xFF\n", 5, 2, "\xEF\xBF\xBD\n"},
      {"the last line too long", End, "a\nbcdef\n", 4, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.part == End ? ", end" : ", start"));
    const PageStart got = c.part == Start ? terminal_safe_page_message_start(c.text, c.room)
                                          : terminal_safe_page_message_end(c.text, c.room);
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(got.shown, c.shown);
    EXPECT_LE(json_string_size(got.shown), c.room);
  }
}

// A server's error page as a message quotes it: a few lines of text, or
// only the size of what is no text.
TEST(BodyExcerpt, AFewLinesOfTextOrTheSizeOfBinary) {
  std::string lines;
  for (int i = 1; i <= 30; ++i) lines += "line " + std::to_string(i) + "\r\n";
  std::string first_twenty;
  for (int i = 1; i <= 20; ++i) first_twenty += "line " + std::to_string(i) + "\r\n";
  // "é" across the 2048th byte is left out whole.
  const std::string long_line = std::string(2047, 'x') + "\xC3\xA9" + std::string(100, 'y');
  struct Case {
    std::string what;
    std::string body;
    std::uint64_t size;
    bool at_least;
    std::string shown;
  };
  const Case cases[] = {
      {"short text", "<h1>Not Found</h1>\n", 19, false, "<h1>Not Found</h1>\n"},
      {"nothing", "", 0, false, ""},
      {"thirty lines", lines, lines.size(), false,
       first_twenty + "[" + std::to_string(lines.size() - first_twenty.size()) + " more bytes not shown]"},
      {"one long line", long_line, long_line.size(), false,
       std::string(2047, 'x') + "\n[102 more bytes not shown]"},
      {"kept in part, longer as announced", "abc", 10, false, "abc\n[7 more bytes not shown]"},
      {"read up to a limit", "abc", 65536, true, "abc\n[at least 65533 more bytes not shown]"},
      {"controls in text", "\x1b[2Jdown", 8, false, "\\u{1b}[2Jdown"},
      {"NULs", std::string("PK\x03\x04\0\0", 6), 156000, false, "156000 bytes of binary data"},
      // A NUL in eight bytes is text, shown escaped; one in seven is not.
      {"a NUL here and there", std::string("ab\0cdefg", 8), 8, false, "ab\\u{0}cdefg"},
      {"NULs past an eighth", std::string("ab\0cdef", 7), 7, false, "7 bytes of binary data"},
      {"NULs and bytes no UTF-8", std::string("\xff\xfe\0abcdefg", 10), 10, false,
       "10 bytes of binary data"},
      {"mostly not UTF-8", "\x89PNG\r\n\x1a\n\xff\xfe\xfd", 11, false, "11 bytes of binary data"},
      {"text in another encoding", "caf\xe9 ferm\xe9", 10, false, "caf\xEF\xBF\xBD ferm\xEF\xBF\xBD"},
      {"binary past a limit", std::string("\xff\0", 2), 65536, true, "at least 65536 bytes of binary data"},
      {"continuation bytes only", std::string(3000, '\x80'), 3000, false, "3000 bytes of binary data"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_excerpt(c.body, c.size, c.at_least), c.shown) << c.what;
}

// Another program's words as an error quotes them: bounded as a page is,
// their characters kept for the error's printer, no binary byte passed on.
TEST(TextExcerpt, WordsKeptOrTheSizeOfBinary) {
  const std::string decoded_binary = "\xEF\xBF\xBDPNG\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"rm: C:\\x: \x1b[2Jgone", "rm: C:\\x: \x1b[2Jgone"},
      {"caf\xe9", "caf\xEF\xBF\xBD"},
      {decoded_binary, std::to_string(decoded_binary.size()) + " bytes of binary data"},
      {std::string("IHDR\0\0", 6), "6 bytes of binary data"},
      {std::string(2100, 'x'), std::string(2048, 'x') + "\n[52 more bytes not shown]"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(text_excerpt(text), quoted) << text;
}

TEST(StrictJson, KeepsOrderAndRejectsDuplicatesAndTrailingText) {
  EXPECT_EQ(parse_json_strict(R"({"b": 1, "a": {"c": [true]}})").dump(),
            R"({"b":1,"a":{"c":[true]}})");
  const std::pair<std::string, std::string> bad[] = {
      {R"({"a": 1, "a": 2})", "duplicate field `a`"},
      {R"({"x": {"a": 1, "a": 2}})", "duplicate field `a`"},
      {"{}}",
       "parse error at line 1, column 3: syntax error while parsing value - unexpected '}'; "
       "expected end of input"},
      {"{\n  \"a\": }",
       "parse error at line 2, column 8: syntax error while parsing value - "
       "unexpected '}'; expected '[', '{', or a literal"},
  };
  for (const auto& [text, message] : bad) {
    try {
      parse_json_strict(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
  // Keys repeated in different objects are fine.
  EXPECT_NO_THROW(parse_json_strict(R"([{"a": 1}, {"a": 2}])"));
}

}  // namespace
