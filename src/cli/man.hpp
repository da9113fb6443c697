// The command tree as a manual page (roff, man(7) macros): the root's name,
// usage, long description and options, then a section for every visible command,
// depth-first in tree order, with its description, usage, arguments and
// options as its long help gives them; then the environment variables and the
// files.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/command.hpp"

namespace vorn::cli {

// One item of the page's ENVIRONMENT or FILES section: a variable's name or
// a path, and what it does, as plain text (paragraphs split at blank lines).
struct ManEntry {
  std::string_view name;
  std::string_view text;
};

// Expects the tree as declared (not finalized), like the Markdown help: the
// global options stand once, under the root. `version` goes into the page's
// header. Variables are named without the values the builder's environment
// gave them, so the page is the same wherever it is made. ENVIRONMENT holds
// the variable of every visible option that reads one, with the option's
// help, and the `environment` given, sorted by name; FILES the `files` in
// their order. A section with nothing to hold is left out.
std::string render_man_page(const Command& root, std::string_view version,
                            std::span<const ManEntry> environment = {},
                            std::span<const ManEntry> files = {});

// `text` as roff prints it: backslashes and hyphens escaped, a line that
// would start with a control character kept as text.
std::string roff_escaped(std::string_view text);

}  // namespace vorn::cli
