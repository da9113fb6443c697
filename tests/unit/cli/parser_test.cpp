/*
 * Tests the command line from words to typed values. run_cli turns a list of words into an
 * Outcome, which holds an exit code, a text, the stream it belongs to and, when parsing succeeds,
 * the parsed Cli with its command. The first tests look at refusals, help and version through the
 * text and exit code; the later ones unpack the command and compare its fields. The last tests go
 * around the parser and hand the command readers matches built by hand. VORN_DEVICE is shared by
 * the whole process, so the test that sets it also clears it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/parser.hpp"
#include "cli/tree/root.hpp"
#include "cli_test_support.hpp"

using namespace vorn;
using vorn::test::run_cli;

namespace {

// Gives the parsed command as type T; std::get throws if another command was parsed, which fails
// the test. The result refers into the Outcome. When that is a temporary, as in
// payload<T>(run_cli(...)), it lives until the end of the full expression, so callers read a field
// at once or copy the struct into an `auto` variable.
template <typename T>
const T& payload(const test::Outcome& o) {
  EXPECT_TRUE(o.cli && o.cli->command) << o.text;
  return std::get<T>(o.cli->command->value);
}

// The adb family is a variant inside the command variant, so this unpacks twice. The lifetime rule
// of payload holds here too.
template <typename T>
const T& adb(const test::Outcome& o) {
  return std::get<T>(payload<cli::tree::AdbCommand>(o).value);
}

// Argument vectors the parser must refuse with a usage error (exit 2,
// stderr), each with a piece of the message the user must see.
TEST(Parser, UsageErrors) {
  // `args` are the words after the program's name. `expected` is searched for anywhere in the
  // message, so it may be just the part that matters, such as "<REMOTE>".
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Some rows depend on how words are split. In "-n -5" the second word looks like an option, so
  // no value was supplied, while "--lines=-5" gets as far as the number check. In "adb install -d
  // app.apk" the global -d takes app.apk as the device, which leaves <PATH> missing. In "adb
  // logcat -v brief" the -v is the verbose flag and takes no value, so "brief" is left over.
  // 4294967296 and 65536 are each one above the largest 32-bit and 16-bit value.
  const Case cases[] = {
      {{"device", "--version"}, "unexpected argument '--version' found"},
      {{"-v", "-q", "device"}, "the argument '--quiet' cannot be used with '--verbose'"},
      {{"-q", "log", "-v"}, "the argument '--quiet' cannot be used with '--verbose'"},
      {{"--format", "xml", "log"}, "invalid value 'xml' for '--format <FORMAT>': "
                                   "Unknown output format: xml"},
      {{"--json", "--format", "xml", "log"}, "Unknown output format: xml"},
      {{"log", "-n", "-5"}, "a value is required for '--lines <LINES>' but none was supplied"},
      {{"log", "--lines=-5"}, "invalid value '-5' for '--lines <LINES>'"},
      {{"log", "-n", "4294967296"}, "4294967296 is not in 0..=4294967295"},
      {{"log", "-n", "ten"}, "invalid value 'ten' for '--lines <LINES>': invalid digit"},
      {{"log", "-n", "0x10"}, "invalid digit found in string"},
      {{"log", "-n", "99999999999999999999999"}, "is not in 0..=4294967295"},
      {{"log", "-n", "1", "-n", "2"}, "the argument '--lines <LINES>' cannot be used multiple times"},
      {{"log", "--clear=yes"}, "unexpected value 'yes' for '--clear' found"},
      {{"log", "-c", "-c"}, "the argument '--clear' cannot be used multiple times"},
      {{"shell", "-x"}, "unexpected argument '-x' found"},
      {{"completions"}, "the following required arguments were not provided:\n  <SHELL>"},
      {{"completions", "Bash"}, "invalid value 'Bash' for '<SHELL>'\n"
                                "  [possible values: bash, zsh, fish, powershell, elvish]"},
      {{"completions", ""}, "[possible values: bash, zsh, fish, powershell, elvish]"},
      {{"adb", "tcpip", "65536"}, "65536 is not in 0..=65535"},
      {{"adb", "tcpip", "0x10"}, "invalid digit found in string"},
      {{"adb", "connect"}, "the following required arguments were not provided:\n  <ADDRESS>"},
      {{"adb", "push", "a.txt"}, "<REMOTE>"},
      {{"adb", "setprop", "debug.x"}, "<VALUE>"},
      {{"adb", "getprop"}, "<PROPERTY>"},
      {{"adb", "install", "-d", "app.apk"}, "<PATH>"},
      {{"adb", "install", "-t", "app.apk"}, "unexpected argument '-t' found"},
      {{"adb", "install", ""}, "a value is required for '<PATH>' but none was supplied"},
      {{"adb", "logcat", "-c"}, "unexpected argument '-c' found"},
      {{"adb", "logcat", "-n", "-1"}, "a value is required for '--lines <LINES>'"},
      {{"adb", "logcat", "--pid", "abc"}, "invalid value 'abc' for '--pid <PID>'"},
      {{"adb", "logcat", "-v", "brief"}, "unexpected argument 'brief' found"},
      {{"adb", "frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {{"adb", "shell", "-x"}, "unexpected argument '-x' found"},
      {{"audio", "set"}, "the following required arguments were not provided:\n  <LEVEL>"},
      {{"audio", "set", "-1"}, "unexpected argument '-1' found"},
      {{"audio", "set", "4294967296"}, "4294967296 is not in 0..=4294967295"},
      {{"audio", "set", "loud"}, "invalid value 'loud' for '<LEVEL>'"},
      {{"audio", "status", "1"}, "unexpected argument '1' found"},
      {{"devcie"}, "tip: a similar subcommand exists: 'device'"},
      {{"--formta", "json"}, "tip: a similar argument exists: '--format'"},
      {{"--device"}, "a value is required for '--device <DEVICE>' but none was supplied"},
      // adb's way of choosing the headset.
      {{"-s", "HS1", "shell", "ls"},
       "error: unexpected argument '-s' found\n\n"
       "  tip: to choose the headset, use '-d SERIAL' (adb's -s)\n"},
      {{"-sHS1", "app", "list"}, "\n  tip: to choose the headset, use '-d SERIAL' (adb's -s)\n"},
      {{"shell", "-s", "HS1", "ls"},
       "\n  tip: to choose the headset, use '-d SERIAL' (adb's -s); to pass '-s' as a value, use "
       "'-- -s'\n"},
  };
  for (const auto& c : cases) {
    auto o = run_cli(c.args);
    // The words joined again, so that a failure in this long table names its row.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(o.exit_code, 2) << joined;
    EXPECT_TRUE(o.on_stderr) << joined;
    EXPECT_NE(o.text.find(c.expected), std::string::npos) << joined << "\n" << o.text;
    // The frame is the same for every refusal: "error: " in front and the pointer to --help as the
    // last line, with the tip and usage between them.
    EXPECT_TRUE(o.text.starts_with("error: ")) << joined << "\n" << o.text;
    EXPECT_TRUE(o.text.ends_with("\nFor more information, try '--help'.\n")) << o.text;
  }
}

// Compares the whole message, which fixes the order of its parts: error, tip, usage, pointer to
// help. The usage line is that of shell, the command reached before the error, and not that of the
// program.
TEST(Parser, UsageErrorsCarryTheUsageLineOfTheCommandReached) {
  auto o = run_cli({"shell", "-x"});
  EXPECT_EQ(o.text,
            "error: unexpected argument '-x' found\n\n"
            "  tip: to pass '-x' as a value, use '-- -x'\n\n"
            "Usage: vorn shell [OPTIONS] [COMMANDS]...\n\n"
            "For more information, try '--help'.\n");
}

// A family given alone has nothing to run, so its help is printed, but as a failure: exit 2 and
// stderr, unlike a help the user asked for. The list includes hidden families, which behave the
// same.
TEST(Parser, FamiliesNeedingASubcommandShowTheirHelpOnStderr) {
  for (const char* family :
       {"adb", "app", "audio", "config", "device", "auth", "mcp", "xxvscode"}) {
    auto o = run_cli({family});
    EXPECT_EQ(o.exit_code, 2) << family;
    EXPECT_TRUE(o.on_stderr) << family;
    EXPECT_NE(o.text.find(std::string("Usage: vorn ") + family + " [OPTIONS]"),
              std::string::npos)
        << o.text;
  }
  // Globals given before the family do not count as the family's arguments.
  EXPECT_TRUE(run_cli({"-v", "adb"}).text.starts_with("Low-level ADB-compatible commands"));
  // Arguments given to the family itself make it a missing-subcommand error.
  auto o = run_cli({"adb", "--json"});
  // --json is a global option, yet after the family's name it counts as an argument to the family.
  // That changes the result from the help text to this error.
  EXPECT_NE(o.text.find("error: 'vorn adb' requires a subcommand but one was not provided"),
            std::string::npos)
      << o.text;
  // init and self-update run with no further word.
  EXPECT_EQ(run_cli({"init"}).exit_code, 0);
  // Shows that the rule above belongs to families and not to every top-level command given alone.
  EXPECT_EQ(run_cli({"self-update"}).exit_code, 0);
}

// Asked-for output is a success and goes to stdout, so it can be piped. The version text is
// compared with its line end.
TEST(Parser, HelpAndVersionGoToStdoutWithExitZero) {
  auto version = run_cli({"-V"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_FALSE(version.on_stderr);
  EXPECT_EQ(version.text, "vorn 1.2.1.2.140\n");
  EXPECT_EQ(run_cli({"--version"}).text, "vorn 1.2.1.2.140\n");

  // Covers the help option in both lengths, the help command at the root and inside a family, and
  // help asked of a nested command.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"adb", "help", "logcat"}, {"help", "adb", "logcat"},
           {"adb", "logcat", "-h"}}) {
    auto o = run_cli(args);
    EXPECT_EQ(o.exit_code, 0) << args.front();
    EXPECT_FALSE(o.on_stderr);
    EXPECT_NE(o.text.find("Usage: vorn"), std::string::npos);
  }
  // The help command follows the path after it: the usage shown is that of logcat, not of adb or
  // the program.
  EXPECT_NE(run_cli({"help", "adb", "logcat"}).text.find("Usage: vorn adb logcat [OPTIONS]"),
            std::string::npos);
  // Help for a command that does not exist is a usage error, not a fallback to the general help.
  auto unknown = run_cli({"help", "nothing"});
  EXPECT_EQ(unknown.exit_code, 2);
}

// -h keeps an option, its text and its default on one line. --help puts the text on a line below,
// indented by ten spaces, and the default in a paragraph of its own.
TEST(Parser, ShortHelpAndLongHelpDiffer) {
  auto short_help = run_cli({"log", "-h"}).text;
  auto long_help = run_cli({"log", "--help"}).text;
  EXPECT_NE(short_help, long_help);
  EXPECT_NE(short_help.find("  -n, --lines <LINES>    Number of recent lines to show [default: 100]\n"),
            std::string::npos)
      << short_help;
  EXPECT_NE(long_help.find("  -n, --lines <LINES>\n          Number of recent lines to show\n\n"
                           "          [default: 100]\n"),
            std::string::npos)
      << long_help;
}

TEST(Parser, RootHelpListsVisibleCommandsInTreeOrder) {
  auto text = run_cli({"--help"}).text;
  // Cuts out the part from "Commands:" up to the options. The second argument of substr is a
  // length, hence the difference of the two positions.
  auto commands = text.substr(text.find("Commands:\n"), text.find("\nOptions:") - text.find("Commands:\n"));
  std::vector<std::string> listed;
  // Starts after the heading's own line.
  std::size_t pos = commands.find('\n') + 1;
  while (pos < commands.size()) {
    auto end = commands.find('\n', pos);
    auto line = commands.substr(pos, end - pos);
    // A command's name starts at column 2 and ends at the next space. For "  adb   Text" the space
    // is found at 5, so 5 - 2 = 3 characters are taken. A line with a third space is wrapped
    // description text and is skipped, as are blank lines.
    if (line.size() > 2 && line[2] != ' ') listed.push_back(line.substr(2, line.find(' ', 2) - 2));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  // The order is that of the tree and not alphabetical: init comes first and the parser's own help
  // last.
  EXPECT_EQ(listed, (std::vector<std::string>{"init", "adb", "app", "asset", "audio", "capture",
                                              "config", "device", "docs", "files", "log", "mcp",
                                              "perf", "shell", "help"}));
  // These are searched for in the whole text, so a visible command's description that contains
  // such a word, even "auth" within a longer one, would fail here as well.
  for (const char* hidden : {"self-update", "auth", "telemetry", "xxqeltz", "xxvscode",
                             "completions", "--guided"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
  // Hidden commands still parse and run.
  EXPECT_EQ(run_cli({"completions", "fish"}).exit_code, 0);
  EXPECT_EQ(run_cli({"xxvscode", "auth-status"}).exit_code, 0);
  EXPECT_EQ(run_cli({"init", "--guided"}).exit_code, 0);
}

// A global option gives the same result before the command, after it, or with its value glued on
// as in -dABC.
TEST(Parser, GlobalOptionsAtAnyDepth) {
  // A value left in the environment of the test run would fill in the device and break the check
  // below that none is set.
  unsetenv("VORN_DEVICE");
  auto before = run_cli({"--device", "ABC", "adb", "devices"});
  auto after = run_cli({"adb", "devices", "--device", "ABC"});
  auto glued = run_cli({"adb", "devices", "-dABC"});
  for (const auto* o : {&before, &after, &glued}) {
    // ASSERT stops the test here; the next line reads through o->cli, which must not be done when
    // parsing failed.
    ASSERT_TRUE(o->cli) << o->text;
    EXPECT_EQ(o->cli->device, "ABC");
  }
  EXPECT_FALSE(run_cli({"adb", "devices"}).cli->device);

  // From here on the variable supplies the device when no option does; the last argument 1 makes
  // setenv replace an existing value.
  setenv("VORN_DEVICE", "FROM_ENV", 1);
  auto from_env = run_cli({"adb", "devices", "-l"});
  ASSERT_TRUE(from_env.cli) << from_env.text;
  EXPECT_EQ(from_env.cli->device, "FROM_ENV");
  EXPECT_TRUE(adb<cli::tree::AdbCommand::Devices>(from_env).long_);
  EXPECT_EQ(run_cli({"log"}).cli->device, "FROM_ENV");
  // The option wins over the variable.
  EXPECT_EQ(run_cli({"log", "-d", "FLAG"}).cli->device, "FLAG");
  // The environment outlives this test, so later tests in the same process would otherwise see a
  // device.
  unsetenv("VORN_DEVICE");

  struct FormatCase {
    std::vector<std::string> args;
    OutputFormat effective;
  };
  // Format names are read in any letter case, Table applies when none is given, and --json wins
  // over --format plain.
  const FormatCase formats[] = {
      {{"log"}, OutputFormat::Table},
      {{"--format", "pLaIn", "log"}, OutputFormat::Plain},
      {{"log", "--format=JSON"}, OutputFormat::Json},
      {{"--format", "Table", "log"}, OutputFormat::Table},
      {{"--json", "--format", "plain", "log"}, OutputFormat::Json},
      {{"log", "--json"}, OutputFormat::Json},
  };
  for (const auto& f : formats) {
    auto o = run_cli(f.args);
    ASSERT_TRUE(o.cli) << o.text;
    EXPECT_EQ(o.cli->effective_format(), f.effective) << f.args.front();
  }

  // Repeats are added up across both sides of the command: three from -vvv and one from the later
  // -v make 4.
  auto counted = run_cli({"-vvv", "log", "-v"});
  ASSERT_TRUE(counted.cli) << counted.text;
  EXPECT_EQ(counted.cli->verbose, 4);
  EXPECT_EQ(run_cli({"-qq", "log"}).cli->quiet, 2);
}

TEST(Parser, InlineCommands) {
  // `auto` copies the struct, so it stays valid after the temporary Outcome is gone and can be
  // assigned again below.
  auto log = payload<cli::tree::LogArgs>(run_cli({"log"}));
  EXPECT_EQ(log.lines, 100u);
  EXPECT_FALSE(log.tag);
  EXPECT_FALSE(log.level);
  EXPECT_FALSE(log.clear);

  log = payload<cli::tree::LogArgs>(run_cli({"log", "-n", "0", "-t", "Unity", "-l", "W", "-c"}));
  // Zero is a real count and does not fall back to the default of 100.
  EXPECT_EQ(log.lines, 0u);
  EXPECT_EQ(log.tag, "Unity");
  EXPECT_EQ(log.level, "W");
  EXPECT_TRUE(log.clear);

  // The largest 32-bit value is still accepted; one more is refused in UsageErrors.
  EXPECT_EQ(payload<cli::tree::LogArgs>(run_cli({"log", "-n", "4294967295"})).lines, 4294967295u);
  EXPECT_EQ(payload<cli::tree::LogArgs>(run_cli({"log", "-n", "+7"})).lines, 7u);
  // The parser passes the level on unchecked, so even "Q" gets through at this stage.
  EXPECT_EQ(payload<cli::tree::LogArgs>(run_cli({"log", "-l", "Q"})).level, "Q");
  // -f follows; whether -n was given, not its default, decides the lines first.
  log = payload<cli::tree::LogArgs>(run_cli({"log", "-f"}));
  EXPECT_TRUE(log.follow);
  EXPECT_FALSE(log.lines_given);
  // 100 is also the default, so comparing the number could not tell this call from the one before;
  // that needs the separate lines_given.
  log = payload<cli::tree::LogArgs>(run_cli({"log", "-n", "100", "--follow"}));
  EXPECT_TRUE(log.follow && log.lines_given);

  using Words = std::vector<std::string>;
  struct ShellCase {
    Words args;
    Words words;
  };
  // Options are read until the first plain word; from there on everything belongs to the command.
  // So "-d X" before getprop is taken as the device, but "--device x" after echo stays among the
  // words. A "--" in front is dropped, while one after echo is kept. -t takes no value, so "tty"
  // is the command.
  const ShellCase shells[] = {
      {{"shell"}, {}},
      {{"shell", "-t", "tty"}, {"tty"}},
      {{"shell", "-T"}, {}},
      {{"shell", "ls", "-la", "/sdcard"}, {"ls", "-la", "/sdcard"}},
      {{"shell", "--", "-x"}, {"-x"}},
      {{"shell", "echo", "--device", "x", "--", "y"}, {"echo", "--device", "x", "--", "y"}},
      {{"--json", "shell", "-d", "X", "getprop"}, {"getprop"}},
  };
  for (const auto& s : shells) {
    auto o = run_cli(s.args);
    EXPECT_EQ(payload<cli::tree::ShellArgs>(o).commands, s.words) << o.text;
  }
  // -t as often as given, -T alone, as adb's.
  EXPECT_EQ(payload<cli::tree::ShellArgs>(run_cli({"shell", "-tt", "top"})).pty, 2);
  EXPECT_TRUE(payload<cli::tree::ShellArgs>(run_cli({"shell", "-T"})).no_pty);
  EXPECT_EQ(adb<cli::tree::AdbCommand::Shell>(run_cli({"adb", "shell", "-t"})).pty, 1);
  // Asking for a terminal and for none contradict each other, which is a usage error.
  EXPECT_EQ(run_cli({"shell", "-t", "-T"}).exit_code, 2);

  EXPECT_EQ(payload<cli::tree::CompletionsArgs>(run_cli({"completions", "fish"})).shell,
            cli::CompletionShell::Fish);
  EXPECT_EQ(payload<cli::tree::CompletionsArgs>(run_cli({"completions", "powershell"})).shell,
            cli::CompletionShell::PowerShell);
}

TEST(Parser, AdbSubcommands) {
  EXPECT_FALSE(adb<cli::tree::AdbCommand::Devices>(run_cli({"adb", "devices"})).long_);
  EXPECT_TRUE(adb<cli::tree::AdbCommand::Devices>(run_cli({"adb", "devices", "-l"})).long_);
  EXPECT_TRUE(adb<cli::tree::AdbCommand::Devices>(run_cli({"adb", "devices", "--long"})).long_);
  // The address may be left out here, unlike with connect, where it is required.
  EXPECT_FALSE(adb<cli::tree::AdbCommand::Disconnect>(run_cli({"adb", "disconnect"})).address);
  EXPECT_EQ(
      adb<cli::tree::AdbCommand::Connect>(run_cli({"adb", "connect", "1.2.3.4:5555"})).address,
      "1.2.3.4:5555");

  // The two commands take their ends in opposite order: reverse has the remote end first, forward
  // the local one. Both fields hold text, so mixing them up would still compile; different ports
  // make it visible.
  auto reverse =
      adb<cli::tree::AdbCommand::Reverse>(run_cli({"adb", "reverse", "tcp:9000", "tcp:8000"}));
  EXPECT_EQ(reverse.remote, "tcp:9000");
  EXPECT_EQ(reverse.local, "tcp:8000");
  auto forward =
      adb<cli::tree::AdbCommand::Forward>(run_cli({"adb", "forward", "tcp:8000", "tcp:9000"}));
  EXPECT_EQ(forward.local, "tcp:8000");
  EXPECT_EQ(forward.remote, "tcp:9000");

  auto pull = adb<cli::tree::AdbCommand::Pull>(run_cli({"adb", "pull", "/sdcard/a.txt"}));
  EXPECT_EQ(pull.source, "/sdcard/a.txt");
  EXPECT_FALSE(pull.destination);

  // Options may follow the path here, unlike with shell, where words after the first belong to the
  // command. Downgrade is given by its long name, as -d already means the device.
  auto install = adb<cli::tree::AdbCommand::Install>(
      run_cli({"adb", "install", "app.apk", "-r", "-g", "--downgrade"}));
  EXPECT_EQ(install.path, "app.apk");
  EXPECT_TRUE(install.replace && install.grant_permissions && install.downgrade);

  // Without a port the default is 5555. 65535 is the largest port that fits; UsageErrors has the
  // refusal of 65536.
  EXPECT_EQ(adb<cli::tree::AdbCommand::Tcpip>(run_cli({"adb", "tcpip"})).port, 5555);
  EXPECT_EQ(adb<cli::tree::AdbCommand::Tcpip>(run_cli({"adb", "tcpip", "65535"})).port, 65535);
  EXPECT_TRUE(adb<cli::tree::AdbCommand::Shell>(run_cli({"adb", "shell"})).commands.empty());
  EXPECT_EQ(
      adb<cli::tree::AdbCommand::Shell>(run_cli({"adb", "shell", "ls", "-la", "/sdcard"})).commands,
      (std::vector<std::string>{"ls", "-la", "/sdcard"}));
  EXPECT_EQ(adb<cli::tree::AdbCommand::Shell>(run_cli({"adb", "shell", "--", "-x"})).commands,
            std::vector<std::string>{"-x"});
  // An empty property name passes the parser, whereas an empty path for install is refused.
  EXPECT_EQ(adb<cli::tree::AdbCommand::Setprop>(run_cli({"adb", "setprop", "", "v"})).property, "");
  for (const char* simple : {"root", "usb", "version"}) {
    EXPECT_EQ(run_cli({"adb", simple}).exit_code, 0) << simple;
  }

  // With nothing given, the line count has its default, the optional fields are unset and the
  // filter is an empty list.
  auto logcat = adb<cli::tree::AdbCommand::Logcat>(run_cli({"adb", "logcat"}));
  EXPECT_EQ(logcat.lines, 100u);
  EXPECT_TRUE(logcat.filter.empty());
  EXPECT_FALSE(logcat.pid || logcat.tag || logcat.level || logcat.out_format || logcat.buffer ||
               logcat.regex);
  EXPECT_FALSE(logcat.clear || logcat.follow);

  // A filter value is split at spaces and repeated -F options add up, so "a:W b:I" and "c:E" give
  // three entries. Clear is the capital -C, and the log's own format has an option apart from the
  // global --format.
  logcat = adb<cli::tree::AdbCommand::Logcat>(
      run_cli({"adb", "logcat", "-F", "a:W b:I", "-F", "c:E", "--log-format", "brief", "--pid",
               "1234", "-C", "-f", "-b", "crash", "-e", "x.*y", "-n", "0"}));
  EXPECT_EQ(logcat.filter, (std::vector<std::string>{"a:W", "b:I", "c:E"}));
  EXPECT_EQ(logcat.out_format, "brief");
  EXPECT_EQ(logcat.pid, 1234u);
  EXPECT_TRUE(logcat.clear && logcat.follow);
  EXPECT_EQ(logcat.buffer, "crash");
  EXPECT_EQ(logcat.regex, "x.*y");
  EXPECT_EQ(logcat.lines, 0u);

  // One -F also takes several words in a row, until the next option, here -C, ends the list.
  logcat = adb<cli::tree::AdbCommand::Logcat>(
      run_cli({"adb", "logcat", "-F", "Unity:W", "ActivityManager:I", "*:S", "-C"}));
  EXPECT_EQ(logcat.filter, (std::vector<std::string>{"Unity:W", "ActivityManager:I", "*:S"}));
  // An -F without any word is accepted and leaves the filter empty.
  EXPECT_TRUE(adb<cli::tree::AdbCommand::Logcat>(run_cli({"adb", "logcat", "-F"})).filter.empty());
  // --out-format is a second name for --log-format and fills the same field.
  EXPECT_EQ(adb<cli::tree::AdbCommand::Logcat>(run_cli({"adb", "logcat", "--out-format", "brief"}))
                .out_format,
            "brief");
  // -T has a field of its own and does not count as giving -n, so lines_given stays false.
  logcat = adb<cli::tree::AdbCommand::Logcat>(run_cli({"adb", "logcat", "-T", "2"}));
  EXPECT_EQ(logcat.recent, 2u);
  EXPECT_FALSE(logcat.lines_given);
  EXPECT_TRUE(
      adb<cli::tree::AdbCommand::Logcat>(run_cli({"adb", "logcat", "-f", "-n", "3"})).lines_given);
  EXPECT_EQ(run_cli({"adb", "logcat", "-T", "x"}).exit_code, 2);
}

TEST(Parser, AudioSubcommands) {
  // Returns the inner variant by value. A reference would point into the Outcome, which is gone
  // once the statement that called run_cli ends.
  auto audio = [](const test::Outcome& o) { return payload<cli::tree::AudioCommand>(o).value; };
  EXPECT_TRUE(
      std::holds_alternative<cli::tree::AudioCommand::Status>(audio(run_cli({"audio", "status"}))));
  EXPECT_TRUE(
      std::holds_alternative<cli::tree::AudioCommand::Mute>(audio(run_cli({"audio", "mute"}))));
  EXPECT_TRUE(
      std::holds_alternative<cli::tree::AudioCommand::Unmute>(audio(run_cli({"audio", "unmute"}))));
  // The range 0-15 is the volume's to check, with its own message.
  for (std::uint32_t level : {0u, 15u, 16u, 4294967295u}) {
    // 16 and 4294967295 must pass here although they are above the volume's range; the parser
    // refuses just what does not fit 32 bits.
    auto set = audio(run_cli({"audio", "set", std::to_string(level)}));
    EXPECT_EQ(std::get<cli::tree::AudioCommand::Set>(set).level, level);
  }
}

// "help" works on the command line but is not one of the known names, because it is not declared
// as a command of its own.
TEST(Commands, KnownNamesAndTheBuilderAbout) {
  EXPECT_TRUE(cli::tree::Commands::is_known_command("completions"));
  EXPECT_TRUE(cli::tree::Commands::is_known_command("init"));
  EXPECT_FALSE(cli::tree::Commands::is_known_command("generate-binding"));
  EXPECT_FALSE(cli::tree::Commands::is_known_command("help"));

  cli::Command c("vorn");
  c.about = "X";
  c.long_about = "long";
  // Both texts are set beforehand to show that add_arguments replaces the short one and removes
  // the long one instead of keeping the caller's.
  c = cli::tree::Commands::add_arguments(std::move(c));
  EXPECT_EQ(c.about, "Top-level CLI commands");
  EXPECT_FALSE(c.long_about);
  // ASSERT, because the loop below indexes up to 19. The 20 are the 14 visible commands of the
  // root help, without help itself, and the 6 hidden ones.
  ASSERT_EQ(c.subcommands.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    // Commands and names() must have the same order, so a command added to one has to be put at
    // the same place in the other.
    EXPECT_EQ(c.subcommands[i].name, cli::tree::Commands::names()[i]);
  }
}

// The matches are built by hand, so the parser's own checks do not run first. The readers must
// then report what is missing as a ParseError.
TEST(Commands, ReadersReportMissingValuesAsUsageErrors) {
  cli::ArgMatches empty;
  try {
    cli::tree::Commands::from_matches(empty);
    // Reached when nothing was thrown; without it the test would pass although the checks in the
    // handler never ran.
    FAIL();
  } catch (const cli::ParseError& e) {
    EXPECT_EQ(e.exit_code(), 2);
    EXPECT_NE(e.text().find("a subcommand is required but one was not provided"),
              std::string::npos);
  }
  // Parsed from words, tcpip gets its default port 5555. These matches are empty and hold no
  // default, so the reader finds no port and names it. This local `adb` hides the helper of the
  // same name.
  cli::ArgMatches adb;
  adb.set_subcommand("tcpip", cli::ArgMatches{});
  try {
    cli::ArgMatches root;
    // Nests the matches as the parser would for "adb tcpip": root, then adb, then tcpip.
    root.set_subcommand("adb", std::move(adb));
    cli::tree::Commands::from_matches(root);
    FAIL();
  } catch (const cli::ParseError& e) {
    EXPECT_NE(e.text().find("the following required argument was not provided: port"),
              std::string::npos);
  }
  // A name that no reader knows is refused with the name in the message, which differs from the
  // message for no subcommand at all.
  cli::ArgMatches unknown;
  unknown.set_subcommand("nope", cli::ArgMatches{});
  try {
    cli::tree::Commands::from_matches(unknown);
    FAIL();
  } catch (const cli::ParseError& e) {
    EXPECT_NE(e.text().find("the subcommand 'nope' wasn't recognized"), std::string::npos);
  }
}

}  // namespace
