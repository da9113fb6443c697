// Text helpers shared across modules: Unicode-aware lower-casing and UTF-8
// boundaries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Lower-cases every character (Unicode simple case mapping); invalid UTF-8
// bytes are kept as they are.
std::string unicode_lower(std::string_view text);

// Upper-cases every character (Unicode simple case mapping); invalid UTF-8
// bytes are kept as they are.
std::string unicode_upper(std::string_view text);

// Decodes the code point at byte `i`; returns its length in bytes, or 0 when
// the bytes there are no valid UTF-8 sequence.
std::size_t utf8_decode(std::string_view text, std::size_t i, char32_t& cp);

// Character classes of the Unicode database (through the C library's
// C.UTF-8 locale).
bool is_unicode_alnum(char32_t cp);
// Whether the character has the Unicode White_Space property.
bool is_unicode_space(char32_t cp);
bool is_unicode_upper(char32_t cp);
bool is_unicode_lower(char32_t cp);

// At most the first `bytes` bytes of the text, moved back to the start of a
// character when the cut would fall inside one (never more than the three
// bytes a character may have after its first).
std::string_view utf8_prefix(std::string_view text, std::size_t bytes);

// Lower-cases the ASCII letters only, for matching keywords typed in any case.
std::string ascii_lower(std::string_view text);

// The number of characters (code points) in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// Breaks `text` at spaces into lines of at most `width` characters, choosing
// the breaks that make the lines most even over the whole paragraph (the sum
// of squared slack of every line but the last is minimal). A word longer than
// `width` stands on a line of its own.
std::vector<std::string> wrap_optimal_fit(std::string_view text, std::size_t width);

// Breaks `text` at spaces into lines of at most `width` characters, filling
// each line as far as it goes. A word longer than `width` stands alone.
std::vector<std::string> wrap_greedy(std::string_view text, std::size_t width);

// The text without ASCII white space at either end.
std::string_view trim(std::string_view text);

// The text without Unicode white space (the White_Space property) at either
// end; invalid UTF-8 bytes count as text.
std::string_view trim_unicode(std::string_view text);

// At most the first `count` characters of the text, never cutting one.
std::string_view first_chars(std::string_view text, std::size_t count);

// The text with every character replaced by "_" except ASCII letters and
// digits, "-", and non-ASCII letters and digits: safe as part of a file name.
std::string file_name_part(std::string_view text);

// The characters that show nothing where they stand or reorder the text
// around them: those with the Unicode property Default_Ignorable_Code_Point
// or Bidi_Control, and the line and paragraph separators, at which a
// terminal ends no line. "tool<ZWSP>.zip" would show as "tool.zip",
// "x<RLO>nib.exe" as "xexe.bin", and tag characters carry text that no
// reader sees. The build generates the table from the Unicode data.
bool is_hidden_mark(char32_t cp);

// Whether the character that starts at byte `at` of a valid UTF-8 text is
// one a reader cannot see there: a hidden mark, except the joiners (ZWNJ
// U+200C, ZWJ U+200D) between two characters that are neither ASCII,
// control characters nor hidden marks (or an emoji's variation selector
// before the joiner), and a variation selector after such a character or
// after the ASCII digit, "#" or "*" of a keycap (U+20E3 after it). Persian
// words, the conjuncts of Indic scripts and emoji ("❤️", "🏳️‍🌈") are spelt
// with them, and names written in those must pass; next to ASCII, at either
// end of the text or beside another hidden mark they join or pick nothing
// and only make two names look alike. The one answer of the terminal
// filter, the JSON writer and the file-name check.
bool is_hidden_at(std::string_view text, std::size_t at);

// Whether a name from outside (an address, a server's header, a headset, an
// archive entry) may become one file of a folder and be shown as it is: one
// plain component (no "/", "\", not "." or "..", not empty), valid UTF-8,
// without control characters (C0, DEL, C1), which could end a line or
// drive the terminal it is printed on, and without hidden characters
// (is_hidden_at), which could show one name as another.
bool is_plain_file_name(std::string_view name);

// The words of the text, split at runs of ASCII white space.
std::vector<std::string_view> split_white_space(std::string_view text);

// The words of the text, split at runs of Unicode white space (the
// White_Space property); invalid UTF-8 bytes count as text.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// The lines of the text, split at "\n" with a "\r" before it removed. A final
// line break does not start another line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vorn
