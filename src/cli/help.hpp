// Help and usage texts rendered from a finalized command.
#pragma once

#include <cstddef>
#include <string>

#include "cli/command.hpp"

namespace vorn::cli {

// "vorn adb pull [OPTIONS] <SOURCE> [DESTINATION]" for the command reached by
// `bin_path` (the program name and the subcommand names, space-separated).
std::string render_usage(const Command& cmd, const std::string& bin_path);

// The width help is wrapped to: the terminal's (at most 100) on a terminal,
// 80 columns otherwise.
std::size_t help_width();

// The command's help page: the short form of -h or the long form of --help.
std::string render_help(const Command& cmd, const std::string& bin_path, bool long_help,
                        std::size_t width = help_width());

// Removes terminal escape sequences (ESC '[' ... final byte).
std::string strip_ansi(const std::string& text);

}  // namespace vorn::cli
