// Shell completion scripts generated from the command tree, and the copy of
// the tree without hidden commands that they are generated from.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "cli/enums.hpp"

namespace vorn::cli {

// A copy of `cmd` without hidden subcommands, at any depth: the name, about
// and version texts, every argument (hidden ones too) in order, the visible
// subcommands (each copied the same way), and the marks "needs a subcommand"
// and "arguments conflict with subcommands". Everything below a hidden
// subcommand goes with it.
Command visible_command_tree(const Command& cmd);

// The completion script for `shell` that completes `program` from `tree`.
//
// The script works on the parser's view of the tree: a tree that is not
// finalized is finalized here first, so global options are offered at every
// depth, together with -h/--help and the automatic `help` subcommand, exactly
// what the parser accepts. Start-up passes
// `visible_command_tree(tree::Cli::command_tree())` (finalized or not), so hidden
// commands do not appear in the script at all.
//
// Whatever tree it is given, the script never offers a hidden subcommand, a
// subcommand below a hidden one, a hidden option or a hidden possible value.
// Given a tree that still holds hidden commands, a hidden command typed out
// in full completes its own options and values (`vorn completions <TAB>`
// offers the five shells) while its name and its subcommands stay unoffered.
//
// At each position the script offers the subcommands of the command reached
// so far (until a positional value has been given), the possible values of
// the positional that comes next, the options when the word starts with "-",
// and an option's possible values after it; a path-typed value completes file
// names. Option values, "--name=value" words, short clusters such as "-vv" or
// "-n5", "--" and trailing arguments are walked as the parser reads them.
//
// The bash and zsh scripts are driven by a function `_<program>_candidates`
// (program name with "-" and "." replaced by "_"): called with the word being
// completed and the words between the program name and it, it fills the
// arrays `_<program>_cands` (and, in zsh, `_<program>_descs`) and sets
// `_<program>_files` to 1 when file names fit; the shell's completion
// function is a thin wrapper around it. The fish script offers candidates
// from `__<program>_complete`, the elvish script through
// `edit:completion:arg-completer`, the PowerShell script through
// `Register-ArgumentCompleter -Native`.
std::string completion_script(CompletionShell shell, const Command& tree, std::string_view program);

}  // namespace vorn::cli
