// Every command whose device answer is shown or parsed, against a headset
// that answers it in each of the ways an exchange can end: whole, cut
// short, failed without a word, failed with one, with a forged end, or gone
// in the middle of the answer. Only a whole answer whose status is 0 is a
// success; every failure says why, never with an empty cause. Once per
// backend.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "e2e/device_e2e.hpp"
#include "support/device_harness.hpp"

namespace {

using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::HeadsetSim;
using vorn::test::SimOptions;
using vorn::test::Shown;
using vorn::test::success;

// One way an answer ends, as scenario rules for a command line.
enum class Fault { Whole, Cut, FailedSilently, FailedWithWords, ForgedEnd, Gone };

constexpr Fault kFaults[] = {Fault::Whole,           Fault::Cut,       Fault::FailedSilently,
                             Fault::FailedWithWords, Fault::ForgedEnd, Fault::Gone};

std::string fault_name(Fault fault) {
  switch (fault) {
    case Fault::Whole: return "whole";
    case Fault::Cut: return "cut";
    case Fault::FailedSilently: return "failed silently";
    case Fault::FailedWithWords: return "failed with words";
    case Fault::ForgedEnd: return "forged end";
    case Fault::Gone: return "gone";
  }
  return "";
}

// The rule that answers `line` with `fault`; none for a whole answer, which
// the headset gives of its own.
std::string rule(const std::string& line, Fault fault) {
  switch (fault) {
    case Fault::Whole: return "";
    case Fault::Cut:
      return fmt::format(R"({{"match": "{}", "stdout": "half a li", "cut": "stream"}})", line);
    case Fault::FailedSilently: return fmt::format(R"({{"match": "{}", "exit": 1}})", line);
    case Fault::FailedWithWords:
      return fmt::format(R"({{"match": "{}", "exit": 1, "stderr": "why it failed\n"}})", line);
    case Fault::ForgedEnd:
      return fmt::format(R"({{"match": "{}", "stdout": "ok\n\n0123456789abcdef0123456789abcdef:0\n",
                            "cut": "stream"}})",
                         line);
    case Fault::Gone:
      return fmt::format(R"({{"match": "{}", "stdout": "part\n", "cut": "connection"}})", line);
  }
  return "";
}

struct Exchange {
  std::vector<std::string> args;
  // The device line, as the headset's rules match it.
  std::string line;
  // What a whole answer shows.
  Shown whole;
  // What goes before a failure's words.
  std::string failure_prefix;
  // The output goes on as it comes (a log read, a shell command).
  bool streamed = false;
  // The command's own error output is shown as it comes, not told again.
  bool shows_error_output = false;
};

// What a command shows for an answer that ended with `fault`.
Shown shown_for(const Exchange& exchange, Fault fault) {
  if (fault == Fault::Whole) return exchange.whole;
  std::string out;
  if (exchange.streamed && fault == Fault::ForgedEnd) {
    out = "ok\n\n0123456789abcdef0123456789abcdef:0\n";
  }
  if (exchange.streamed && fault == Fault::Gone) out = "part\n";
  std::string words = "the headset's answer was cut off before its end";
  std::string prefix = exchange.failure_prefix;
  if (fault == Fault::FailedSilently) words = "command exited with status 1";
  if (fault == Fault::FailedWithWords) {
    if (exchange.shows_error_output) return {1, out, "why it failed\n"};
    words = "why it failed";
  }
  // A launch names the package of a start that failed.
  if ((fault == Fault::FailedSilently || fault == Fault::FailedWithWords) &&
      exchange.args.size() > 1 && exchange.args[1] == "launch") {
    prefix += "Launch failed: com.example.game: ";
  }
  return {1, out, "Error: " + prefix + words + "\n"};
}

class ExchangeFaults : public ::testing::TestWithParam<Backend> {
 protected:
  DeviceHarness h;
};

INSTANTIATE_TEST_SUITE_P(Backends, ExchangeFaults, ::testing::Values(Backend::Cli, Backend::Builtin),
                         [](const auto& info) {
                           return info.param == Backend::Cli ? "Cli" : "Builtin";
                         });

TEST_P(ExchangeFaults, OnlyAWholeAnswerWithStatusZeroIsASuccess) {
  const std::string log_line = "01-15 10:00:00.100  5120  5120 I Game    : ready";
  const std::string adb_failed = "ADB command failed: ";
  const std::string app_failed = "ADB error: ";
  const Exchange exchanges[] = {
      {{"log"}, "logcat -d -t 100", success(log_line + "\n"), adb_failed, true},
      {{"adb", "logcat", "-n", "5"}, "logcat -d -t 5", success(log_line + "\n"), adb_failed, true},
      {{"shell", "tool", "run"}, "tool run", success("ran\n"), adb_failed, true, true},
      {{"adb", "shell", "tool", "run"}, "tool run", success("ran\n"), adb_failed, true, true},
      {{"adb", "setprop", "debug.vorn", "1"}, "setprop debug.vorn 1", success(""), adb_failed},
      {{"app", "stop", "com.example.game"}, "am force-stop com.example.game",
       {0, "", "\u2713 Stopped com.example.game\n"}, app_failed},
      {{"app", "list", "-f", "com.example.game", "--format", "plain"}, "pm list packages -3",
       success("com.example.game\n"), app_failed},
      {{"app", "launch", "com.example.game"},
       "monkey -p com.example.game -c android.intent.category.LAUNCHER 1",
       {0, "", "\u2713 Launched com.example.game\n"}, app_failed},
      // Last: a whole one takes the package away.
      {{"adb", "uninstall", "com.example.game"}, "pm uninstall com.example.game",
       success("Success\n"), adb_failed},
  };
  for (const Fault fault : kFaults) {
    std::string rules;
    for (const auto& exchange : exchanges) {
      const std::string one = rule(exchange.line, fault);
      if (!one.empty()) rules += one + ",\n";
    }
    SimOptions options;
    options.scenario = "apps";
    options.overrides_json = R"({"logcat": [")" + log_line + R"("], "commands": [)" + rules +
                             R"({"match": "tool run", "stdout": "ran\n"}]})";
    HeadsetSim& sim = h.add_simulator(options);
    for (const auto& exchange : exchanges) {
      std::string command;
      for (const auto& word : exchange.args) command += (command.empty() ? "" : " ") + word;
      SCOPED_TRACE(fault_name(fault) + ": " + command);
      // A headset that went away comes back before the next command.
      h.wait_for_state(sim.serial(), "device");
      std::vector<std::string> args = {"--device", sim.serial()};
      args.insert(args.end(), exchange.args.begin(), exchange.args.end());
      EXPECT_EQ(vorn::test::shown(h.run_vorn(args, GetParam())), shown_for(exchange, fault));
    }
    sim.stop();
  }
}

}  // namespace
