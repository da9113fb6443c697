// Runs the real root tree over an argument vector the way start-up does, and
// reports what the user would see.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/parser.hpp"
#include "cli/root.hpp"

namespace vorn::test {

struct Outcome {
  int exit_code = 0;        // 0 when parsed, else the parser's exit code
  bool on_stderr = false;   // where the parser's text goes
  std::string text;         // the parser's text, when it stopped
  std::optional<cli::Cli> cli;
};

inline cli::Command parse_root() {
  cli::Command root = cli::Cli::command_tree();
  root.version = cli::cli_version();
  return cli::finalize(std::move(root));
}

inline Outcome run_cli(std::vector<std::string> args) {
  static const cli::Command root = parse_root();
  args.insert(args.begin(), "/usr/local/bin/vorn");
  Outcome out;
  try {
    auto matches = cli::parse(root, args);
    out.cli = cli::Cli::read(matches);
  } catch (const cli::ParseError& e) {
    out.exit_code = e.exit_code();
    out.on_stderr = e.use_stderr();
    out.text = e.text();
  }
  return out;
}

}  // namespace vorn::test
