// The `device` tree read back into DeviceCommand values, and the usage errors
// the parser and the reader give for it.
#include "cli/tree/device_command.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/parser.hpp"
#include "cli_test_support.hpp"

namespace {

using vorn::cli::tree::DeviceCommand;
using vorn::test::run_cli;

using vorn::test::opt;

// The first three alternatives are probed with get_if, and whatever is left is taken as
// Interactive through std::get. If the variant held some other alternative, that last call would
// throw std::bad_variant_access, so a new setup subcommand needs its own branch above it.
std::string describe_setup(const vorn::cli::tree::DeviceSetupCommand& s) {
  using S = vorn::cli::tree::DeviceSetupCommand;
  // get_if gives a null pointer when another alternative is held, so the condition both selects
  // the case and binds its value.
  if (auto* v = std::get_if<S::Scan>(&s.value)) return fmt::format("Scan {}", v->timeout);
  if (auto* v = std::get_if<S::Connect>(&s.value)) return "Connect " + v->device_id;
  if (auto* v = std::get_if<S::DevMode>(&s.value)) {
    // fmt prints a bool as a word, so dev-mode X with --disable becomes "DevMode X true".
    return fmt::format("DevMode {} {}", v->device_id, v->disable);
  }
  return fmt::format("Interactive {}", std::get<S::Interactive>(s.value).bridge_mode);
}

// Flattens a command into one line of text, so the table below can compare a whole value, fields
// included, with a plain string. The lambda has no fallback return after its branches, so an
// alternative added to DeviceCommand must get a branch here too.
std::string describe(const DeviceCommand& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // These tests must stay if constexpr: the visitor is instantiated once per alternative,
        // and a plain if would compile v.device_id or v.address against types that lack them.
        if constexpr (std::is_same_v<T, DeviceCommand::List>) return "List";
        // opt keeps an absent value apart from a present one: the rows expect "Info none" without
        // an ID and "Info 'B'" with one.
        if constexpr (std::is_same_v<T, DeviceCommand::Info>) return "Info " + opt(v.device_id);
        if constexpr (std::is_same_v<T, DeviceCommand::Connect>) return "Connect " + v.address;
        if constexpr (std::is_same_v<T, DeviceCommand::Disconnect>) {
          return "Disconnect " + opt(v.address);
        }
        if constexpr (std::is_same_v<T, DeviceCommand::Reboot>) return "Reboot";
        if constexpr (std::is_same_v<T, DeviceCommand::Wake>) return "Wake";
        if constexpr (std::is_same_v<T, DeviceCommand::Wait>) {
          // The quotes make stray blanks visible. The row passing " device" expects "Wait '
          // device' 60", which shows that the state is not trimmed.
          return fmt::format("Wait '{}' {}", v.state, v.timeout_secs);
        }
        if constexpr (std::is_same_v<T, DeviceCommand::Battery>) return "Battery";
        if constexpr (std::is_same_v<T, DeviceCommand::Controllers>) return "Controllers";
        if constexpr (std::is_same_v<T, DeviceCommand::ConfigureTesting>) {
          // Any action other than Setup prints as Restore, so a third action would need its own
          // text here.
          return v.action == vorn::cli::tree::ConfigureTestingAction::Setup
                     ? "ConfigureTesting Setup"
                     : "ConfigureTesting Restore";
        }
        if constexpr (std::is_same_v<T, DeviceCommand::HealthCheck>) return "HealthCheck";
        if constexpr (std::is_same_v<T, DeviceCommand::Proximity>) {
          // The three flags are printed even when false, so a row also catches a flag that was set
          // by mistake. The duration is optional and reads "none" when it was not given.
          return fmt::format("Proximity enable={} disable={} status={} duration={}", v.enable,
                             v.disable, v.status,
                             v.duration_ms ? std::to_string(*v.duration_ms) : "none");
        }
        if constexpr (std::is_same_v<T, DeviceCommand::Setup>) {
          // The nested command adds its own words: device setup scan -t 30 gives "Setup " plus
          // "Scan 30".
          return "Setup " + describe_setup(v.command);
        }
      },
      c.value);
}

