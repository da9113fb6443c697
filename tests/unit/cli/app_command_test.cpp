// The `app` tree read back into AppCommand values, and the usage errors the
// parser and the reader give for it.
#include "cli/tree/app_command.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/parser.hpp"
#include "cli_test_support.hpp"

namespace {

using vorn::cli::tree::AppCommand;
using vorn::test::run_cli;

using vorn::test::opt;

// Flattens a command into one line, so that a single string comparison covers every field printed
// and a mismatch shows the whole record. The visitor has no fallback return, so a new alternative
// of AppCommand needs its own branch here.
std::string describe(const AppCommand& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AppCommand::Install>) {
          return fmt::format("Install {} t={} g={} r={} d={}", v.apk, v.allow_test,
                             v.grant_permissions, v.replace, v.downgrade);
        }
        if constexpr (std::is_same_v<T, AppCommand::Uninstall>) {
          return fmt::format("Uninstall {} k={}", v.package, v.keep_data);
        }
        if constexpr (std::is_same_v<T, AppCommand::List>) {
          // opt prints none for an absent value and puts quotes around a present one, so an empty
          // string would still differ from no value.
          return fmt::format("List 3={} s={} a={} f={}", v.third_party, v.system, v.all,
                             opt(v.filter));
        }
        if constexpr (std::is_same_v<T, AppCommand::Launch>) {
          return fmt::format(
              "Launch {} a={} cold={} idle={} timeout={} time={} verify={} window={}", v.package,
              opt(v.activity), v.cold_start, v.wait_for_idle, v.wait_timeout, v.measure_launch_time,
              v.verify, v.verify_window);
        }
        if constexpr (std::is_same_v<T, AppCommand::Stop>) return "Stop " + v.package;
        if constexpr (std::is_same_v<T, AppCommand::Clear>) return "Clear " + v.package;
        if constexpr (std::is_same_v<T, AppCommand::Info>) return "Info " + v.package;
        if constexpr (std::is_same_v<T, AppCommand::Path>) return "Path " + v.package;
        if constexpr (std::is_same_v<T, AppCommand::Foreground>) return "Foreground";
      },
      c.value);
}

TEST(AppArguments, ReadIntoTheRecord) {
  // The left side is what the user types after the program name, which run_cli puts in front.
  // "-rgt" shows that short flags can be clustered: it sets replace, grant and test together. The
  // plain launch case pins the defaults of 15 for the timeout and 3 for the window, and the long
  // one reaches 4294967295, the largest unsigned 32-bit value.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"app", "install", "game.apk"}, "Install game.apk t=false g=false r=false d=false"},
      {{"app", "install", "game.apk", "-rgt"}, "Install game.apk t=true g=true r=true d=false"},
      {{"app", "install", "--downgrade", "--allow-test", "game.apk"},
       "Install game.apk t=true g=false r=false d=true"},
      {{"app", "uninstall", "com.x"}, "Uninstall com.x k=false"},
      {{"app", "uninstall", "-k", "com.x"}, "Uninstall com.x k=true"},
      // --third-party is on by default; the other two decide the listing.
      {{"app", "list"}, "List 3=true s=false a=false f=none"},
      {{"app", "list", "-s"}, "List 3=true s=true a=false f=none"},
      {{"app", "list", "-s", "-3"}, "List 3=true s=true a=false f=none"},
      {{"app", "list", "-a", "--filter", "foo"}, "List 3=true s=false a=true f='foo'"},
      {{"app", "launch", "com.x"},
       "Launch com.x a=none cold=false idle=false timeout=15 time=false verify=false window=3"},
      // -a is the activity here, and "all" in list.
      {{"app", "launch", "com.x", "-a", ".MainActivity", "--cold-start", "--wait-for-idle",
        "--wait-timeout", "0", "--measure-launch-time", "--verify", "--verify-window",
        "4294967295"},
       "Launch com.x a='.MainActivity' cold=true idle=true timeout=0 time=true verify=true "
       "window=4294967295"},
      {{"app", "stop", "com.x"}, "Stop com.x"},
      {{"app", "clear", "com.x"}, "Clear com.x"},
      {{"app", "info", "com.x"}, "Info com.x"},
      {{"app", "path", "com.x"}, "Path com.x"},
      {{"app", "foreground", "--json"}, "Foreground"},
  };
  for (const auto& [args, expected] : cases) {
    auto o = run_cli(args);
    // Has to be an ASSERT, since the next line dereferences both optionals. On failure the message
    // gives the arguments and the parser's text.
    ASSERT_TRUE(o.cli && o.cli->command) << fmt::format("{}", fmt::join(args, " ")) << o.text;
    EXPECT_EQ(describe(std::get<AppCommand>(o.cli->command->value)), expected);
  }
  // --downgrade has no short form: -d stays the global device option.
  auto o = run_cli({"app", "install", "game.apk", "-d", "HS1"});
  // Asserted before the reads below for the same reason as in the loop.
  ASSERT_TRUE(o.cli && o.cli->command) << o.text;
  EXPECT_EQ(describe(std::get<AppCommand>(o.cli->command->value)),
            "Install game.apk t=false g=false r=false d=false");
  // HS1 must land in the root record, not in the install command, whose downgrade flag stays
  // false.
  EXPECT_EQ(o.cli->device, "HS1");
}

