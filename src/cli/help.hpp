// Help and usage texts rendered from a finalized command.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace vorn::cli {

// "vorn adb pull [OPTIONS] <SOURCE> [DESTINATION]" for the command reached by
// `bin_path` (the program name and the subcommand names, space-separated).
std::string render_usage(const Command& cmd, const std::string& bin_path);

// An argument as the long help (--help) shows it: the name column
// ("-d, --device <DEVICE>", "    --json", "[COMMANDS]...") and the paragraphs
// below it (the help, the possible values that have texts of their own, the
// notes in brackets). With `env_values` false a variable is named without
// the value it has now.
struct ArgHelp {
  std::string label;
  std::vector<std::string> paragraphs;
};
ArgHelp long_arg_help(const Arg& arg, bool env_values = true);

// The usage of a command of a tree as declared (not finalized), on its own:
// its arguments and whether it has visible subcommands, not what finalize
// would copy into it from above.
std::string render_own_usage(const Command& cmd, const std::string& bin_path);

// The width help is wrapped to: the terminal's (at most 100) on a terminal,
// 80 columns otherwise.
std::size_t help_width();

// The command's help page: the short form of -h or the long form of --help.
std::string render_help(const Command& cmd, const std::string& bin_path, bool long_help,
                        std::size_t width = help_width());

// Removes terminal escape sequences (ESC '[' ... final byte).
std::string strip_ansi(const std::string& text);

}  // namespace vorn::cli