TEST(DeviceArguments, ReadIntoTheRecord) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
    // Rows that leave this out still check something: the global device option must then be unset.
    std::optional<std::string> device = std::nullopt;
  };
  // The numeric rows sit on the edges of their ranges: 18446744073709551615 is 2^64-1 for the
  // wait, 4294967295 is 2^32-1 for the scan, and zero is accepted by both. A leading plus is
  // dropped, so "+7" reads as 7. In the row with --device A before info, the A lands in the global
  // option and leaves the positional ID empty.
  const std::vector<Case> cases = {
      {{"device", "list"}, "List"},
      {{"device", "info", "B"}, "Info 'B'"},
      {{"device", "info"}, "Info none"},
      {{"device", "--device", "A", "info"}, "Info none", "A"},
      {{"device", "connect", "192.168.1.100"}, "Connect 192.168.1.100"},
      {{"device", "disconnect"}, "Disconnect none"},
      {{"device", "disconnect", "192.168.1.100:5555"}, "Disconnect '192.168.1.100:5555'"},
      {{"device", "reboot"}, "Reboot"},
      {{"device", "wake", "--json"}, "Wake"},
      {{"device", "wait"}, "Wait 'device' 60"},
      {{"device", "wait", "--state", "recovery", "--timeout-secs", "0"}, "Wait 'recovery' 0"},
      {{"device", "wait", "--state", "fastboot", "--timeout-secs", "+7"}, "Wait 'fastboot' 7"},
      {{"device", "wait", "--state", " device"}, "Wait ' device' 60"},
      {{"device", "wait", "--timeout-secs", "18446744073709551615"},
       "Wait 'device' 18446744073709551615"},
      {{"device", "battery"}, "Battery"},
      {{"device", "controllers"}, "Controllers"},
      {{"device", "configure-testing", "setup"}, "ConfigureTesting Setup"},
      {{"device", "configure-testing", "restore"}, "ConfigureTesting Restore"},
      {{"device", "health-check"}, "HealthCheck"},
      {{"device", "proximity"}, "Proximity enable=false disable=false status=false duration=none"},
      {{"device", "proximity", "-e"},
       "Proximity enable=true disable=false status=false duration=none"},
      {{"device", "proximity", "--status"},
       "Proximity enable=false disable=false status=true duration=none"},
      {{"device", "proximity", "--disable", "--duration-ms", "600000"},
       "Proximity enable=false disable=true status=false duration=600000"},
      // -d is the global device option, never a proximity flag.
      {{"device", "proximity", "-d", "HS1"},
       "Proximity enable=false disable=false status=false duration=none",
       "HS1"},
      {{"device", "setup", "scan"}, "Setup Scan 10"},
      {{"device", "setup", "scan", "-t", "30"}, "Setup Scan 30"},
      {{"device", "setup", "scan", "--timeout", "+5"}, "Setup Scan 5"},
      {{"device", "setup", "scan", "-t", "0"}, "Setup Scan 0"},
      {{"device", "setup", "scan", "-t", "4294967295"}, "Setup Scan 4294967295"},
      {{"device", "setup", "connect", "Vyrel-1A2B"}, "Setup Connect Vyrel-1A2B"},
      {{"device", "setup", "dev-mode", "X"}, "Setup DevMode X false"},
      {{"device", "setup", "dev-mode", "X", "--disable"}, "Setup DevMode X true"},
      {{"device", "setup", "interactive"}, "Setup Interactive false"},
      {{"device", "setup", "interactive", "--bridge-mode"}, "Setup Interactive true"},
  };
  for (const auto& c : cases) {
    auto o = run_cli(c.args);
    // This has to be an ASSERT, because the next lines dereference o.cli and its command. A row
    // that fails to parse ends the test with the parser's text shown.
    ASSERT_TRUE(o.cli && o.cli->command) << fmt::format("{}", fmt::join(c.args, " ")) << o.text;
    EXPECT_EQ(describe(std::get<DeviceCommand>(o.cli->command->value)), c.expected);
    EXPECT_EQ(o.cli->device, c.device) << c.expected;
  }
}

