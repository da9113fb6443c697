// Runs the real root tree over an argument vector the way start-up does, and
// reports what the user would see.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/parser.hpp"
#include "cli/tree/root.hpp"
#include "util/build_settings.hpp"

namespace vorn::test {

struct Outcome {
  int exit_code = 0;       // 0 when parsed, else the parser's exit code
  bool on_stderr = false;  // where the parser's text goes
  std::string text;        // the parser's text, when it stopped
  std::optional<cli::tree::Cli> cli;
};

// An optional value as the tests show it.
inline std::string opt(const std::optional<std::string>& v) {
  return v ? "'" + *v + "'" : "none";
}

inline cli::Command parse_root() {
  cli::Command root = cli::tree::Cli::command_tree();
  root.version = util::cli_version();
  return cli::finalize(std::move(root));
}

inline Outcome run_cli(std::vector<std::string> args) {
  static const cli::Command root = parse_root();
  args.insert(args.begin(), "/usr/local/bin/vorn");
  Outcome out;
  try {
    auto matches = cli::parse(root, args);
    out.cli = cli::tree::Cli::read(matches);
  } catch (const cli::ParseError& e) {
    out.exit_code = e.exit_code();
    out.on_stderr = e.use_stderr();
    out.text = e.text();
  }
  return out;
}

// The usage error a family's reader gives for matches that did not come from
// the parser, or "(no error)".
template <typename Read>
std::string reader_error(cli::ArgMatches matches, Read read) {
  try {
    read(matches);
  } catch (const cli::ParseError& e) {
    return e.text();
  }
  return "(no error)";
}

// What every family's reader says to matches without a subcommand and to an
// unknown one.
template <typename Read>
void expect_subcommand_errors(Read read) {
  EXPECT_NE(reader_error(cli::ArgMatches{}, read)
                .find("a subcommand is required but one was not provided"),
            std::string::npos);
  cli::ArgMatches unknown;
  unknown.set_subcommand("bogus", {});
  EXPECT_NE(reader_error(std::move(unknown), read).find("the subcommand 'bogus' wasn't recognized"),
            std::string::npos);
}

}  // namespace vorn::test