TEST(AppArguments, UsageErrors) {
  // The expected texts are fragments found anywhere in the message. Some stop before the closing
  // quote of the option, so they do not pin the value name printed after it. 4294967296 is one
  // more than an unsigned 32-bit value can hold.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"app", "install"}, "the following required arguments were not provided:\n  <APK>"},
      {{"app", "install", ""}, "a value is required for '<APK>' but none was supplied"},
      {{"app", "launch", "com.x", "--wait-timeout", "-1"}, "--wait-timeout"},
      {{"app", "launch", "com.x", "--wait-timeout", "4294967296"},
       "invalid value '4294967296' for '--wait-timeout"},
      {{"app", "launch", "com.x", "--verify-window", "x"},
       "invalid value 'x' for '--verify-window"},
      {{"app", "launch"}, "the following required arguments were not provided:\n  <PACKAGE>"},
      {{"app", "foreground", "extra"}, "unexpected argument 'extra' found"},
      {{"app", "bogus"}, "unrecognized subcommand 'bogus'"},
  };
  for (const auto& [args, expected] : cases) {
    auto o = run_cli(args);
    // Usage errors exit with 2 and go to stderr, unlike a request for help, which exits with 0.
    EXPECT_EQ(o.exit_code, 2) << expected;
    EXPECT_TRUE(o.on_stderr);
    EXPECT_NE(o.text.find(expected), std::string::npos) << o.text;
  }
  // A family without a subcommand is a usage error as well, and its text includes the usage line.
  auto bare = run_cli({"app"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_NE(bare.text.find("Usage: vorn app [OPTIONS] <COMMAND>"), std::string::npos) << bare.text;
}

TEST(AppArguments, HelpListsTheSubcommandsInOrder) {
  auto o = run_cli({"app", "--help"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_NE(o.text.find("Manage applications on the device (install, uninstall, launch, etc.)"),
            std::string::npos);
  // Each search starts where the previous name was found, so a name that has moved ahead of its
  // predecessor is not found and the test fails. The two leading spaces keep "  install " from
  // matching inside "uninstall".
  std::size_t at = 0;
  for (const char* line : {"  install ", "  uninstall ", "  list ", "  launch ", "  stop ",
                           "  clear ", "  info ", "  path ", "  foreground ", "  help "}) {
    auto found = o.text.find(line, at);
    // Stops at the first missing name, because npos as the next starting point would make the
    // later searches fail too.
    ASSERT_NE(found, std::string::npos) << line << "\n" << o.text;
    at = found;
  }
}

// These matches are built by hand, so the parser has neither checked required arguments nor filled
// in defaults. The reader must report what is absent by itself, as a ParseError.
TEST(AppArguments, ReaderErrorsWithoutTheParser) {
  // The record is discarded, since only the error matters here.
  auto read = [](vorn::cli::ArgMatches& m) { AppCommand::from_matches(m); };
  // Takes the matches by value and moves them on, because the reader needs an object it may
  // modify.
  auto reader_error = [&](vorn::cli::ArgMatches m) {
    return vorn::test::reader_error(std::move(m), read);
  };
  vorn::test::expect_subcommand_errors(read);
  // Each id is the one the reader reports when its subcommand holds nothing. The ids are the
  // internal names, so list reports third_party with an underscore, not the option's spelling.
  const std::pair<const char*, const char*> missing_ids[] = {
      {"install", "apk"}, {"list", "third_party"}, {"launch", "package"}, {"path", "package"}};
  for (const auto& [sub, id] : missing_ids) {
    vorn::cli::ArgMatches missing;
    // The subcommand is known but its own matches are empty, which gets past the subcommand checks
    // above and on to the argument reads.
    missing.set_subcommand(sub, {});
    EXPECT_NE(reader_error(std::move(missing))
                  .find(fmt::format("the following required argument was not provided: {}", id)),
              std::string::npos)
        << sub;
  }
}

}  // namespace
