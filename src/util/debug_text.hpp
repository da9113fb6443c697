// Visible forms of text: debug forms of values for logs and error records (a
// text in double quotes with quotes, backslashes and control characters
// escaped; a list of texts as ["a", "b"]), and outside text made safe to
// show on a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::util {

std::string debug_quote(std::string_view text);
std::string debug_list(const std::vector<std::string>& texts);
// Text from a peer (a server, a headset) as it may reach a terminal: every
// control character (C0, DEL, C1) written as \u{hex}, so that none can move
// the cursor, retitle the window or ring the bell, and so every character a
// reader cannot see there (is_hidden_at: marks that show nothing or reorder
// text), so that none shows a name as another; the peer's own "\" written
// as "\\", so that no text of the peer looks like such an escape; invalid
// UTF-8 replaced by U+FFFD. Everything else is kept as it is. With
// `keep_lines` (a text of several lines, such as a server's error page) its
// line ends, "\n" and "\r\n", stay: they start a line and nothing more.
std::string terminal_safe(std::string_view text, bool keep_lines = false);
// The same for a page to read: its line ends and its tabs stay.
std::string terminal_safe_page(std::string_view text);
// A message of the program's own, which may quote a peer's text in the form
// above, as it may reach a terminal: as terminal_safe, but every "\" kept,
// so that the escapes of the peer's text it quotes stay as they are.
std::string terminal_safe_message(std::string_view text, bool keep_lines = false);
// A page of the program's own that may quote a peer's text (an assistant
// tool's answer): as terminal_safe_message with its line ends kept, and its
// tabs too. A text already in that form is left as it is.
std::string terminal_safe_page_message(std::string_view text);
// The longest start of `text`, a whole number of characters, whose
// terminal_safe_page_message form takes at most `room` bytes once the JSON
// writer has written it in a string (json_string_size, escapes included):
// how many bytes of `text` it is, and that form. A text whose form fits is
// taken whole.
struct PageStart {
  std::size_t bytes = 0;
  std::string shown;
};
PageStart terminal_safe_page_message_start(std::string_view text, std::size_t room);
// The same for the longest end of `text` made of whole lines (a log's newest
// ones): how many bytes of `text` it is, and its form; nothing when even the
// last line takes more than `room`.
PageStart terminal_safe_page_message_end(std::string_view text, std::size_t room);

// Whether a text is binary data rather than text: more than an eighth of
// its bytes are NUL, or more than a quarter are NUL or no UTF-8 (a
// replacement character, of a text decoded already, counting as one). A
// page or a log in another encoding, with a few such bytes (a Latin-1 word),
// is text, and so is one with a NUL here and there (the words of
// /proc/*/cmdline, which NULs part), whose NULs are shown escaped.
bool is_binary_data(std::string_view text);

// The most of a peer's answer body that a message quotes: a few lines.
inline constexpr std::size_t kExcerptBytes = 2048;
inline constexpr std::size_t kExcerptLines = 20;

// A peer's answer body (an error page) as a message quotes it. Text shows
// at most its first kExcerptBytes bytes and kExcerptLines lines, through
// terminal_safe with its line ends kept, and a line "[N more bytes not
// shown]" when that is not all of it; a body whose first part shown is
// binary data (is_binary_data) is only "N bytes of binary data". `body` is the
// body's beginning as kept (a few bytes past kExcerptBytes tell whether the
// last character shown is whole), `size` the whole body's length, and
// `size_is_least` says that the body went on, unread, past `size`.
std::string body_excerpt(std::string_view body, std::uint64_t size, bool size_is_least = false);
// A body read whole, as a message quotes it.
inline std::string body_excerpt(std::string_view body) {
  return body_excerpt(body, body.size());
}

// A text another program gave (a command's error output) as an error quotes
// it, bounded and told from binary data as body_excerpt does, its characters
// kept for the error's printer to show (invalid UTF-8 replaced): no raw
// binary byte reaches an error.
std::string text_excerpt(std::string_view text);

}  // namespace vorn::util
