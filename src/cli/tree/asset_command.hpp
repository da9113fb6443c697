// The `asset` family: its one subcommand `search` and the value the asset
// handler consumes.
#pragma once

#include <cstdint>
#include <string>

#include "cli/command.hpp"
#include "cli/matches.hpp"

namespace vorn::cli::tree {

struct AssetCommand {
  struct Search {
    std::string query;
    std::uint32_t count = 5;
  };
  Search search;

  // Throws the parser's usage errors.
  static AssetCommand from_matches(ArgMatches& matches);
};

struct AssetArgs {
  AssetCommand command;

  static Command add_arguments(Command asset);
  static AssetArgs from_matches(ArgMatches& matches) {
    return {AssetCommand::from_matches(matches)};
  }
};

}  // namespace vorn::cli::tree
