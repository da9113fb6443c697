// The `docs` family: its five subcommands and the typed value the docs
// handler consumes.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "cli/command.hpp"
#include "cli/matches.hpp"

namespace vorn::cli::tree {

namespace docs_args {

struct Search {
  std::string query;
  std::string category = "ALL";
};
struct Fetch {
  std::string url;
};
struct ApiSearch {
  std::string query;
  std::string platform = "unity";
  std::uint64_t max_results = 20;
};
struct ApiDetails {
  std::string name;
  std::string platform = "unity";
};
struct ApiStats {};

}  // namespace docs_args

struct DocsCommand {
  using Search = docs_args::Search;
  using Fetch = docs_args::Fetch;
  using ApiSearch = docs_args::ApiSearch;
  using ApiDetails = docs_args::ApiDetails;
  using ApiStats = docs_args::ApiStats;
  std::variant<Search, Fetch, ApiSearch, ApiDetails, ApiStats> value;
};

struct DocsArgs {
  DocsCommand command;

  static Command add_arguments(Command docs);
  // Throws the parser's usage errors.
  static DocsArgs from_matches(ArgMatches& matches);
};

}  // namespace vorn::cli::tree
