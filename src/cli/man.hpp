// The command tree as a manual page (roff, man(7) macros): the root's name,
// usage, long description and options, then a section for every visible command,
// depth-first in tree order, with its description, usage, arguments and
// options as its long help gives them.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.hpp"

namespace vorn::cli {

// Expects the tree as declared (not finalized), like the Markdown help: the
// global options stand once, under the root. `version` goes into the page's
// header. Variables are named without the values the builder's environment
// gave them, so the page is the same wherever it is made.
std::string render_man_page(const Command& root, std::string_view version);

// `text` as roff prints it: backslashes and hyphens escaped, a line that
// would start with a control character kept as text.
std::string roff_escaped(std::string_view text);

}  // namespace vorn::cli
