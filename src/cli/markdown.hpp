// The command tree as one Markdown document: a section per visible command,
// depth-first in tree order, each with its description, usage block and
// tables of arguments, options and subcommands.
#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"

namespace vorn::cli {

// Expects the tree as declared (not finalized): the parser's own help and
// version options and `help` subcommand never appear.
std::string render_markdown_help(const Command& cmd);
void write_command_markdown(const Command& cmd, std::string& out, int depth);
void write_about_paragraphs(const Command& cmd, std::string& out);
void write_usage_block(const Command& cmd, std::string& out);
std::string write_arguments_table(const std::vector<Arg>& args);
std::string write_options_table(const std::vector<Arg>& args);
std::string write_subcommands_table(const std::vector<Command>& subcommands);
std::string escape_markdown_cell(const std::string& text);

}  // namespace vorn::cli
