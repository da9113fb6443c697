// The root command `vorn`: global options, the banner shown above its help,
// and the record a parse is read back into.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "cli/matches.hpp"
#include "cli/tree/commands.hpp"
#include "util/output.hpp"

namespace vorn::cli::tree {

struct Cli {
  std::optional<std::string> device;
  OutputFormat format = OutputFormat::Table;
  bool json = false;
  bool markdown_help = false;
  std::uint8_t verbose = 0;
  std::uint8_t quiet = 0;
  std::optional<Commands> command;

  // The root command with global options and the top-level commands; no
  // banner, version text or generator command. With `only`, that top-level
  // command alone is built whole, with `only_sub` only that subcommand of it
  // where it can (see Commands::add_arguments).
  static Command command_tree(std::optional<std::string_view> only = std::nullopt,
                              std::optional<std::string_view> only_sub = std::nullopt);
  // Reads the root fields (not the command) from a parse result.
  static Cli from_matches(const ArgMatches& matches);
  // Reads the whole record: the root fields, then the top-level command when
  // it is one of the twenty (taking it out of `matches`). Throws usage errors.
  static Cli read(ArgMatches& matches);

  // Json when --json is given, else --format.
  OutputFormat effective_format() const { return json ? OutputFormat::Json : format; }
};

// The boxed banner above the root help (15 lines, escape sequences included).
std::string startup_banner();

}  // namespace vorn::cli::tree
