/*
 * Runs the built vorn program as a child process and compares its exit code, standard output and
 * standard error with what a caller should see. The tests share no state: each one starts its own
 * runs, varying the arguments, the environment, or whether standard error is a terminal. The last
 * test goes one step further and hands the completion scripts vorn prints to real shells.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "run_vorn.hpp"
#include "util/text.hpp"

using vorn::test::run_vorn;

namespace {

// Newlines are dropped and a final one adds no empty line, so "a\n\nb\n" gives "a", "" and "b".
// Empty text gives an empty vector, so callers assert on the size before they rely on the lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CliE2E, NoCommandPrintsBannerHelpAndNotice) {
  auto r = run_vorn({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  auto lines = lines_of(r.out);
  ASSERT_GT(lines.size(), 20u);
  EXPECT_TRUE(lines.front().starts_with("  ┌─")) << lines.front();
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "escape sequences on a pipe";
  // Box-drawing characters such as ┌ take three bytes each in UTF-8, so a byte count would
  // overstate the width of the banner's lines.
  for (const auto& line : lines) EXPECT_LE(vorn::utf8_length(line), 80u) << line;
  EXPECT_NE(r.out.find("\nUsage: vorn [OPTIONS] [COMMAND]\n"), std::string::npos);
  // Matching the end, last newline included, also proves that nothing is printed after the notice.
  EXPECT_TRUE(r.out.ends_with(
      "\n\nVexa collects essential data, and uses this data across Vexa Products, to ensure\n"
      "that Vexa Pelinor SDKs and developer tools work properly and to help maintain\n"
      "safety, security and integrity. Run `vorn telemetry about` to learn more.\n"))
      << r.out;
}

// An empty out_has or err_has is itself a check: that stream must then be empty. Other values need
// only occur somewhere in the stream. The "adb" row thus demands exit code 2, nothing on standard
// output, and the usage text on standard error.
TEST(CliE2E, ExitCodesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_has;
    std::string err_has;
  };
  // Rows that look alike pin different rules: -V works at the top level while --version after a
  // subcommand is refused, a bad --format value is reported even beside --json, and shell names
  // are case-sensitive.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: vorn [OPTIONS] [COMMAND]", ""},
      {{"-V"}, 0, "vorn 1.2.1.2.140\n", ""},
      {{"device", "--version"}, 2, "", "unexpected argument '--version' found"},
      {{"adb"}, 2, "", "Usage: vorn adb [OPTIONS] <COMMAND>"},
      {{"-v", "-q", "device"}, 2, "", "cannot be used with"},
      {{"--format", "xml", "device"}, 2, "", "Unknown output format: xml"},
      {{"--json", "--format", "xml", "device"}, 2, "", "Unknown output format: xml"},
      {{"completions", "Bash"}, 2, "",
       "[possible values: bash, zsh, fish, powershell, elvish]"},
      {{"self-update"}, 0,
       "This build of vorn does not support self-update.\nPlease use your package manager to "
       "update:\n\n- npm: npm update -g @vexa-vyrel/vorn\n",
       ""},
      {{"generate-binding"}, 2, "", "Usage: vorn generate-binding [OPTIONS] <COMMAND>"},
  };
  for (const auto& c : cases) {
    auto r = run_vorn(c.args);
    std::string name = c.args.front();
    EXPECT_EQ(r.exit_code, c.exit_code) << name << "\n" << r.err;
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "") << name;
    } else {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << name << "\n" << r.out;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "") << name;
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << name << "\n" << r.err;
    }
  }
}

// The words after the flag neither run nor narrow the output: the document still starts at the
// top-level heading, with adb as one section of it.
TEST(CliE2E, MarkdownHelpWinsOverTheCommand) {
  auto r = run_vorn({"--markdown-help", "adb", "devices"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("# vorn\n\nPelinor Debug Bridge - CLI for Vexa Vyrel device "
                                "development\n\n**Usage:**\n\n```\nvorn [OPTIONS] [COMMAND]\n```"))
      << r.out.substr(0, 200);
  EXPECT_TRUE(r.out.ends_with("\n\n\n"));
  EXPECT_NE(r.out.find("## adb\n"), std::string::npos);
}

TEST(CliE2E, FailingCommandPrintsTheErrorChainAndExitsOne) {
  auto r = run_vorn({"log"});
  // A command that was parsed but then failed exits with 1, which scripts can tell from the 2 of
  // the usage errors in the table above.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

TEST(CliE2E, LoggingFollowsVerbosityAndFilterDirectives) {
  // Levels are padded on the left to five characters, so " INFO" follows the timestamp after two
  // spaces and "DEBUG" after one.
  const std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) .+$)");
  // Two -q flags silence the log even though the variable asks for trace.
  auto quiet = run_vorn({"-q", "-q", "self-update"}, {{"SPDLOG_LEVEL", "trace"}});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(run_vorn({"self-update"}).err, "");

  auto loud = run_vorn({"-vvvv", "self-update"}, {{"NO_COLOR", "1"}});
  auto lines = lines_of(loud.err);
  // With no lines the loop below would check nothing and pass.
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_NE(loud.err.find(" TRACE cli:self-update finished in "), std::string::npos) << loud.err;

  // A module directive stays in force under the -v/-q default.
  auto module = run_vorn({"self-update"}, {{"SPDLOG_LEVEL", "dispatch=trace"}, {"NO_COLOR", "1"}});
  // The directive names "dispatch" while the line it lets through reads "cli:self-update", so
  // directives don't match on that printed label.
  EXPECT_NE(module.err.find(" TRACE cli:self-update finished"), std::string::npos) << module.err;
  // A bare level in the variable is replaced by the -v/-q default.
  EXPECT_EQ(run_vorn({"self-update"}, {{"SPDLOG_LEVEL", "trace"}}).err, "");

  // Colour on a terminal alone, and there not with NO_COLOR.
  EXPECT_EQ(run_vorn({"-vv", "self-update"}).err.find('\x1b'), std::string::npos);
  // Just standard error is put on the terminal, since that is where the log goes.
  auto coloured = vorn::test::run_vorn_on_terminal({"-vv", "self-update"}, {}, STDERR_FILENO);
  EXPECT_NE(coloured.err.find("\x1b[2m"), std::string::npos) << coloured.err;
  auto plain =
      vorn::test::run_vorn_on_terminal({"-vv", "self-update"}, {{"NO_COLOR", "1"}}, STDERR_FILENO);
  // Finding a DEBUG line first shows that something was logged, so the missing escape below can't
  // come from empty output.
  EXPECT_NE(plain.err.find(" DEBUG "), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find('\x1b'), std::string::npos) << plain.err;
}

}  // namespace

#include "unit/cli/completion_shells.hpp"

namespace {

TEST(CliE2E, CompletionScriptsLoadAndCompleteInRealShells) {
  vorn::test::ShellSandbox sandbox;
  for (auto [shell, name] : {std::pair{vorn::test::TestShell::Bash, "bash"},
                             std::pair{vorn::test::TestShell::Zsh, "zsh"},
                             std::pair{vorn::test::TestShell::Fish, "fish"}}) {
    auto r = run_vorn({"completions", name});
    ASSERT_EQ(r.exit_code, 0) << name << r.err;
    // Each answer stands at the index of its typed line. The trailing space in "adb " asks for the
    // words that may follow adb, not for completions of "adb" itself.
    auto offered = sandbox.complete(shell, r.out, "vorn", {"", "adb "});
    ASSERT_EQ(offered.size(), 2u) << name;
    const auto top = vorn::test::words_of(offered[0]);
    const auto adb = vorn::test::words_of(offered[1]);
    for (const char* visible : {"init", "adb", "device", "shell"}) {
      EXPECT_NE(std::find(top.begin(), top.end(), visible), top.end()) << name << " " << visible;
    }
    // Hidden commands can still be typed, as this file does with self-update and completions; they
    // just must not be offered.
    for (const char* hidden : {"self-update", "auth", "telemetry", "xxqeltz", "xxvscode",
                               "completions", "generate-binding"}) {
      EXPECT_EQ(std::find(top.begin(), top.end(), hidden), top.end()) << name << " " << hidden;
    }
    EXPECT_NE(std::find(adb.begin(), adb.end(), "logcat"), adb.end()) << name;
  }
  // These two scripts are only generated, not loaded into a shell.
  for (const char* name : {"powershell", "elvish"}) {
    auto r = run_vorn({"completions", name});
    EXPECT_EQ(r.exit_code, 0) << name;
    EXPECT_FALSE(r.out.empty()) << name;
  }
}

}  // namespace
