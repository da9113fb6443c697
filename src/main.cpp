#include <cstdio>
#include <string>
#include <vector>

#include "cli/parser.hpp"
#include "cli/root.hpp"

using namespace vorn;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  cli::Command root = cli::Cli::command_tree();
  root.before_help = cli::startup_banner();
  root.version = cli::cli_version();
  cli::ArgMatches matches;
  try {
    matches = cli::parse(cli::finalize(std::move(root)), args);
    auto c = cli::Cli::from_matches(matches);
    const std::string* name = matches.subcommand_name();
    if (name && cli::Commands::is_known_command(*name)) {
      auto cmd = cli::Commands::from_parse(matches);
      (void)cmd;
    }
    (void)c;
  } catch (const cli::ParseError& e) {
    e.print();
    return e.exit_code();
  }
  return 0;
}
