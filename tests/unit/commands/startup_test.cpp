#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/parser.hpp"
#include "commands/startup.hpp"
#include "util/text.hpp"

using namespace vorn;

TEST(DataCollectionNotice, WrapsWithinEightyColumns) {
  auto notice = commands::data_collection_notice("vorn");
  for (const auto& line : notice) EXPECT_LE(utf8_length(line), 80u) << line;
  EXPECT_EQ(notice.back(),
            "safety, security and integrity. Run `vorn telemetry about` to learn more.");
  std::string joined;
  for (const auto& l : notice) joined += (joined.empty() ? "" : " ") + l;
  EXPECT_NE(joined.find("Run `vorn telemetry about`"), std::string::npos);
}

namespace {

// Everything a parse read, or the usage error it gave, as one text.
std::string outcome_text(const cli::ArgMatches& m) {
  std::string text;
  for (const auto& id : m.ids()) {
    const cli::MatchedArg* arg = m.get(id);
    text += fmt::format("{}={} ({}, {}) ", id, fmt::join(arg->values, "|"),
                        static_cast<int>(arg->source), arg->occurrences);
  }
  if (const std::string* name = m.subcommand_name()) {
    text += fmt::format("{} {{ {}}}", *name, outcome_text(*m.subcommand_matches()));
  }
  return text;
}

template <typename Parse>
std::string outcome_of(Parse parse) {
  try {
    return outcome_text(parse());
  } catch (const cli::ParseError& e) {
    return fmt::format("error {} {}", static_cast<int>(e.kind()), e.text());
  }
}

}  // namespace

// The command line is first parsed with only the command its words name built
// whole; whatever the words, the result is the whole tree's: the same matches
// (defaults of the chosen command included), the same help and usage errors.
TEST(CommandLine, ReadsAsTheWholeTreeReadsIt) {
  const std::vector<std::vector<std::string>> cases = {
      {"vorn", "device", "list"},
      {"vorn", "-d", "HS1", "--json", "adb", "shell", "echo", "hi"},
      {"vorn", "log", "-n", "5"},
      {"vorn", "shell", "ls", "device"},
      // A command's name as the value of an option: another command runs.
      {"vorn", "-d", "adb", "log"},
      {"vorn", "--device", "device", "device", "list"},
      {"vorn", "-d", "shell", "self-update"},
      // Help, errors and suggestions.
      {"vorn"},
      {"vorn", "--help"},
      {"vorn", "-V"},
      {"vorn", "device", "--help"},
      {"vorn", "device", "lst"},
      {"vorn", "devic", "list"},
      {"vorn", "help", "device"},
      {"vorn", "log", "-n", "ten"},
      {"vorn", "--format", "xml", "device", "list"},
      {"vorn", "generate-binding", "--help"},
      // A family built with one subcommand made whole.
      {"vorn", "mcp", "server", "--log-output", "none"},
      {"vorn", "mcp", "install", "cursor", "--dry-run"},
      {"vorn", "mcp", "-q", "server"},
      {"vorn", "mcp", "server", "--help"},
      {"vorn", "mcp", "instal", "cursor"},
      {"vorn", "mcp"},
      {"vorn", "adb", "pull", "/sdcard/a", "b"},
      {"vorn", "adb", "logcat", "-n", "5", "--follow"},
      {"vorn", "adb", "-v", "devices", "-l"},
      {"vorn", "adb", "pull"},
      {"vorn", "adb", "pul", "/sdcard/a"},
      {"vorn", "adb", "install", "--help"},
      // The version, wherever the root can meet it and where it cannot.
      {"vorn", "--version"},
      {"vorn", "-q", "--format", "json", "-V"},
      {"vorn", "--version", "device", "list"},
      {"vorn", "-d", "device", "--version"},
      {"vorn", "adb", "--version"},
      {"vorn", "generate-binding", "--version"},
      {"vorn", "devic", "--version"},
      {"vorn", "--format", "xml", "--version"},
  };
  for (const auto& words : cases) {
    EXPECT_EQ(outcome_of([&] { return commands::parse_command_line(words); }),
              outcome_of([&] { return cli::parse(commands::program_command_tree(), words); }))
        << fmt::format("{}", fmt::join(words, " "));
  }
}
