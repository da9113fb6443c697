/*
 * Generates completion scripts and checks what they offer. For bash, zsh, fish and elvish a
 * parameterized fixture loads the script into the real shell through ShellSandbox, feeds it partly
 * typed lines and compares the candidates. Separate tests cover colons in bash words, a full zsh
 * session with compinit, and the PowerShell script, which is compared as text. The trees come from
 * the real command line, with or without its hidden commands, or from small samples built here for
 * cases the real one lacks.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/completions.hpp"
#include "cli/tree/root.hpp"
#include "completion_shells.hpp"

using namespace vorn;
using namespace vorn::cli;
using test::TestShell;

namespace {

using Words = std::vector<std::string>;

// What start-up writes for `vorn completions <shell>`.
std::string startup_script(CompletionShell shell) {
  // Hidden commands are removed before the tree is finalized, so the generator does not get to see
  // them; StartupScriptsNameNoHiddenCommand checks the outcome.
  return completion_script(shell, finalize(visible_command_tree(tree::Cli::command_tree())),
                           "vorn");
}

// The same with the hidden commands left in the tree.
std::string whole_tree_script(CompletionShell shell) {
  // The tree goes in without finalize, yet the tests still expect the help command among the
  // offered words.
  return completion_script(shell, tree::Cli::command_tree(), "vorn");
}

// The lists are compared as whole vectors, so the order of the words counts as well as their
// presence.
const Words kTop = {"init", "adb",   "app", "asset", "audio", "capture", "config", "device",
                    "docs", "files", "log", "mcp",   "perf",  "shell",   "help"};
const Words kAdb = {"devices",   "connect", "disconnect", "shell",   "pull",    "push", "install",
                    "uninstall", "reboot",  "logcat",     "forward", "reverse", "root", "getprop",
                    "setprop",   "tcpip",   "usb",        "version", "help"};
const Words kShells = {"bash", "zsh", "fish", "powershell", "elvish"};
// Global options are expected after a command's own, which is why the tests append this list with
// concat.
const Words kGlobalLongs = {"--device",  "--format", "--json", "--markdown-help",
                            "--verbose", "--quiet",  "--help"};

Words concat(Words a, const Words& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kFiles(test::kFilesMarker);

// One typed line and the words it must bring up. A line that ends in a space asks for the next
// word; otherwise the last word is a prefix to complete.
struct Case {
  std::string line;  // after the program name, up to the cursor
  Words expected;
  std::optional<Words> in_bash = std::nullopt;  // readline replaces only what follows "="
};

// A small tree with what the real one does not have yet: option values,
// aliases, path values, hidden options and values, texts full of quotes.
Command sample_tree() {
  // The node at the root holds three options: a global one with listed values, a local one that
  // takes a path, and a hidden one.
  Command root("my-tool");
  // The last member of a value marks it as hidden, so only always and never may be offered. Being
  // global, the option must also appear under the subcommands.
  root.with_arg(Arg::option("color", std::nullopt, "color", "WHEN",
                            "When to colour: \"always\", 'never' \xE2\x80\x94 or `auto` at $TERM")
                    .with_possible_values({{"always", "Colour every line", {}, false},
                                           {"never", "Plain text", {}, false},
                                           {"auto", "Undocumented", {}, true}})
                    .with_global());
  // Not global, so "hidden-sub --" offers --color but not --output.
  root.with_arg(Arg::option("output", 'o', "output", "FILE", "Where to write")
                    .with_parser(ValueParser::path()));
  // Hidden options are not offered, but the script must still know that this one takes a value: in
  // "--secret k " the k is skipped and the commands come next.
  root.with_arg(Arg::option("secret", std::nullopt, "secret", "KEY", "Not shown").with_hidden());
  Command run("run");
  // The newline and the tab would break the one-line, tab-separated form in which candidates and
  // descriptions are printed, and the quotes, backticks, dollar and backslash are special to one
  // shell or another.
  run.with_about("Run it \xE2\x80\x94 \"now\",\n`quickly`\t& for $5 \\ 100%").with_alias("r");
  // The value slow has no help text, which gives an empty description.
  run.with_arg(
      Arg::positional("mode", "MODE", "Mode")
          .with_possible_values({{"fast", "It's \"fast\" \xE2\x80\x94 `really` $HOME", {}, false},
                                 {"slow", std::nullopt, {}, false}}));
  // A path parser is enough to get file names offered, without with_file_completion.
  run.with_arg(Arg::positional("file", "FILE", "Input").with_parser(ValueParser::path()));
  // The hidden third positional checks that its value deep stays out of the answers after "run
  // fast in ".
  run.with_arg(Arg::positional("level", "LEVEL", "Not shown")
                   .with_possible_values({{"deep", std::nullopt, {}, false}})
                   .with_hidden());
  root.with_subcommand(std::move(run));
  // Not offered at the root, but a user who types the name still gets its options completed.
  root.with_subcommand(Command("hidden-sub").with_about("Not shown").with_hidden());
  return root;
}

// TestShell has no PowerShell member, as that script is not run here. The last return is reached
// only by a value outside the enumeration.
CompletionShell generator(TestShell s) {
  switch (s) {
    case TestShell::Bash:
      return CompletionShell::Bash;
    case TestShell::Zsh:
      return CompletionShell::Zsh;
    case TestShell::Fish:
      return CompletionShell::Fish;
    case TestShell::Elvish:
      return CompletionShell::Elvish;
  }
  return CompletionShell::Bash;
}

// GoogleTest builds a new fixture for each test and shell, so every run has its own sandbox
// directory and leaves nothing behind for the next.
class ShellCompletion : public ::testing::TestWithParam<TestShell> {
 protected:
  // Runs all lines in one shell process and returns one candidate list per case, in the same
  // order.
  std::vector<test::Candidates> offered(const std::string& script, std::string_view program,
                                        const std::vector<Case>& cases) {
    std::vector<std::string> lines;
    for (const auto& c : cases) lines.push_back(c.line);
    auto got = sandbox_.complete(GetParam(), script, program, lines);
    EXPECT_EQ(got.size(), cases.size());
    // Keeps got[i] valid for the callers after a mismatch in the count, so that a driver that
    // stopped early ends in failed expectations and not in a read past the end.
    got.resize(cases.size());
    return got;
  }

  void expect_words(const std::string& script, std::string_view program,
                    const std::vector<Case>& cases) {
    auto got = offered(script, program, cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // Only bash looks at in_bash, and a case without it uses the common list. After "--color="
      // bash must return just always and never, since readline keeps the part already typed, while
      // the others return --color=always and --color=never.
      const Words& want =
          GetParam() == TestShell::Bash && cases[i].in_bash ? *cases[i].in_bash : cases[i].expected;
      EXPECT_EQ(test::words_of(got[i]), want) << "'" << program << " " << cases[i].line << "'";
    }
  }

  std::string script_for(const Command& tree) {
    return completion_script(generator(GetParam()), tree, "my-tool");
  }

  test::ShellSandbox sandbox_;
};

// A value the program lists itself ("VALUE<TAB>NOTE" lines, with the
// variables the tree names set for the run) is offered wherever its option
// goes, and a text positional that names a local file completes file names;
// a listing that fails offers nothing.
TEST_P(ShellCompletion, ValuesTheProgramListsAndLocalFiles) {
  // The two strings are the arguments the script runs the program with, and the pair is a variable
  // set for that run.
  Command root("my-tool");
  root.with_arg(Arg::option("device", 'd', "device", "DEVICE", "Target headset")
                    .with_global()
                    .with_completion_from({"list", "them"}, {{"MY_TOOL_QUIET", "1"}}));
  root.with_subcommand(
      Command("push").with_arg(Arg::positional("local", "LOCAL", "Local file").with_file_completion()));
  root.with_subcommand(Command("other").with_arg(
      Arg::option("pick", 'p', "pick", "PICK", "Listed by a failing run")
          .with_completion_from({"fail"}, {})));
  // The program fails unless it gets exactly "list them" and the variable, so a script that drops
  // either offers nothing. Its output mixes a heading and a blank line with two tab-separated
  // rows; only HS1 and HS2, which have a tab after them, count as values.
  sandbox_.install("my-tool",
                   "#!/bin/sh\n"
                   "[ \"$*\" = 'list them' ] && [ \"$MY_TOOL_QUIET\" = 1 ] || exit 1\n"
                   "printf 'List of devices attached\\nHS1\\tdevice\\nHS2\\toffline\\n\\n'\n");
  const std::string files(test::kFilesMarker);
  // The option is declared at the root, so "push -d HS" must reach the same listing from inside a
  // subcommand.
  expect_words(script_for(root), "my-tool",
               {{"-d ", {"HS1", "HS2"}},
                {"--device H", {"HS1", "HS2"}},
                {"push -d HS", {"HS1", "HS2"}},
                {"push ", {files}},
                {"other -p ", {}}});
}

TEST_P(ShellCompletion, StartupTree) {
  // In "adb -d X logcat -n 5 --ta" the script has to step over X and 5 as option values and still
  // arrive at logcat, where --tag is the only match. For "--filter a b --fo" the command's own
  // --follow comes before the global --format.
  expect_words(startup_script(generator(GetParam())), "vorn",
               {
                   {"", kTop},
                   {"a", {"adb", "app", "asset", "audio"}},
                   {"adb ", kAdb},
                   {"adb logcat --", concat({"--lines", "--tag", "--level", "--filter",
                                             "--out-format", "--log-format", "--buffer", "--pid",
                                             "--regex", "--clear", "--follow", "--recent"},
                                            kGlobalLongs)},
                   {"-",
                    {"--device", "-d", "--format", "--json", "--markdown-help", "--verbose", "-v",
                     "--quiet", "-q", "--help", "-h"}},
                   // `init --guided` is hidden
                   {"init --", concat({"--no-prompt", "--claude-code", "--cursor", "--gemini",
                                       "--copilot", "--codex", "--opencode"},
                                      kGlobalLongs)},
                   // option values are skipped, in every spelling
                   {"--device X ad", {"adb"}},
                   {"-d X ad", {"adb"}},
                   {"-dX ad", {"adb"}},
                   {"--device=X ad", {"adb"}},
                   {"-vv --json ad", {"adb"}},
                   {"adb -d X logcat -n 5 --ta", {"--tag"}},
                   // a value comes next, not a command
                   {"--format ", {}},
                   // --filter takes any number of values, up to the next option
                   {"adb logcat --filter a b ", {}},
                   {"adb logcat --filter a b --fo", {"--follow", "--format"}},
                   // every word after the first belongs to the device command
                   {"shell ls -", {}},
                   {"adb shell -- -", {}},
                   // after a word the parser rejects nothing fits
                   {"adb bogus ", {}},
                   // hidden commands are not in the script at all
                   {"completions ", {}},
                   {"xxvscode ", {}},
                   {"adb install ", {kFiles}},
               });
}

// Given the whole tree, hidden commands are still never offered, but one
// typed out completes its own arguments.
TEST_P(ShellCompletion, TreeWithHiddenCommands) {
  // In the start-up script "completions " offers nothing, while here it leads to the shell names.
  // Once bash has filled that positional, no further word fits.
  expect_words(whole_tree_script(generator(GetParam())), "vorn",
               {
                   {"", kTop},
                   {"completions ", kShells},
                   {"completions z", {"zsh"}},
                   {"completions -d X ", kShells},
                   {"completions bash ", {}},
                   {"xxvscode ", {}},  // its subcommands are hidden with it
                   {"xxvscode session-start --s", {"--session-id"}},
               });
}

TEST_P(ShellCompletion, ValuesAliasesAndFiles) {
  // The alias r is not offered at the root, yet "r " gives the values of run. After "run fast "
  // the first positional is taken, so the second one's file names come up. "--color always r"
  // completes to run only, because always is used up as the option's value.
  expect_words(script_for(sample_tree()), "my-tool",
               {
                   {"", {"run", "help"}},
                   {"--", {"--color", "--output", "--help"}},
                   {"--color ", {"always", "never"}},
                   {"--color=", {"--color=always", "--color=never"}, Words{"always", "never"}},
                   {"--color=n", {"--color=never"}, Words{"never"}},
                   {"--color always r", {"run"}},
                   {"--secret k ", {"run", "help"}},
                   {"r ", {"fast", "slow"}},
                   {"run --color ", {"always", "never"}},
                   {"run fast ", {kFiles}},
                   {"run fast in ", {}},  // a hidden positional offers nothing
                   {"-o ", {kFiles}},
                   {"hidden-sub --", {"--color", "--help"}},
               });
}

// The last argument names each instance after its shell, so a failure reads as bash or fish
// instead of an index. GoogleTest requires these names to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Shells, ShellCompletion,
                         ::testing::Values(TestShell::Bash, TestShell::Zsh, TestShell::Fish,
                                           TestShell::Elvish),
                         [](const auto& info) { return test::shell_name(info.param); });

// The shells that show descriptions next to the candidates.
class ShellDescriptions : public ShellCompletion {};

// Descriptions must arrive as written, without the shell expanding $HOME or running the backticks.
TEST_P(ShellDescriptions, KeepQuotesBackticksAndDollarsOnOneLine) {
  // The expected lists stay empty because offered uses only the typed lines; the comparison with
  // descriptions follows below.
  auto got = offered(script_for(sample_tree()), "my-tool", {{"", {}}, {"r ", {}}, {"--c", {}}});
  auto shown = [](const test::Candidates& c) {
    Words out;
    for (const auto& x : c) out.push_back(x.word + " | " + x.description);
    return out;
  };
  // The newline and the tab of the source text have each become a single space.
  EXPECT_EQ(shown(got[0]),
            (Words{"run | Run it \xE2\x80\x94 \"now\", `quickly` & for $5 \\ 100%",
                   "help | Print this message or the help of the given subcommand(s)"}));
  // A value without help keeps its row, with nothing after the separator.
  EXPECT_EQ(shown(got[1]), (Words{"fast | It's \"fast\" \xE2\x80\x94 `really` $HOME", "slow | "}));
  EXPECT_EQ(
      shown(got[2]),
      (Words{"--color | When to colour: \"always\", 'never' \xE2\x80\x94 or `auto` at $TERM"}));
}

// Bash is left out because its driver prints the words alone.
INSTANTIATE_TEST_SUITE_P(Shells, ShellDescriptions,
                         ::testing::Values(TestShell::Zsh, TestShell::Fish, TestShell::Elvish),
                         [](const auto& info) { return test::shell_name(info.param); });

// bash hands the line over split at ":" and "=" as well; a device serial
// such as 10.0.0.5:5555 is still one option value.
TEST(BashCompletion, ColonsInOptionValues) {
  test::ShellSandbox sandbox;
  auto got = sandbox.complete(TestShell::Bash, whole_tree_script(CompletionShell::Bash), "vorn",
                              {"completions -d 10.0.0.5:5555 ", "--device=10.0.0.5:5555 ad"});
  // Both answers are indexed below, so a wrong count must end the test here.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(test::words_of(got[0]), kShells);
  EXPECT_EQ(test::words_of(got[1]), Words{"adb"});
}

// zsh's completion system itself, behind the compadd wrapper: compinit
// autoloads the script from fpath as `_vorn`, and TAB is pressed in an
// interactive zsh on a pseudo-terminal (zsh's own zpty module). A key bound
// to print the edited line marks the end of each answer.
TEST(ZshCompletion, CompletesThroughCompinit) {
  test::ShellSandbox sandbox;
  // A directory of its own for the script, which the start-up file below puts at the front of
  // fpath.
  auto functions = sandbox.root() / "functions";
  std::filesystem::create_directories(functions);
  std::ofstream(functions / "_vorn") << startup_script(CompletionShell::Zsh);
  // The sandbox sets ZDOTDIR to its home folder, so the interactive shell reads this file. PS1 is
  // '%% ' because zsh prints %% as one percent sign, and the driver waits for that prompt before
  // it types. The -D option keeps compinit from writing a dump file.
  std::ofstream(sandbox.root() / "home" / ".zshrc")
      << "fpath=(" << functions.string() << R"( $fpath)
autoload -Uz compinit && compinit -u -D
PS1='%% '
show-line() { print -r -- $'\n'"LINE<$BUFFER>" }
zle -N show-line
bindkey '^T' show-line
bindkey '^U' kill-whole-line
)";
  // Each line is typed without a newline, so it is not executed. Tab asks for completion, \x14 is
  // Ctrl-T, which runs show-line, and \x15 is Ctrl-U, which empties the buffer for the next line.
  // The driver reads up to the LINE<...> text before it goes on, so the answers cannot mix.
  const char* driver = R"(
zmodload zsh/zpty || exit 1
zpty -b vz zsh -d -i || exit 1
zpty -r -m vz out '*% ' || exit 1
for line in "$@"; do
  zpty -w -n vz "$line"$'\t\x14\x15'
  zpty -r -m vz out '*LINE<*>' || exit 1
  print -r -- "${out//$'\r'/}"
  print -r -- '<<end>>'
done
zpty -d vz
)";
  // The second "zsh" becomes $0 of the driver, and the four lines after it are its "$@".
  std::vector<std::string> argv = {"zsh",
                                   "-f",
                                   "-c",
                                   driver,
                                   "zsh",
                                   "vorn adb lo",
                                   "vorn --device X ad",
                                   "vorn adb logcat --f",
                                   "vorn completions "};
  auto r = sandbox.run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  std::vector<std::string> lines, screens;
  std::string screen;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    // Removes the terminal's escape sequences, such as colours and cursor moves, which would
    // otherwise break up the text searched for below.
    l = std::regex_replace(l, std::regex("\x1b(\\[[0-9;?]*[A-Za-z]|[=>])"), "");
    if (l == "<<end>>") {
      screens.push_back(screen);
      screen.clear();
    } else if (l.starts_with("LINE<") && l.ends_with(">")) {
      // Cuts off the five characters of "LINE<" and the closing ">": a 16-character "LINE<vorn adb
      // l>" gives the ten characters "vorn adb l".
      lines.push_back(l.substr(5, l.size() - 6));
    } else {
      screen += l + "\n";
    }
  }
  // A single match is inserted with a space after it. "--f" stays as typed, since --filter,
  // --follow and --format have no longer prefix in common, and "completions " gains nothing
  // because the start-up script leaves that command out.
  EXPECT_EQ(lines, (Words{"vorn adb logcat ", "vorn --device X adb ", "vorn adb logcat --f",
                          "vorn completions "}));
  // Guards the index 2 used below, which is the screen of the "--f" line.
  ASSERT_EQ(screens.size(), 4u);
  // Ambiguous: the list shows the candidates with their descriptions.
  EXPECT_NE(screens[2].find("\n--follow         -- Follow log output continuously (stream mode)\n"),
            std::string::npos)
      << screens[2];
  EXPECT_NE(screens[2].find("\n--format         -- Output format (table, json, plain)"),
            std::string::npos)
      << screens[2];
}

// PowerShell cannot be installed here: its script is checked as text. Its
// candidate tables for a small tree, compared whole.
TEST(PowerShellCompletion, CandidateTables) {
  std::string script = completion_script(CompletionShell::PowerShell, sample_tree(), "my-tool");
  // Two comments of the generated script serve as bounds: the text between them is the full set of
  // tables, and the code after them is not compared.
  auto start = script.find("    $children = @(");
  auto end = script.find("    # Row of $table");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(script.substr(0, start),
            "# PowerShell completion for my-tool, generated from its command tree.\n"
            "Register-ArgumentCompleter -Native -CommandName 'my-tool' -ScriptBlock {\n"
            "    param($wordToComplete, $commandAst, $cursorPosition)\n"
            "\n"
            "    # Subcommand words by 'command word', and the command each leads to.\n");
  // Commands are numbered 0 for the root, 1 for run, 2 for hidden-sub and 3 for help, and the
  // alias r leads to 1 as well. What is hidden is still in the tables that follow the typed line,
  // so hidden-sub appears in $children and --secret in $options, but neither appears in the tables
  // of offers. Value set 0 belongs to --color and set 1 to mode; the hidden level has an empty
  // kind instead of a set.
  EXPECT_EQ(script.substr(start, end - start), R"(    $children = @(
        '0 run', '1'
        '0 r', '1'
        '0 hidden-sub', '2'
        '0 help', '3'
    )

    # Options that take values by 'command spelling': min, max, hyphen values, kind ('' nothing, 'f' files, else a value set). Flags are not listed.
    $options = @(
        '0 --color', 1, 1, 0, '0'
        '0 --output', 1, 1, 0, 'f'
        '0 -o', 1, 1, 0, 'f'
        '0 --secret', 1, 1, 0, ''
        '1 --color', 1, 1, 0, '0'
        '2 --color', 1, 1, 0, '0'
        '3 --color', 1, 1, 0, '0'
    )

    # Positionals by 'command index': min, max, trailing, kind.
    $positionals = @(
        '1 0', 1, 1, 0, '1'
        '1 1', 1, 1, 0, 'f'
        '1 2', 1, 1, 0, ''
        '3 0', 0, 4294967295, 0, ''
    )

    # The subcommands a command offers: command, word, description.
    $subcommands = @(
        '0', 'run', ('Run it ' + [char]0x2014 + ' "now", `quickly` & for $5 \ 100%')
        '0', 'help', 'Print this message or the help of the given subcommand(s)'
    )

    # The options a command offers: command, word, description.
    $optionOffers = @(
        '0', '--color', ('When to colour: "always", ''never'' ' + [char]0x2014 + ' or `auto` at $TERM')
        '0', '--output', 'Where to write'
        '0', '-o', 'Where to write'
        '0', '--help', 'Print help'
        '0', '-h', 'Print help'
        '1', '--color', ('When to colour: "always", ''never'' ' + [char]0x2014 + ' or `auto` at $TERM')
        '1', '--help', 'Print help'
        '1', '-h', 'Print help'
        '2', '--color', ('When to colour: "always", ''never'' ' + [char]0x2014 + ' or `auto` at $TERM')
        '2', '--help', 'Print help'
        '2', '-h', 'Print help'
        '3', '--color', ('When to colour: "always", ''never'' ' + [char]0x2014 + ' or `auto` at $TERM')
    )

    # The possible values of each value set: set, word, description.
    $valueSets = @(
        '0', 'always', 'Colour every line'
        '0', 'never', 'Plain text'
        '1', 'fast', ('It''s "fast" ' + [char]0x2014 + ' `really` $HOME')
        '1', 'slow', ''
    )

    # What the program is run with to list values: listing, words, variables.
    $listings = @()

)");
  // A listing's row: its program and words, and its variables as NAME=VALUE.
  Command listed("my-tool");
  // The kind 'l0' of the option points to row 0 of $listings, where the program's own name comes
  // before the words to run it with.
  listed.with_arg(Arg::option("device", 'd', "device", "DEVICE", "Target")
                      .with_completion_from({"adb", "devices"}, {{"QUIET", "1"}}));
  script = completion_script(CompletionShell::PowerShell, listed, "my-tool");
  EXPECT_NE(script.find("        '0 --device', 1, 1, 0, 'l0'\n"), std::string::npos) << script;
  EXPECT_NE(script.find("    $listings = @(\n        '0', @('my-tool', 'adb', 'devices'), @('QUIET=1')\n"
                        "    )\n"),
            std::string::npos)
      << script;
}

// Only ASCII reaches the PowerShell script; every other character, the
// typographic quotes that would end a single-quoted string included, is
// added as a [char] value.
TEST(PowerShellCompletion, TextsOutsideAscii) {
  Command root("t");
  // The two quotes are U+2018 and U+2019. The rocket, U+1F680, does not fit in one 16-bit [char],
  // so it is written through ConvertFromUtf32 instead.
  root.with_subcommand(Command("a").with_about("\xE2\x80\x98q\xE2\x80\x99 \xF0\x9F\x9A\x80"));
  // The dash is the first character, so this covers a text with no ASCII before the escape.
  root.with_subcommand(Command("b").with_about("\xE2\x80\x94lead"));
  std::string script = completion_script(CompletionShell::PowerShell, root, "t");
  EXPECT_NE(script.find("'0', 'a', ('' + [char]0x2018 + 'q' + [char]0x2019 + ' ' + "
                        "[char]::ConvertFromUtf32(0x1F680))\n"),
            std::string::npos);
  EXPECT_NE(script.find("'0', 'b', ('' + [char]0x2014 + 'lead')\n"), std::string::npos);
  // The cast matters where char is signed: a byte such as 0xE2 would be negative there and pass
  // the comparison.
  for (char c : script) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

// The scripts start-up writes do not even name a hidden command.
TEST(CompletionScripts, StartupScriptsNameNoHiddenCommand) {
  const Words hidden = {"self-update", "auth", "telemetry", "xxqeltz", "xxvscode", "completions"};
  // Goes through the members of the enumeration, so PowerShell is included and a shell added there
  // is covered without a change here.
  for (CompletionShell shell : ValueEnum<CompletionShell>::members()) {
    std::string script = startup_script(shell);
    // Help texts of `mcp server` options that use two of the words as words.
    for (std::string_view text : {"Disable telemetry", "(self-update builds only)"}) {
      // The search resumes at the same position, because the erase has moved the following text
      // there.
      for (auto pos = script.find(text); pos != std::string::npos; pos = script.find(text, pos)) {
        script.erase(pos, text.size());
      }
    }
    for (const auto& name : hidden) {
      for (auto pos = script.find(name); pos != std::string::npos;
           pos = script.find(name, pos + 1)) {
        // The hyphen counts as part of a word, so auth inside a longer option such as --auth-file
        // would not be reported, nor would it be inside author.
        auto word_char = [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
        };
        // The start and the end of the script count as word boundaries; testing for them first
        // also keeps both index reads inside the string.
        bool whole = (pos == 0 || !word_char(script[pos - 1])) &&
                     (pos + name.size() == script.size() || !word_char(script[pos + name.size()]));
        EXPECT_FALSE(whole) << name << " in the "
                            << ValueEnum<CompletionShell>::possible_value(shell).name << " script";
      }
    }
  }
}

}  // namespace
