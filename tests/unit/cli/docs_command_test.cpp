/*
 * Runs docs command lines through the real parser and checks the DocsCommand values that come
 * back, with their defaults, as well as the lines that must be refused. A helper adds the leading
 * "docs" word and unwraps the parsed command for the value tests, while the error test passes full
 * argument lists. The last check calls the reader directly, without the parser.
 */
#include "cli/tree/docs_command.hpp"

#include <gtest/gtest.h>

#include "cli_test_support.hpp"

namespace vorn::cli::tree {
namespace {

using test::run_cli;

// Failures here are recorded without stopping the test: a line that does not parse, or parses to
// another command, gives a default DocsCommand, so no null pointer is dereferenced.
DocsCommand parsed(std::vector<std::string> args) {
  args.insert(args.begin(), "docs");
  auto out = run_cli(args);
  EXPECT_EQ(out.exit_code, 0) << out.text;
  if (!out.cli || !out.cli->command) return {};
  auto* docs = std::get_if<DocsArgs>(&out.cli->command->value);
  EXPECT_NE(docs, nullptr);
  return docs ? docs->command : DocsCommand{};
}

TEST(DocsCommandLine, ValuesAndDefaults) {
  auto search = std::get<DocsCommand::Search>(parsed({"search", "anchors"}).value);
  EXPECT_EQ(search.query, "anchors");
  EXPECT_EQ(search.category, "ALL");
  // The short option, the long option and the equals form must all read alike.
  for (auto form : std::vector<std::vector<std::string>>{{"search", "q", "-c", "UNITY"},
                                                         {"search", "q", "--category", "UNITY"},
                                                         {"search", "q", "--category=UNITY"}}) {
    EXPECT_EQ(std::get<DocsCommand::Search>(parsed(form).value).category, "UNITY");
  }
  // The category is kept as typed, with its case unchanged.
  EXPECT_EQ(std::get<DocsCommand::Search>(parsed({"search", "q", "-c", "lumic"}).value).category,
            "lumic");

  auto api = std::get<DocsCommand::ApiSearch>(parsed({"api-search", "anchors"}).value);
  EXPECT_EQ(api.platform, "unity");
  EXPECT_EQ(api.max_results, 20u);
  // Zero is accepted as given and does not fall back to the default of 20.
  EXPECT_EQ(
      std::get<DocsCommand::ApiSearch>(parsed({"api-search", "a", "-n", "0"}).value).max_results,
      0u);
  EXPECT_EQ(
      std::get<DocsCommand::ApiSearch>(parsed({"api-search", "a", "-n", "+5"}).value).max_results,
      5u);

  auto details = std::get<DocsCommand::ApiDetails>(
      parsed({"api-details", "XQRInput", "-p", "unreal_ue5"}).value);
  EXPECT_EQ(details.name, "XQRInput");
  EXPECT_EQ(details.platform, "unreal_ue5");
  EXPECT_EQ(std::get<DocsCommand::Fetch>(parsed({"fetch", "a/b.md"}).value).url, "a/b.md");
  EXPECT_TRUE(std::holds_alternative<DocsCommand::ApiStats>(parsed({"api-stats", "--json"}).value));
}

TEST(DocsCommandLine, UsageErrors) {
  // Among these, the unquoted words hand tracking fail because the query takes a single argument,
  // 18446744073709551616 is 2^64 and one too large for 64 bits, and a repeated -c is refused
  // instead of the last one winning.
  const std::vector<std::vector<std::string>> cases = {
      {"docs"},
      {"docs", "search"},
      {"docs", "search", "hand", "tracking"},
      {"docs", "api-search", "a", "-n", "-1"},
      {"docs", "api-search", "a", "-n", "ten"},
      {"docs", "api-search", "a", "-n", "18446744073709551616"},
      {"docs", "api-stats", "extra"},
      {"docs", "fetch"},
      {"docs", "nope"},
      {"docs", "search", "q", "-c", "A", "-c", "B"},
  };
  for (const auto& args : cases) {
    auto out = run_cli(args);
    EXPECT_EQ(out.exit_code, 2) << args.back();
    EXPECT_TRUE(out.on_stderr) << args.back();
  }
  // The message has to name the missing argument.
  EXPECT_NE(run_cli({"docs", "search"}).text.find("<QUERY>"), std::string::npos);
  test::expect_subcommand_errors([](ArgMatches& m) { return DocsArgs::from_matches(m); });
}

}  // namespace
}  // namespace vorn::cli::tree
