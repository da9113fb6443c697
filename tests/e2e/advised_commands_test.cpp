// Every `vorn …` command the program tells its user (or an assistant) to run
// exists as written. The commands are taken from the built program itself:
// each text written `vorn …` between backticks, or as a line of a block of
// code, in its messages, help, skill text and tool descriptions, and each is
// read by the real command tree.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/text.hpp"
#include "unit/cli/cli_test_support.hpp"

namespace {

// Stands for a value the text leaves to the reader (`{}`, `<PATH>`, `…`).
const std::string kHole = "HOLE-IN-THE-ADVICE";

// The commands in the program's strings (runs of bytes between NULs): each
// text between backticks that begins with "vorn ", and each line that does
// inside a fenced block of code (also one quoted with "> "), up to a shell
// operator.
std::set<std::string> advised_commands(const std::string& program) {
  std::set<std::string> found;
  const std::string open = "`vorn ";
  for (auto at = program.find(open); at != std::string::npos; at = program.find(open, at + 1)) {
    const auto end = program.find_first_of(std::string("`\n\0", 3), at + 1);
    if (end == std::string::npos || program[end] != '`') continue;
    found.insert(program.substr(at + 1, end - at - 1));
  }
  for (auto fence = program.find("```"); fence != std::string::npos;
       fence = program.find("```", fence)) {
    const auto nul = program.rfind('\0', fence);
    const auto start = nul == std::string::npos ? 0 : nul + 1;
    auto end = program.find('\0', fence);
    if (end == std::string::npos) end = program.size();
    fence = end;
    bool fenced = false;
    for (auto line : vorn::split_lines(std::string_view(program).substr(start, end - start))) {
      if (line.starts_with("> ")) line.remove_prefix(2);
      if (line.starts_with("```")) {
        fenced = !fenced;
      } else if (fenced && line.starts_with("vorn ")) {
        // A shell line may go on with another program.
        found.emplace(line.substr(0, line.find_first_of("|&;")));
      }
    }
  }
  return found;
}

// The command's words after "vorn": blanks split them, double quotes hold one
// together, and a hole is kHole.
std::vector<std::string> words_of(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (char c : command.substr(5)) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  for (auto& w : words) {
    if (w == "{}" || w == "\u2026" || w == "..." ||
        (w.size() > 2 && w.front() == '<' && w.back() == '>')) {
      w = kHole;
    }
  }
  return words;
}

// Whether the words read as a command of the real tree: parsed and read as
// start-up reads them; the parser's text otherwise.
std::optional<std::string> refusal(const std::vector<std::string>& words) {
  static const vorn::cli::Command root = vorn::test::parse_root();
  std::vector<std::string> argv{"vorn"};
  argv.insert(argv.end(), words.begin(), words.end());
  try {
    auto matches = vorn::cli::parse(root, argv);
    (void)vorn::cli::tree::Cli::read(matches);
    return std::nullopt;
  } catch (const vorn::cli::ParseError& e) {
    using Kind = vorn::cli::ParseErrorKind;
    switch (e.kind()) {
      case Kind::DisplayHelp:
      case Kind::DisplayVersion:
      // A family of commands named as a whole (`vorn adb`).
      case Kind::DisplayHelpOnMissingArgumentOrSubcommand:
      case Kind::MissingSubcommand:
        return std::nullopt;
      case Kind::InvalidSubcommand:
      case Kind::InvalidValue:
      case Kind::ValueValidation:
        // A hole where the tree wants a subcommand, a value from a list or a
        // number stands for one of them.
        if (e.text().find("'" + kHole + "'") != std::string::npos) return std::nullopt;
        return e.text();
      default:
        return e.text();
    }
  }
}

TEST(AdvisedCommands, EveryOneExistsAsWritten) {
  const auto commands = advised_commands(vorn::test::read_file(VORN_BINARY));
  // The collection itself works: advice known to be in the program is found,
  // between backticks and in a block of code.
  for (const char* known : {"vorn device list", "vorn auth login",
                            "vorn config set adb-path <PATH>", "vorn device health-check"}) {
    EXPECT_TRUE(commands.count(known)) << known;
  }
  for (const auto& command : commands) {
    const auto words = words_of(command);
    // A command named by a hole is one the program fills in from its own tree.
    if (words.empty() || words.front() == kHole) continue;
    if (auto text = refusal(words)) ADD_FAILURE() << "`" << command << "` does not parse:\n" << *text;
  }
}

}  // namespace