TEST(DeviceArguments, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    // A fragment looked for anywhere in the output, not the whole message. Some stop before the
    // closing quote, as in '--timeout-secs, so the placeholder after the option name is left open.
    std::string expected;
  };
  // Giving the same ID twice, as in info A -d A, still counts as a conflict. Conflicts are not
  // reported in typed order: --status -e names --enable first. The overflow rows start one past
  // the accepted maximum, 2^64 for the wait and 2^32 for the scan, where the message also states
  // the range.
  const std::vector<Case> cases = {
      // Two headsets named at once: which would be meant?
      {{"device", "--device", "A", "info", "B"},
       "the argument '[DEVICE_ID]' cannot be used with '--device <DEVICE>'"},
      {{"device", "info", "A", "-d", "A"},
       "the argument '[DEVICE_ID]' cannot be used with '--device <DEVICE>'"},
      {{"device", "connect"}, "the following required arguments were not provided:\n  <ADDRESS>"},
      {{"device", "wait", "--timeout-secs", "abc"}, "invalid value 'abc' for '--timeout-secs"},
      {{"device", "wait", "--timeout-secs", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--timeout-secs"},
      {{"device", "wait", "--timeout-secs", "-5"}, "--timeout-secs"},
      {{"device", "proximity", "-e", "--disable"},
       "the argument '--enable' cannot be used with '--disable'"},
      {{"device", "proximity", "--status", "-e"},
       "the argument '--enable' cannot be used with '--status'"},
      {{"device", "proximity", "--disable", "-s"},
       "the argument '--disable' cannot be used with '--status'"},
      {{"device", "proximity", "--duration-ms", "600000"},
       "the following required arguments were not provided:\n  --disable"},
      {{"device", "proximity", "--disable", "--duration-ms", "1.5"},
       "invalid value '1.5' for '--duration-ms"},
      {{"device", "reboot", "now"}, "unexpected argument 'now' found"},
      {{"device", "bogus"}, "unrecognized subcommand 'bogus'"},
      {{"device", "setup", "connect"},
       "the following required arguments were not provided:\n  <DEVICE_ID>"},
      {{"device", "setup", "scan", "-t", "-5"}, "--timeout"},
      {{"device", "setup", "scan", "-t", "1.5"}, "invalid value '1.5' for '--timeout"},
      {{"device", "setup", "scan", "--timeout", "abc"}, "invalid value 'abc' for '--timeout"},
      // Durations the scan's wait cannot count would end it at once.
      {{"device", "setup", "scan", "-t", "4294967296"},
       "error: invalid value '4294967296' for '--timeout <TIMEOUT>': 4294967296 is not in "
       "0..=4294967295\n"},
      {{"device", "setup", "scan", "-t", "9223372036854775808"},
       "error: invalid value '9223372036854775808' for '--timeout <TIMEOUT>': "
       "9223372036854775808 is not in 0..=4294967295\n"},
      {{"device", "setup", "scan", "-t", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--timeout <TIMEOUT>': "
       "18446744073709551616 is not in 0..=4294967295\n"},
      {{"device", "setup", "dev-mode", "X", "--disable=yes"}, "--disable"},
  };
  for (const auto& c : cases) {
    auto o = run_cli(c.args);
    // EXPECT rather than ASSERT lets the remaining rows run after a failure.
    EXPECT_EQ(o.exit_code, 2) << c.expected;
    EXPECT_TRUE(o.on_stderr);
    EXPECT_NE(o.text.find(c.expected), std::string::npos) << o.text;
  }
  // Nodes that need a subcommand show their help instead.
  for (auto args :
       {std::vector<std::string>{"device"}, {"device", "configure-testing"}, {"device", "setup"}}) {
    auto o = run_cli(args);
    EXPECT_EQ(o.exit_code, 2);
    // The joined arguments form the usage path, so {"device", "setup"} looks for "Usage: vorn
    // device setup [OPTIONS] <COMMAND>".
    EXPECT_NE(o.text.find("Usage: vorn " + fmt::format("{}", fmt::join(args, " ")) +
                          " [OPTIONS] <COMMAND>"),
              std::string::npos)
        << o.text;
  }
}

TEST(DeviceArguments, HelpListsTheSubcommandsInOrder) {
  auto o = run_cli({"device", "--help"});
  EXPECT_EQ(o.exit_code, 0);
  std::size_t at = 0;
  // The blanks around each name keep "  connect " from matching inside "disconnect".
  for (const char* line :
       {"  list ", "  info ", "  connect ", "  disconnect ", "  reboot ", "  wake ", "  wait ",
        "  battery ", "  controllers ", "  configure-testing ", "  health-check ", "  proximity ",
        "  setup ", "  help "}) {
    // Searching from the previous hit is what checks the order: a name listed too early is not
    // found again and fails the assertion.
    auto found = o.text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << o.text;
    at = found;
  }
  auto interactive = run_cli({"device", "setup", "interactive", "--help"});
  // The flag --bridge-mode parses, as the first test shows, yet it must stay out of the help text.
  EXPECT_EQ(interactive.text.find("bridge"), std::string::npos);
}

// Feeds the reader hand-built matches, so its own checks run on input the parser would have
// rejected or completed with defaults.
TEST(DeviceArguments, ReaderErrorsWithoutTheParser) {
  auto read = [](vorn::cli::ArgMatches& m) { DeviceCommand::from_matches(m); };
  auto reader_error = [&](vorn::cli::ArgMatches m) {
    return vorn::test::reader_error(std::move(m), read);
  };
  vorn::test::expect_subcommand_errors(read);
  // Through the parser a bare wait gets 'device' and 60, and a bare proximity gets false flags.
  // Empty matches carry no such defaults, so the reader must report the missing argument itself.
  for (const char* sub : {"wait", "proximity"}) {
    vorn::cli::ArgMatches missing;
    missing.set_subcommand(sub, {});
    EXPECT_NE(
        reader_error(std::move(missing)).find("the following required argument was not provided: "),
        std::string::npos)
        << sub;
  }
  vorn::cli::ArgMatches testing;
  // The parser answers a bare configure-testing with its help, while the reader has to raise an
  // error of its own.
  testing.set_subcommand("configure-testing", {});
  EXPECT_NE(reader_error(std::move(testing)).find("a subcommand is required"), std::string::npos);
}

}  // namespace
