// Visible forms of text: debug forms of values for logs and error records (a
// text in double quotes with quotes, backslashes and control characters
// escaped; a list of texts as ["a", "b"]), and outside text made safe to
// show on a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::util {

std::string debug_quote(std::string_view text);
std::string debug_list(const std::vector<std::string>& texts);
// Text from a peer (a server, a headset) as it may reach a terminal: every
// control character (C0, DEL, C1) written as \u{hex}, so that none can move
// the cursor, retitle the window or ring the bell, and so every mark that
// reorders text (is_reordering_mark) and every one that shows nothing
// (is_invisible_mark), so that none shows a name as another; invalid UTF-8
// replaced by U+FFFD. Everything else is kept as it is. With `keep_lines` (a text of
// several lines, such as a server's error page) its line ends, "\n" and
// "\r\n", stay: they start a line and nothing more.
std::string terminal_safe(std::string_view text, bool keep_lines = false);

}  // namespace vorn::util
