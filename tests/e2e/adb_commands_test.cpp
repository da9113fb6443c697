// The `adb`, `log`, `shell` and `audio` commands of the built vorn against the
// private adb server and simulated headsets, once per backend: the exact
// device command lines (from the simulator's log) and the exact output.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "e2e/device_e2e.hpp"
#include "e2e/run_vorn.hpp"
#include "support/device_harness.hpp"
#include "support/file_tree.hpp"
#include "support/processes.hpp"
#include "support/pty_session.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace vorn::test {

// The backend's name in test names and messages.
void PrintTo(Backend backend, std::ostream* os) {
  *os << (backend == Backend::Cli ? "Cli" : "Builtin");
}

}  // namespace vorn::test

namespace {

using vorn::platform::ProcessResult;
using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::EnvList;
using vorn::test::HeadsetSim;
using vorn::test::SimOptions;
using vorn::test::whole_answer_line;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

using vorn::test::Shown;
using vorn::test::shown;
using vorn::test::success;

Shown failure(std::string message) {
  return {1, "", "Error: " + message + "\n"};
}

SimOptions with_overrides(std::string json) {
  SimOptions o;
  o.overrides_json = std::move(json);
  return o;
}

// A vorn run in the background whose standard output (with `merged`, its
// standard error too, as `2>&1` gives them) is watched as it comes.
class WatchedRun {
 public:
  WatchedRun(std::vector<std::string> argv, const DeviceHarness& h, Backend backend,
             bool merged = false) {
    vorn::platform::ProcessOptions p;
    p.argv = std::move(argv);
    p.argv.insert(p.argv.begin(), VORN_BINARY);
    if (merged) p.argv.insert(p.argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
    p.env = h.env(backend);
    p.cwd = h.workdir().string();
    p.timeout = std::chrono::seconds(60);
    p.on_stdout = [this](std::string_view chunk) {
      std::lock_guard lock(m_);
      seen_ += chunk;
    };
    runner_ = std::jthread([this, p] {
      result_ = vorn::platform::run_process(p);
      ended_ = true;
    });
  }
  // Whether `text` has been seen within 10 s (or before the run ended).
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(m_);
        if (seen_.find(text) != std::string::npos) return true;
      }
      if (ended_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  bool ended() const { return ended_; }
  std::string seen() {
    std::lock_guard lock(m_);
    return seen_;
  }
  const ProcessResult& finish() {
    runner_.join();
    return result_;
  }

 private:
  std::mutex m_;
  std::string seen_;
  std::atomic<bool> ended_ = false;
  ProcessResult result_;
  std::jthread runner_;
};

// `size` bytes of every value, the same for the same seed.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (auto& byte : bytes) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<char>(seed >> 24);
  }
  return bytes;
}

class AdbCommands : public ::testing::TestWithParam<Backend> {
 protected:
  ProcessResult vorn(const std::vector<std::string>& args, const EnvList& env = {}) const {
    return h.run_vorn(args, GetParam(), env);
  }
  Shown run(const std::vector<std::string>& args, const EnvList& env = {}) const {
    return shown(vorn(args, env));
  }
  // The device's own answer to a shell line, through Debian's adb.
  std::string device_output(const HeadsetSim& sim, const std::string& line) const {
    return h.adb({"-s", sim.serial(), "shell", line}).out;
  }
  fs::path config_dir() const { return h.workdir() / "config"; }

  DeviceHarness h;
};

INSTANTIATE_TEST_SUITE_P(Backends, AdbCommands, ::testing::Values(Backend::Cli, Backend::Builtin),
                         [](const auto& info) {
                           return info.param == Backend::Cli ? "Cli" : "Builtin";
                         });

TEST(AdbVersion, NeedsNoDeviceAndNoAdb) {
  DeviceHarness h;
  const Shown expected =
      success("vorn version 1.2.1.2.140\nPelinor Debug Bridge - ADB-compatible interface\n");
  EXPECT_EQ(shown(h.run_vorn({"adb", "version"}, Backend::Cli,
                             {{"VORN_ADB_PATH", (h.workdir() / "no-adb").string()}})),
            expected);
  EXPECT_EQ(shown(h.run_vorn({"adb", "version"}, Backend::Builtin)), expected);
}

TEST_P(AdbCommands, DevicesListsWhatTheServerSees) {
  EXPECT_EQ(run({"adb", "devices"}), success("List of devices attached\n\n"));

  auto& sim = h.add_simulator();
  // adb's own listing names the transport id the server gave the headset.
  std::string listed = h.adb({"devices", "-l"}).out;
  auto at = listed.find("transport_id:");
  ASSERT_NE(at, std::string::npos) << listed;
  std::string transport = listed.substr(at + 13, listed.find('\n', at) - at - 13);

  EXPECT_EQ(run({"adb", "devices", "-l"}),
            success("List of devices attached\n" + sim.serial() +
                    "\tdevice product:vyrel2 model:Vyrel_2 device:vyrel2 transport_id:" +
                    transport + "\n\n"));
  // Neither the output format nor a device selection changes the listing.
  EXPECT_EQ(run({"--format", "json", "adb", "devices", "--device", "HS-elsewhere"}),
            success("List of devices attached\n" + sim.serial() + "\tdevice\n\n"));
}

// A server port that is no port is refused, naming it, as adb refuses it:
// taken for the default, it reached a server the user did not mean.
TEST_P(AdbCommands, AServerPortThatIsNoPortIsRefused) {
  EXPECT_EQ(run({"adb", "devices"}, {{"ANDROID_ADB_SERVER_PORT", "46533\n"}}),
            failure(GetParam() == Backend::Cli
                        ? "ADB command failed: adb: $ANDROID_ADB_SERVER_PORT must be a positive "
                          "number less than 65535: got \"46533\n\""
                        : "ADB command failed: ANDROID_ADB_SERVER_PORT must be a port number from "
                          "1 to 65535, not \"46533\\n\""));
}

// The words of each line of a listing.
std::vector<Lines> listing_words(const std::string& text) {
  std::vector<Lines> lines;
  for (auto line : vorn::split_lines(text)) {
    Lines words;
    for (auto word : vorn::split_white_space(line)) words.emplace_back(word);
    if (!words.empty()) lines.push_back(std::move(words));
  }
  return lines;
}

// The long listing says what adb's own says, word for word and in its order.
// adb writes every byte of the model that is no letter or digit as "_", and
// the product and the device as the banner gave them; vorn writes a blank and
// every control or hidden character of those two as "_" too, so that none
// can drive the terminal or split a word (a blank in adb's own listing ends
// the word, but not the value), and keeps the rest.
TEST_P(AdbCommands, TheLongListingIsAdbs) {
  auto& plain = h.add_simulator(with_overrides(
      R"json({"properties": {"ro.product.model": "Vyrel 2 Pro+ (\u00e9)", "ro.product.name": "vyrel2pro"}})json"));
  const std::string adb_listing = h.adb({"devices", "-l"}).out;
  ASSERT_NE(adb_listing.find("model:Vyrel_2_Pro______ "), std::string::npos) << adb_listing;
  EXPECT_EQ(listing_words(run({"adb", "devices", "-l"}).out), listing_words(adb_listing));

  auto& odd = h.add_simulator(with_overrides(R"({"properties": {
    "ro.product.name": "vy\u001b[31mr-1.0 sim", "ro.product.model": "M\u009b2J",
    "ro.product.device": "d\u00e9v\u202e"}})"));
  const std::string listed = h.adb({"devices", "-l"}).out;
  auto transport_of = [&](const HeadsetSim& sim) {
    const auto line = listed.find(sim.serial());
    const auto at = listed.find("transport_id:", line);
    return listed.substr(at + 13, listed.find('\n', at) - at - 13);
  };
  ASSERT_NE(listed.find("product:vy\x1b[31mr-1.0 sim model:M__2J device:d\xC3\xA9v\xE2\x80\xAE"),
            std::string::npos)
      << listed;
  auto lines = listing_words(run({"adb", "devices", "-l"}).out);
  std::sort(lines.begin() + 1, lines.end());
  std::vector<Lines> expected = {
      {"List", "of", "devices", "attached"},
      {plain.serial(), "device", "product:vyrel2pro", "model:Vyrel_2_Pro______", "device:vyrel2",
       "transport_id:" + transport_of(plain)},
      {odd.serial(), "device", "product:vy_[31mr-1.0_sim", "model:M__2J", "device:d\u00e9v___",
       "transport_id:" + transport_of(odd)}};
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(lines, expected);
}

TEST_P(AdbCommands, LogcatArgumentsBecomeOneDeviceLine) {
  auto& sim = h.add_simulator(with_overrides(R"({"logcat": [
    "01-15 10:00:00.100  1021  1021 I ActivityManager: Start proc 5120:com.example.myapp/u0a130",
    "01-15 10:00:00.200  5120  5120 I MyApp   : onCreate",
    "01-15 10:00:00.300  5120  5133 W MyApp   : slow frame: 48 ms",
    "01-15 10:00:00.400  5120  5133 E AndroidRuntime: FATAL EXCEPTION: main",
    "01-15 10:00:00.500  5120  5120 D Unity   : frame 120"]})"));
  const std::string fatal =
      "01-15 10:00:00.400  5120  5133 E AndroidRuntime: FATAL EXCEPTION: main\n";
  const std::string slow = "01-15 10:00:00.300  5120  5133 W MyApp   : slow frame: 48 ms\n";
  struct Case {
    std::vector<std::string> args;
    Lines lines;
    Shown expected;
  };
  // Cases that clear the log come last.
  const Case cases[] = {
      {{"log", "-l", "E"}, {whole_answer_line("logcat -d -t 100 *:E")}, success(fatal)},
      {{"adb", "logcat", "-t", "MyApp", "--log-format", "brief"},
       {whole_answer_line("logcat -d -t 100 -v brief MyApp:V *:S")},
       success("I/MyApp   ( 5120): onCreate\nW/MyApp   ( 5120): slow frame: 48 ms\n")},
      {{"adb", "logcat", "-n", "2"},
       {whole_answer_line("logcat -d -t 2")},
       success(fatal + "01-15 10:00:00.500  5120  5120 D Unity   : frame 120\n")},
      {{"adb", "logcat", "-e", "slow.*ms", "--pid", "5120", "-b", "MAIN"},
       {whole_answer_line("logcat -d -t 100 -b main --pid 5120 -e 'slow.*ms'")},
       success(slow)},
      // A tag is one word on the device: what follows the ";" never runs.
      {{"adb", "logcat", "-t", "x;log -t Injected pwned", "-l", "bogus"},
       {whole_answer_line("logcat -d -t 100 'x;log -t Injected pwned:V' *:S")},
       success("")},
      {{"log", "-t", "Injected"}, {whole_answer_line("logcat -d -t 100 Injected:V *:S")}, success("")},
      {{"adb", "logcat", "--log-format", "json"},
       {},
       failure("Invalid format 'json'. Valid: brief, long, process, raw, tag, thread, "
               "threadtime, time")},
      // The log is cleared before the buffer is found wrong.
      {{"adb", "logcat", "-C", "-b", "kernel"},
       {whole_answer_line("logcat -c")},
       failure("Invalid buffer 'kernel'. Valid: main, system, crash, radio, events, all, default")},
      {{"log", "-c"}, {whole_answer_line("logcat -c"), whole_answer_line("logcat -d -t 100")}, success("")},
  };
  for (const auto& c : cases) {
    auto mark = sim.mark();
    EXPECT_EQ(run(c.args), c.expected) << c.args[1];
    EXPECT_EQ(sim.shell_commands(mark), c.lines) << c.args[1];
  }
}

TEST_P(AdbCommands, InvalidFilterPiecesAreSkippedWithAWarning) {
  auto& sim = h.add_simulator(with_overrides(R"({"logcat": [
    "01-15 10:00:00.200  5120  5120 I MyApp   : onCreate",
    "01-15 10:00:00.300  5120  5133 W MyApp   : slow frame: 48 ms"]})"));
  auto r = vorn({"adb", "logcat", "-F", "MyApp:W Unity:Q", "-n", "0"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "01-15 10:00:00.300  5120  5133 W MyApp   : slow frame: 48 ms\n");
  const std::string warning =
      " WARN Skipping invalid filter 'Unity:Q': Invalid priority in filter: Invalid log priority "
      "'Q'. Valid values: V, D, I, W, E, F, S (or verbose, debug, info, warning, error, fatal, "
      "silent)\n";
  EXPECT_TRUE(r.err.ends_with(warning) && r.err.find('\n') == r.err.size() - 1) << r.err;
  EXPECT_EQ(sim.shell_commands(), Lines{whole_answer_line("logcat -d MyApp:W")});
}

// Lines written while vorn follows the log reach its output at once. The log
// has no end of its own: one that stops as its headset goes away says that
// the headset's connection ended, whether or not the headset tells a
// command's exit status.
TEST_P(AdbCommands, FollowedLogcatStreamsLinesAsTheyArrive) {
  const std::string logcat = R"("logcat": [
    "01-15 10:00:00.100  5120  5120 I Game    : ready",
    "01-15 10:00:00.200  1021  1021 I Other   : hidden"])";
  for (const std::string features : {"", R"("features": ["stat_v2"], )"}) {
    SCOPED_TRACE(features.empty() ? "shell protocol" : "no shell protocol");
    auto& sim = h.add_simulator(with_overrides("{" + features + logcat + "}"));
    WatchedRun run({"--device", sim.serial(), "adb", "logcat", "-f", "-n", "5", "-t", "Game",
                    "--log-format", "tag"},
                   h, GetParam());
    EXPECT_TRUE(run.wait_for("I/Game    : ready\n"));
    h.adb({"-s", sim.serial(), "shell", "log -p e -t Game late"});
    EXPECT_TRUE(run.wait_for("E/Game    : late\n"));
    EXPECT_FALSE(run.ended()) << "the line came only when the run ended";
    sim.stop();
    EXPECT_EQ(shown(run.finish()),
              (Shown{1, "I/Game    : ready\nE/Game    : late\n",
                     "Error: ADB command failed: the connection to the headset " + sim.serial() +
                         " ended: it is offline now\n"}));
    if (GetParam() == Backend::Cli) {
      // adb quotes each word of its own logcat command line.
      EXPECT_EQ(sim.shell_commands().front(),
                R"(export ANDROID_LOG_TAGS="''"; exec logcat '-v' 'tag' '-T' '5' 'Game:V' '*:S')");
    }
  }
}

// `log -f` follows the log as `adb logcat` does, and with -n N (as `adb
// logcat -f -n N` and `-T N`) starts with the last N lines; Ctrl-C ends it
// with 130, and nothing it started goes on, here or on the headset.
TEST_P(AdbCommands, AFollowedLogEndsWithCtrlC) {
  auto& sim = h.add_simulator(with_overrides(R"({"logcat": [
    "01-15 10:00:00.100  5120  5120 I Game    : one",
    "01-15 10:00:00.200  5120  5120 I Game    : two",
    "01-15 10:00:00.300  5120  5120 I Game    : three"]})"));
  // The log as it is when the case starts (each case adds a line), as a
  // terminal shows it.
  const auto on_screen = [&](const Lines& logcat) {
    Lines args = {"-s", sim.serial(), "logcat", "-d"};
    args.insert(args.end(), logcat.begin(), logcat.end());
    std::string text = h.adb(args).out;
    std::string shown;
    for (char c : text) shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return shown;
  };
  const std::pair<Lines, Lines> cases[] = {
      {{"log", "-f"}, {}},
      {{"log", "-n", "2", "-f"}, {"-t", "2"}},
      {{"adb", "logcat", "-f", "-n", "2"}, {"-t", "2"}},
      {{"adb", "logcat", "-T", "2"}, {"-t", "2"}},
  };
  int written = 0;
  for (const auto& [args, dumped] : cases) {
    SCOPED_TRACE(args.back());
    const std::string first = on_screen(dumped);
    ASSERT_NE(first, "");
    const auto mark = sim.mark();
    EnvList env = h.env(GetParam());
    env.emplace_back("TERM", "xterm");
    Lines argv = {VORN_BINARY, "--device", sim.serial()};
    argv.insert(argv.end(), args.begin(), args.end());
    vorn::test::PtySession s(argv, env, 24, 200, h.workdir().string());
    ASSERT_TRUE(s.wait_for(first)) << s.screen();
    const std::string message = "written " + std::to_string(++written);
    h.adb({"-s", sim.serial(), "shell", "log -t Late '" + message + "'"});
    ASSERT_TRUE(s.wait_for(message + "\r\n")) << s.screen();
    // What the log held first, then the new line.
    EXPECT_EQ(s.screen().substr(0, first.size()), first);
    s.type("\x03");
    EXPECT_EQ(s.wait_exit(), 130) << s.screen();
    sim.wait_for("hangup", 1, mark);
    // No adb of vorn's still follows the log.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string words = vorn::test::proc_text(entry.path() / "cmdline");
      EXPECT_EQ(words.find(sim.serial() + std::string("\0logcat", 7)), std::string::npos) << words;
    }
  }
}

// The headset's log lines reach a terminal with what it would obey escaped;
// a pipe gets the headset's bytes as they are.
TEST_P(AdbCommands, TheLogIsEscapedOnlyOnATerminal) {
  auto& sim = h.add_simulator(with_overrides(R"({"commands": [{"match": "logcat -d -t 100",
    "stdout": "a\u001b[2Jb\u009b2Jc\u202ed\te\n"}]})"));
  const std::vector<std::string> args = {"log", "-d", sim.serial()};
  auto env = h.env(GetParam());
  env.emplace_back("TERM", "xterm");
  const auto on_terminal = vorn::test::run_vorn_on_terminal(args, env);
  EXPECT_EQ(on_terminal.exit_code, 0) << on_terminal.err;
  EXPECT_EQ(on_terminal.out, "a\\u{1b}[2Jb\\u{9b}2Jc\\u{202e}d\te\n");
  EXPECT_EQ(run(args), success("a\x1b[2Jb\u009b2Jc\u202ed\te\n"));
}

TEST_P(AdbCommands, ShellRunsTheWordsAsOneLine) {
  auto& sim = h.add_simulator();
  const std::string listing = device_output(sim, "ls -la /sdcard");
  ASSERT_NE(listing.find("Download"), std::string::npos) << listing;
  struct Case {
    std::vector<std::string> args;
    Lines lines;
    Shown expected;
  };
  const Case cases[] = {
      {{"adb", "shell", "ls", "-la", "/sdcard"},
       {whole_answer_line("ls -la /sdcard")},
       success(listing)},
      {{"shell", "--", "echo", "hi"}, {whole_answer_line("echo hi")}, success("hi\n")},
      {{"adb", "shell", "echo", "a  b"}, {whole_answer_line("echo a  b")}, success("a b\n")},
      {{"--json", "shell", "getprop", "ro.product.model"},
       {whole_answer_line("getprop ro.product.model")},
       success("Vyrel 2\n")},
      // No command: the headset's own shell, which reads its commands from
      // what is piped in (nothing here: see terminal_shell_test.cpp).
      {{"adb", "shell"}, {""}, success("")},
      {{"shell"}, {""}, success("")},
      // A line that begins with "-" is the device's, through adb as built in;
      // the command's error output is shown as adb shows it.
      {{"adb", "shell", "--", "-x"},
       {whole_answer_line("-x")},
       {127, "", "/system/bin/sh: -x: inaccessible or not found\n"}},
      // Words of adb's device errors in what a command prints that succeeds
      // are its outputs.
      {{"adb", "shell", "echo device offline; echo error: device offline >&2"},
       {whole_answer_line("echo device offline; echo error: device offline >&2")},
       {0, "device offline\n", "error: device offline\n"}},
      // The error output of a command that succeeds is shown too.
      {{"shell", "echo out; echo note >&2"},
       {whole_answer_line("echo out; echo note >&2")},
       {0, "out\n", "note\n"}},
  };
  for (const auto& c : cases) {
    auto mark = sim.mark();
    EXPECT_EQ(run(c.args), c.expected) << c.args.back();
    EXPECT_EQ(sim.shell_commands(mark), c.lines) << c.args.back();
  }
}

// A command that fails ends vorn with its own exit status, as it ends adb;
// one that printed no reason is named by that status.
TEST_P(AdbCommands, ShellEndsWithTheCommandsExitStatus) {
  auto& sim = h.add_simulator(with_overrides(R"({"commands": [
    {"match": "test -f /sdcard/none", "exit": 1}]})"));
  auto status = [](int code, std::string out = "") {
    return Shown{code, std::move(out),
                 fmt::format("Error: ADB command failed: command exited with status {}\n", code)};
  };
  const std::pair<std::vector<std::string>, Shown> cases[] = {
      {{"shell", "exit 7"}, status(7)},
      {{"shell", "false"}, status(1)},
      {{"adb", "shell", "test", "-f", "/sdcard/none"}, status(1)},
      {{"shell", "echo partial; exit 3"}, status(3, "partial\n")},
      // A reason on the error output is shown as the command wrote it, and
      // not told again.
      {{"adb", "shell", "echo no such thing >&2; exit 4"}, {4, "", "no such thing\n"}},
      // Also when its words read like adb's own: the command ran to its end.
      {{"adb", "shell", "echo error: device offline >&2; exit 4"}, {4, "", "error: device offline\n"}},
      {{"shell", "echo error: x >&2; echo more >&2; exit 2"}, {2, "", "error: x\nmore\n"}},
      {{"shell", "exit 0"}, success("")},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(run(args), expected) << args.back();
  }
  // What adb itself gives, for comparison.
  EXPECT_EQ(h.adb({"-s", sim.serial(), "shell", "exit 7"}).exit_code, 7);
}

// What the command prints reaches standard output as soon as it has come,
// while the command still runs: a line, a prompt without its line end, a
// "\r" progress line each time it changes; not when the next output comes,
// nor at its end.
TEST_P(AdbCommands, ShellOutputStreamsAsItArrives) {
  h.add_simulator();
  struct Step {
    std::string seen;  // all that is seen by then
    std::chrono::milliseconds within;  // of the start
  };
  struct Case {
    std::string line;
    std::vector<Step> steps;
    std::string out;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"echo first; sleep 3; echo second", {{"first\n", milliseconds(1000)}}, "first\nsecond\n"},
      {"printf \"Password: \"; sleep 3", {{"Password: ", milliseconds(1000)}}, "Password: "},
      {"printf '\\r 1%%'; sleep 1; printf '\\r 2%%'; sleep 1; printf '\\r 3%%'; sleep 1; echo",
       {{"\r 1%", milliseconds(1000)}, {"\r 1%\r 2%", milliseconds(2000)},
        {"\r 1%\r 2%\r 3%", milliseconds(3000)}},
       "\r 1%\r 2%\r 3%\n"},
  };
  for (const auto& c : cases) {
    for (const Lines& shell : {Lines{"shell"}, Lines{"adb", "shell"}}) {
      SCOPED_TRACE(shell.front() + ": " + c.line);
      Lines args = shell;
      args.push_back(c.line);
      const auto start = std::chrono::steady_clock::now();
      WatchedRun run(args, h, GetParam());
      for (const auto& step : c.steps) {
        EXPECT_TRUE(run.wait_for(step.seen));
        // vorn's own start and the exchange, not the second until the next
        // output.
        EXPECT_LT(std::chrono::steady_clock::now() - start, step.within) << step.seen;
        EXPECT_EQ(run.seen(), step.seen) << "the output came only with the next";
      }
      EXPECT_EQ(shown(run.finish()), success(c.out));
    }
  }
}

// Standard output and standard error reach a pipe that takes both (2>&1)
// in the order the command wrote them, as adb gives them on the built-in
// client; through the adb executable, whose two outputs come apart, each
// line stays a line of its own.
TEST_P(AdbCommands, BothOutputsKeepTheirOrderAndTheirLines) {
  auto& sim = h.add_simulator();
  auto merged = [&](const std::string& program, const Lines& args, const EnvList& env) {
    vorn::platform::ProcessOptions p;
    p.argv = {"sh", "-c", "\"$0\" \"$@\" 2>&1", program};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.env = env;
    p.cwd = h.workdir().string();
    p.timeout = std::chrono::seconds(60);
    return vorn::platform::run_process(p);
  };
  // At once, and paced so that each output's piece comes on its own.
  for (const std::string line :
       {"echo l1; echo e1 >&2; echo l2; echo e2 >&2; echo l3",
        "echo l1; sleep 0.2; echo e1 >&2; sleep 0.2; echo l2; sleep 0.2; echo e2 >&2; sleep 0.2; "
        "echo l3"}) {
    const auto adb = merged(DeviceHarness::adb_path(), {"-s", sim.serial(), "shell", line},
                            h.env(Backend::Cli));
    ASSERT_EQ(adb.out, "l1\ne1\nl2\ne2\nl3\n");
    for (const Lines& shell : {Lines{"shell"}, Lines{"adb", "shell"}}) {
      Lines args = shell;
      args.push_back(line);
      SCOPED_TRACE(args.front() + ": " + line);
      const auto ran = merged(VORN_BINARY, args, h.env(GetParam()));
      EXPECT_EQ(ran.exit_code, 0) << ran.out;
      if (GetParam() == Backend::Builtin) {
        EXPECT_EQ(ran.out, adb.out);
        continue;
      }
      // Each output's lines whole and in their order, whatever the order
      // between the two.
      Lines out, err;
      for (const auto& each : vorn::split_lines(ran.out)) {
        (each.starts_with("l") ? out : err).emplace_back(each);
      }
      EXPECT_EQ(out, (Lines{"l1", "l2", "l3"})) << ran.out;
      EXPECT_EQ(err, (Lines{"e1", "e2"})) << ran.out;
      EXPECT_TRUE(ran.out.ends_with('\n')) << ran.out;
    }
  }
}

// A line of the command's error output that reads like adb's own error
// goes on as it comes, in its place between the output's lines: only adb's
// last words, before it exits, could be taken for it (adb's own errors are
// told in ShellAndUninstallSayWhyTheHeadsetCannotBeUsed).
TEST_P(AdbCommands, AnErrorLineOfTheCommandsGoesOnAsItComes) {
  h.add_simulator();
  struct Case {
    std::string line;
    std::string first;  // what is seen within a second
    std::string whole;  // what is seen in all
  };
  const Case cases[] = {
      {R"(echo l1; sleep 0.2; echo "error: e1" >&2; sleep 0.2; echo l2)", "l1\nerror: e1\nl2\n",
       "l1\nerror: e1\nl2\n"},
      {R"(echo step1; echo "error: disk almost full" >&2; sleep 2; echo step2)",
       "step1\nerror: disk almost full\n", "step1\nerror: disk almost full\nstep2\n"},
      // Before any output, while adb could still be about to say its own.
      {R"(echo "error: e0" >&2; echo "more" >&2; sleep 2; echo l1)", "error: e0\nmore\n",
       "error: e0\nmore\nl1\n"},
  };
  for (const auto& c : cases) {
    for (const Lines& shell : {Lines{"shell"}, Lines{"adb", "shell"}}) {
      Lines args = shell;
      args.push_back(c.line);
      SCOPED_TRACE(args.front() + ": " + c.line);
      const auto start = std::chrono::steady_clock::now();
      WatchedRun run(args, h, GetParam(), true);
      EXPECT_TRUE(run.wait_for(c.first)) << run.seen();
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
      EXPECT_EQ(shown(run.finish()), success(c.whole));
    }
  }
}

// A command longer than a shell request carries fails before anything is
// sent, in the sizes the user typed it in once quoted, with the same most on
// both backends: 65535 bytes of a request, less the shell service's name as
// the adb executable words it with this terminal type
// ("shell,v2,TERM=xterm-256color,raw:", 33 bytes) and the answer's end around
// the command (81). Each ' costs 4 bytes once quoted.
TEST_P(AdbCommands, ALineTooLongForTheHeadsetFailsBeforeItIsSent) {
  auto& sim = h.add_simulator();
  const EnvList terminal = {{"TERM", "xterm-256color"}};
  auto too_long = [](std::size_t quoted) {
    return failure(fmt::format(
        "ADB command failed: the command is {} bytes once quoted for the headset's shell; at "
        "most 65421 fit: pass a script file instead",
        quoted));
  };
  // "echo " and the letters, in two quotes: 65421 bytes at the most.
  const std::string fits(65414, 'a');
  const std::pair<Lines, Shown> refused[] = {
      {{"shell", std::string(17000, '\'')}, too_long(68002)},
      {{"adb", "shell", "echo " + fits + "a"}, too_long(65422)},
  };
  for (const auto& [args, expected] : refused) {
    const auto mark = sim.mark();
    EXPECT_EQ(run(args, terminal), expected) << args.front();
    // Nothing reached the headset (its lines are too long to show).
    EXPECT_EQ(sim.shell_commands(mark).size(), 0u) << args.front();
  }
  for (const Lines& shell : {Lines{"shell"}, Lines{"adb", "shell"}}) {
    Lines args = shell;
    args.push_back("echo " + fits);
    EXPECT_EQ(run(args, terminal), success(fits + "\n")) << shell.front();
  }
}

// What the headset prints reaches standard output as the bytes it printed,
// whatever they are, as adb gives them: no text decoding on the way.
TEST_P(AdbCommands, ShellPassesOnTheHeadsetsBytes) {
  auto& sim = h.add_simulator();
  const vorn::test::TempDir local;
  const std::string random = random_bytes(1 << 20, 94);
  const std::pair<std::string, std::string> files[] = {
      {"random.bin", random}, {"latin1.txt", "caf\xE9 cr\xE8me\n"}, {"crlf.txt", "a\r\nb\r\n"}};
  for (const auto& [name, content] : files) {
    const auto pushed = h.adb({"-s", sim.serial(), "push",
                               vorn::test::write_file(local / name, content).string(),
                               "/sdcard/" + name});
    ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
  }
  struct Case {
    std::string line;
    std::optional<std::string> content;  // what the file holds, where there is one
  };
  const Case cases[] = {
      {"cat /sdcard/random.bin", random},
      {"screencap -p", std::nullopt},
      {"cat /sdcard/latin1.txt", "caf\xE9 cr\xE8me\n"},
      {"cat /sdcard/crlf.txt", "a\r\nb\r\n"},
  };
  for (const auto& c : cases) {
    const auto adb = h.adb({"-s", sim.serial(), "shell", c.line});
    ASSERT_EQ(adb.exit_code, 0) << adb.err;
    if (c.content) {
      ASSERT_EQ(adb.out, *c.content) << c.line;
    }
    for (const Lines& shell : {Lines{"shell"}, Lines{"adb", "shell"}}) {
      Lines args = shell;
      args.push_back(c.line);
      const auto ran = vorn(args);
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
      EXPECT_EQ(ran.err, "");
      EXPECT_TRUE(ran.out == adb.out)
          << args.front() << " " << c.line << ": " << ran.out.size() << " bytes, adb gave "
          << adb.out.size() << "; the first differ at "
          << std::distance(ran.out.begin(),
                           std::mismatch(ran.out.begin(), ran.out.end(), adb.out.begin(),
                                         adb.out.end())
                               .first);
    }
  }
}

// What is piped or redirected into vorn reaches the headset's command whole,
// and its end ends the command's input, as adb passes it on; -n keeps the
// command's input closed (a terminal's typed input: terminal_shell_test.cpp).
TEST_P(AdbCommands, ShellPassesOnWhatIsPipedIn) {
  auto& sim = h.add_simulator();
  const std::string data = random_bytes(1 << 20, 3);
  for (const Lines& shell : {Lines{"shell"}, Lines{"adb", "shell"}}) {
    SCOPED_TRACE(shell.front());
    const std::string file = "/sdcard/piped-" + shell.front();
    Lines args = shell;
    args.push_back("cat > " + file);
    EXPECT_EQ(shown(h.run_vorn(args, GetParam(), {}, data)), success(""));
    const auto arrived = h.adb({"-s", sim.serial(), "shell", "cat " + file});
    EXPECT_TRUE(arrived.out == data) << arrived.out.size() << " bytes arrived";
    Lines closed = shell;
    closed.insert(closed.end(), {"-n", "cat"});
    EXPECT_EQ(shown(h.run_vorn(closed, GetParam(), {}, "not for the headset\n")), success(""));
  }
  // A loop that reads its own input runs its command once a line with -n;
  // without it the first command takes the rest of the loop's input. The
  // command lasts a moment, as adb reads its input beside the command and
  // takes none once the command has ended.
  const std::string loop =
      R"(printf 'a\nb\n' | while read s; do "$0" shell $1 "sleep 0.3; echo $s"; done)";
  for (const auto& [option, expected] :
       {std::pair<std::string, std::string>{"-n", "a\nb\n"}, {"--", "a\n"}}) {
    vorn::platform::ProcessOptions p;
    p.argv = {"sh", "-c", loop, VORN_BINARY, option};
    p.env = h.env(GetParam());
    p.cwd = h.workdir().string();
    p.timeout = std::chrono::seconds(60);
    const auto ran = vorn::platform::run_process(p);
    EXPECT_EQ(ran.out, expected) << option << ": " << ran.err;
  }
}

// A headset whose shell is a real one behind adbd's pipes, on both shell
// protocols: a job the command leaves running writes after the command has
// ended, and what it writes is the command's output, as adb gives it, with
// the command's status; the answer's end never shows, wherever it came. A
// job that keeps the output open for ever does not hold vorn: once the
// command has ended, what follows has a few seconds.
TEST_P(AdbCommands, ShellPassesOnWhatAJobWritesAfterTheCommandEnded) {
  for (const std::string features : {R"(["shell_v2"])", "[]"}) {
    SCOPED_TRACE(features);
    auto& sim = h.add_simulator(
        with_overrides(R"({"real_shell": "/bin/dash", "features": )" + features + "}"));
    // The line, and how many times it runs: a job's output and the end race.
    std::vector<std::pair<std::string, int>> lines = {{"(sleep 0.2; echo late) & echo now", 20},
                                                      {"echo a &", 20}};
    // Without the shell protocol adb tells no status of the command's.
    if (features != "[]") {
      lines.emplace_back("echo out; (sleep 0.5; echo err >&2; exit 4) & exit 3", 3);
    }
    for (auto [line, runs] : lines) {
      const auto adb = h.adb({"-s", sim.serial(), "shell", line});
      const Shown expected{adb.exit_code, adb.out, adb.err};
      ASSERT_NE(adb.out, "") << line;
      if (features == "[]") runs = 3;
      // `adb shell` takes the same way as `shell`: once is enough.
      for (const Lines& shell : {Lines{"shell"}, Lines{"adb", "shell"}}) {
        Lines args = {"--device", sim.serial()};
        args.insert(args.end(), shell.begin(), shell.end());
        args.push_back(line);
        for (int i = 0; i < (shell.size() == 1 ? runs : 1); ++i) {
          ASSERT_EQ(run(args), expected) << shell.front() << " " << line << ", run " << i + 1;
        }
      }
    }
    const auto start = std::chrono::steady_clock::now();
    const auto mark = sim.mark();
    EXPECT_EQ(run({"--device", sim.serial(), "shell", "echo started; sleep 60 &"}),
              success("started\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The job went with the stream.
    sim.wait_for("hangup", 1, mark);
  }
}

// A shell that dies of a signal ends with the status adb gives it (128+N),
// and so does vorn; a syntax error of the user's line reads as the shell
// says it of the line alone.
TEST_P(AdbCommands, TheShellsOwnEndIsVorns) {
  auto& sim = h.add_simulator(with_overrides(R"({"real_shell": "/bin/dash"})"));
  const std::pair<std::string, Shown> cases[] = {
      {"echo a; kill -9 $$",
       {137, "a\n", "Error: ADB command failed: command exited with status 137\n"}},
      {"echo a; kill -TERM $$",
       {143, "a\n", "Error: ADB command failed: command exited with status 143\n"}},
      {"echo )", {2, "", "/bin/dash: 1: Syntax error: \")\" unexpected\n"}},
      {"nosuch", {127, "", "/bin/dash: 1: nosuch: not found\n"}},
  };
  for (const auto& [line, expected] : cases) {
    const auto adb = h.adb({"-s", sim.serial(), "shell", line});
    EXPECT_EQ(adb.exit_code, expected.code) << line;
    EXPECT_EQ(adb.out, expected.out) << line;
    for (const Lines& shell : {Lines{"shell"}, Lines{"adb", "shell"}}) {
      Lines args = {"--device", sim.serial()};
      args.insert(args.end(), shell.begin(), shell.end());
      args.push_back(line);
      EXPECT_EQ(run(args), expected) << shell.front() << " " << line;
    }
  }
}

// Over a link that brings the output one byte at a time, 70 ms apart, with
// or without the shell protocol, the answer's end shows nothing of its own,
// not even its line end: the output is the command's, as adb gives it.
TEST_P(AdbCommands, ALinkThatTricklesShowsNothingOfTheAnswersEnd) {
  struct Case {
    std::string features, line, output;
  };
  // Each byte of the end takes its 70 ms: one line each way.
  const Case cases[] = {{R"("features": ["stat_v2"], )", "echo hi", "hi\n"},
                        {"", "printf hi", "hi"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.features.empty() ? "shell protocol" : "no shell protocol");
    auto& sim = h.add_simulator(with_overrides("{" + c.features + R"("shell_trickle": 0.07})"));
    EXPECT_EQ(run({"--device", sim.serial(), "shell", c.line}), vorn::test::success(c.output))
        << c.line;
  }
}

// A job's output passes on for as long as it keeps coming: only 2 s of
// silence after the answer's end, with the stream still open, end it, and
// then vorn says so in one line; a job that writes nothing holds nothing up.
TEST_P(AdbCommands, AJobsOutputIsCutOnlyBySilence) {
  auto& sim = h.add_simulator(with_overrides(R"({"real_shell": "/bin/dash"})"));
  std::string eight;
  for (int i = 1; i <= 8; ++i) eight += "j" + std::to_string(i) + "\n";
  const std::string note =
      "vorn: a job the command left running sent nothing for 2 s, so what it writes later is not "
      "shown (to keep a job's output: nohup COMMAND > FILE &)\n";
  const std::pair<std::string, Shown> cases[] = {
      {"(for i in 1 2 3 4 5 6 7 8; do echo j$i; sleep 0.5; done) & echo now",
       success("now\n" + eight)},
      {"(sleep 0.5; echo j1; sleep 4; echo j2) & echo now", {0, "now\nj1\n", note}},
      {"sleep 30 > /dev/null 2>&1 & echo now", success("now\n")},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(run({"--device", sim.serial(), "shell", line}), expected) << line;
  }
}

// A transport that holds the last bytes of an answer back (a packet that
// comes 200 ms late, as over Wi-Fi) changes nothing of what the user sees:
// the command's output, whole, and not a byte of vorn's own end.
TEST_P(AdbCommands, ALatePacketShowsNothingOfVorns) {
  auto& sim = h.add_simulator(
      with_overrides(R"({"real_shell": "/bin/dash", "late_tail": {"bytes": 30, "seconds": 0.2}})"));
  const std::pair<std::string, Shown> cases[] = {
      {"echo hi", success("hi\n")},
      {"printf 'no line end'", success("no line end")},
      {"echo out; echo err >&2; exit 3", {3, "out\n", "err\n"}},
  };
  for (const auto& [line, expected] : cases) {
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(run({"--device", sim.serial(), "shell", line}), expected)
          << line << ", run " << i + 1;
    }
  }
}

// A headset without the shell protocol can carry neither a command's input
// nor its end: what is piped in is refused before anything runs, on both
// backends, and -n or an input at its end (/dev/null) runs the command.
TEST_P(AdbCommands, InputForAHeadsetWithoutTheShellProtocolIsRefused) {
  auto& sim = h.add_simulator(with_overrides(R"({"features": ["stat_v2"]})"));
  const Shown refused = failure(
      "ADB command failed: the headset has no shell protocol (shell_v2), which alone carries a "
      "command's input and its end: pass -n to run the command without what is piped in");
  struct Case {
    Lines args;
    std::optional<std::string> input;  // none: /dev/null
    Shown expected;
    Lines lines;
  };
  const Case cases[] = {
      {{"shell", "echo ran"}, "data\n", refused, {}},
      {{"adb", "shell", "echo ran"}, "data\n", refused, {}},
      {{"shell", "-n", "echo ran"}, "data\n", success("ran\n"), {whole_answer_line("echo ran")}},
      {{"adb", "shell", "echo ran"}, std::nullopt, success("ran\n"), {whole_answer_line("echo ran")}},
  };
  for (const auto& c : cases) {
    const auto mark = sim.mark();
    EXPECT_EQ(shown(h.run_vorn(c.args, GetParam(), {}, c.input)), c.expected) << c.args[1];
    EXPECT_EQ(sim.shell_commands(mark), c.lines) << c.args[1];
  }
}

TEST_P(AdbCommands, PushAndPullRoundTrip) {
  auto& sim = h.add_simulator();
  vorn::test::write_file(h.workdir() / "up.txt", "pushed bytes\n");
  EXPECT_EQ(run({"adb", "push", "up.txt", "/sdcard/Download/up.txt"}),
            success("1 file pushed. up.txt -> /sdcard/Download/up.txt\n"));
  EXPECT_EQ(run({"adb", "pull", "/sdcard/Download/up.txt", "back.txt"}),
            success("1 file pulled. /sdcard/Download/up.txt -> back.txt\n"));
  EXPECT_EQ(vorn::test::read_file(h.workdir() / "back.txt"), "pushed bytes\n");
  EXPECT_EQ(run({"adb", "pull", "/sdcard/Download/notes.txt"}),
            success("1 file pulled. /sdcard/Download/notes.txt -> ./notes.txt\n"));
  EXPECT_EQ(vorn::test::read_file(h.workdir() / "notes.txt"), "hello from the headset\n");

  auto mark = sim.mark();
  EXPECT_EQ(run({"adb", "push", "missing.txt", "/sdcard/"}),
            failure("Local file not found: missing.txt"));
  EXPECT_EQ(sim.services(mark), Lines{}) << "the device was contacted";
  auto pulled = run({"adb", "pull", "/sdcard/none.txt", "none.txt"});
  EXPECT_EQ(pulled.code, 1);
  EXPECT_EQ(pulled.out, "");
}

// A folder pushes as adb pushes it, on both backends: every file and
// folder, empty ones too, modes kept, adb's count; into a folder that is
// there already under its own name, as a file does.
TEST_P(AdbCommands, AFolderPushesAsAdbPushesIt) {
  auto& sim = h.add_simulator(
      with_overrides(R"({"files": {"/sdcard/ro/one": {"dir": true, "perm": "0555"}}})"));
  const fs::path local = h.workdir() / "dirA";
  vorn::test::write_file(local / "a.txt", "a\n");
  vorn::test::write_file(local / "run.sh", "#!/bin/sh\n", 0755);
  vorn::test::write_file(local / "sub" / "b.txt", "b\n");
  fs::create_directories(local / "empty");
  fs::create_directories(local / "sub" / "deeper");
  EXPECT_EQ(run({"adb", "push", "dirA", "/sdcard/dirA"}),
            success("3 files pushed, 0 skipped. dirA -> /sdcard/dirA\n"));
  EXPECT_EQ(device_output(sim, "stat -c '%a %n' /sdcard/dirA/run.sh /sdcard/dirA/a.txt"),
            "755 /sdcard/dirA/run.sh\n644 /sdcard/dirA/a.txt\n");
  EXPECT_EQ(run({"adb", "pull", "/sdcard/dirA", "back"}),
            success("3 files pulled, 0 skipped. /sdcard/dirA -> back\n"));
  EXPECT_EQ(vorn::test::file_tree_contents(h.workdir() / "back"),
            vorn::test::file_tree_contents(local));
  // Pushed again: into the folder that is there now, as adb puts it.
  EXPECT_EQ(run({"adb", "push", "dirA/", "/sdcard/dirA/"}),
            success("3 files pushed, 0 skipped. dirA/ -> /sdcard/dirA/\n"));
  EXPECT_EQ(device_output(sim, "ls -d /sdcard/dirA/dirA/empty /sdcard/dirA/dirA/sub/deeper"),
            "/sdcard/dirA/dirA/empty\n/sdcard/dirA/dirA/sub/deeper\n");
  // A file into a folder, under its name.
  EXPECT_EQ(run({"adb", "push", "dirA/a.txt", "/sdcard/Download"}),
            success("1 file pushed. dirA/a.txt -> /sdcard/Download\n"));
  EXPECT_EQ(device_output(sim, "cat /sdcard/Download/a.txt"), "a\n");
  // A link goes as the link, as adb sends it.
  fs::create_directories(h.workdir() / "linked");
  fs::create_symlink("a.txt", h.workdir() / "linked" / "to_a");
  EXPECT_EQ(run({"adb", "push", "linked", "/sdcard/linked"}),
            success("1 file pushed, 0 skipped. linked -> /sdcard/linked\n"));
  EXPECT_NE(device_output(sim, "ls -la /sdcard/linked").find(" to_a -> a.txt\n"),
            std::string::npos);
  // A file the headset refuses, named in adb's words, whenever its refusal
  // is read, after how many files went.
  vorn::test::write_file(h.workdir() / "one" / "only.txt", "x");
  EXPECT_EQ(run({"adb", "push", "one", "/sdcard/ro"}),
            failure("ADB command failed: push failed: 0 of 1 file pushed; failed to copy "
                    "'one/only.txt' to '/sdcard/ro/one/only.txt': remote couldn't create file: "
                    "Permission denied"));
  // A folder onto a file, in adb's words.
  EXPECT_EQ(run({"adb", "push", "dirA", "/sdcard/Download/notes.txt"}),
            failure("ADB command failed: push failed: target '/sdcard/Download/notes.txt' is not a "
                    "directory"));
}

TEST_P(AdbCommands, InstallAndUninstall) {
  auto& sim = h.add_simulator(with_overrides(R"({"commands": [
    {"pattern": "pm install -d **", "exit": 1,
     "stdout": "Failure [INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected: Update version code 1 is older than current 142]\n"}]})"));
  vorn::test::write_file(h.workdir() / "app.apk", "PK\x03\x04");
  auto mark = sim.mark();
  EXPECT_EQ(run({"adb", "install", "-r", "app.apk"}), success("Success\n"));
  if (GetParam() == Backend::Cli) {
    EXPECT_EQ(sim.shell_commands(mark), (Lines{"pm 'install' '-r' '/data/local/tmp/app.apk'",
                                               "rm '/data/local/tmp/app.apk' </dev/null"}));
  } else {
    EXPECT_EQ(sim.shell_commands(mark),
              (Lines{whole_answer_line("pm install -r /data/local/tmp/app.apk"),
                     whole_answer_line("rm -f /data/local/tmp/app.apk")}));
  }
  EXPECT_NE(device_output(sim, "pm list packages -3").find("package:app\n"), std::string::npos);
  // The reason is the error's first line that names the failure: adb's output
  // puts the package manager's answer on a line of its own, the built-in
  // client's error is that answer alone.
  const std::string refused =
      "Failure [INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected: Update version code 1 is "
      "older than current 142]";
  EXPECT_EQ(run({"adb", "install", "--downgrade", "app.apk"}),
            failure("Installation failed: " + (GetParam() == Backend::Cli
                                                   ? refused
                                                   : "ADB command failed: " + refused +
                                                         " (exit status 1)")));

  mark = sim.mark();
  EXPECT_EQ(run({"adb", "install", "gone.apk"}), failure("APK file not found: gone.apk"));
  EXPECT_EQ(sim.services(mark), Lines{}) << "the device was contacted";

  mark = sim.mark();
  EXPECT_EQ(run({"adb", "uninstall", "com.example.vrgame"}), success("Success\n"));
  // The package manager's answer, read whole, in the same words on both
  // backends.
  EXPECT_EQ(run({"adb", "uninstall", "com.example.vrgame"}),
            failure("ADB command failed: Failure [DELETE_FAILED_INTERNAL_ERROR] (exit status 1)"));
  EXPECT_EQ(sim.shell_commands(mark), (Lines{whole_answer_line("pm uninstall com.example.vrgame"),
                                             whole_answer_line("pm uninstall com.example.vrgame")}));
}

// A headset that is attached but cannot be used is named in its state, the
// same words through either backend, and nothing is asked of it.
TEST_P(AdbCommands, ShellAndUninstallSayWhyTheHeadsetCannotBeUsed) {
  struct Case {
    std::string mode;
    std::string state;
    std::string app_prefix;
  };
  const Case cases[] = {
      {"unauthorized", "Device unauthorized. Please accept the debugging prompt on the device",
       "Authentication required: "},
      {"offline", "Device offline", "Connection error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    SimOptions options;
    options.mode = c.mode;
    auto& sim = h.add_simulator(options);
    const auto mark = sim.mark();
    // adb's own message, however many lines it takes, is no output of the
    // headset's.
    EXPECT_EQ(run({"-d", sim.serial(), "shell", "echo", "hi"}), failure(c.state));
    EXPECT_EQ(run({"-d", sim.serial(), "adb", "shell", "echo", "hi"}), failure(c.state));
    EXPECT_EQ(run({"-d", sim.serial(), "adb", "uninstall", "com.example.game"}), failure(c.state));
    EXPECT_EQ(run({"-d", sim.serial(), "app", "uninstall", "com.example.game"}),
              (Shown{1, "",
                     "Uninstalling com.example.game...\nError: " + c.app_prefix + c.state + "\n"}));
    EXPECT_EQ(sim.shell_commands(mark), Lines{});
    sim.stop();
  }
}

// Every adb subcommand falls back to the settings' default device, and reads
// the settings only when nothing else chose the headset.
TEST_P(AdbCommands, EverySubcommandUsesTheSettingsDefaultDevice) {
  auto& first = h.add_simulator();
  auto& second = h.add_simulator();
  vorn::test::write_file(h.workdir() / "app.apk", "PK\x03\x04");
  vorn::test::write_file(config_dir() / "config.json",
                         R"({"default_device": ")" + second.serial() + R"("})");
  auto first_mark = first.mark();
  EXPECT_EQ(run({"adb", "install", "app.apk"}), success("Success\n"));
  EXPECT_NE(device_output(second, "pm list packages -3").find("package:app\n"), std::string::npos);
  EXPECT_EQ(first.services(first_mark), Lines{});
  const auto second_mark = second.mark();
  EXPECT_EQ(run({"adb", "shell", "echo", "hi"}), success("hi\n"));
  EXPECT_EQ(first.services(first_mark), Lines{});
  EXPECT_EQ(second.shell_commands(second_mark), Lines{whole_answer_line("echo hi")});

  vorn::test::write_file(config_dir() / "config.json", "{");
  auto broken = run({"adb", "install", "-d", first.serial(), "app.apk"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_TRUE(
      broken.err.starts_with("Error: Failed to initialize app operations\n\nCaused by:\n"
                             "    Failed to parse config file "))
      << broken.err;
  EXPECT_EQ(run({"adb", "shell", "-d", first.serial(), "echo", "hi"}), success("hi\n"));
}

// A settings file that does not parse stops only the commands that need a
// setting of it: with no headset named, the only one attached is chosen, as
// without a default device, and the run says the default was not read.
TEST_P(AdbCommands, ABrokenSettingsFileStopsNoCommandThatNeedsNoSetting) {
  auto& sim = h.add_simulator();
  vorn::test::write_file(config_dir() / "config.json", "{");
  vorn::test::write_file(h.workdir() / "up.txt", "up\n");
  const std::pair<Lines, std::string> cases[] = {
      {{"adb", "shell", "echo", "hi"}, "hi\n"},
      {{"shell", "echo", "hi"}, "hi\n"},
      {{"adb", "push", "up.txt", "/sdcard/up.txt"}, "1 file pushed. up.txt -> /sdcard/up.txt\n"},
  };
  for (const auto& [args, out] : cases) {
    const Shown shown_run = run(args);
    EXPECT_EQ(shown_run.code, 0) << shown_run;
    EXPECT_EQ(shown_run.out, out);
    // One warning line, after the log's time stamp.
    EXPECT_NE(shown_run.err.find(" WARN No default device: Failed to parse config file "),
              std::string::npos)
        << shown_run.err;
    EXPECT_EQ(std::count(shown_run.err.begin(), shown_run.err.end(), '\n'), 1) << shown_run.err;
  }
  EXPECT_EQ(device_output(sim, "cat /sdcard/up.txt"), "up\n");
}

// A command that reads the headset's answer, or tells that a command
// succeeded, does so only for an answer that ended whole: one the headset's
// side cut short (whatever it ends with) fails, and so does a failure that a
// headset without the shell protocol tells without its status.
TEST_P(AdbCommands, OnlyAWholeAnswerIsTold) {
  const std::string cut = "ADB command failed: the headset's answer was cut off before its end";
  auto& sim = h.add_simulator(with_overrides(R"({"commands": [
    {"match": "getprop ro.build.id", "stdout": "VQ3A\nvorn-answer-end\n", "cut": "stream"},
    {"match": "logcat -c", "cut": "stream"}]})"));
  auto& without_status = h.add_simulator(with_overrides(R"({"features": ["stat_v2"], "commands": [
    {"match": "getprop ro.build.id", "exit": 1, "stdout": "getprop: no such property\n"},
    {"match": "logcat -c", "exit": 1, "stdout": "failed to clear the 'main' log\n"}]})"));
  const std::pair<std::vector<std::string>, Shown> cases[] = {
      {{"adb", "getprop", "-d", sim.serial(), "ro.build.id"}, failure(cut)},
      {{"log", "-c", "-d", sim.serial()}, failure(cut)},
      {{"adb", "getprop", "-d", without_status.serial(), "ro.build.id"},
       failure("ADB command failed: getprop: no such property (exit status 1)")},
      {{"log", "-c", "-d", without_status.serial()},
       failure("ADB command failed: failed to clear the 'main' log (exit status 1)")},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(run(args), expected) << args[0] << " " << args[1] << " " << args[3];
  }
}

// `adb root` asks adbd, as adb does, and says its answer; a daemon that
// restarts for it is back before vorn ends, so the next command runs as
// root. One that refuses fails with its words.
TEST_P(AdbCommands, RootIsAdbdsAnswer) {
  auto& plain = h.add_simulator();
  auto& allowed = h.add_simulator(with_overrides(R"({"root": {"allowed": true}})"));
  EXPECT_EQ(run({"adb", "root", "-d", plain.serial()}),
            failure("adbd cannot run as root in production builds"));
  EXPECT_EQ(plain.shell_commands(), Lines{});
  EXPECT_EQ(run({"adb", "root", "-d", allowed.serial()}), success("restarting adbd as root\n"));
  EXPECT_EQ(run({"shell", "-d", allowed.serial(), "id"}),
            success("uid=0(root) gid=0(root) groups=0(root) context=u:r:su:s0\n"));
  EXPECT_EQ(run({"adb", "root", "-d", allowed.serial()}),
            success("adbd is already running as root\n"));
  EXPECT_EQ(allowed.events("root").size(), 2u);
}

TEST_P(AdbCommands, PortsPropertiesAndConnections) {
  auto& sim = h.add_simulator();
  const std::string local = "tcp:" + std::to_string(vorn::test::free_port());
  EXPECT_EQ(run({"adb", "forward", local, "tcp:9000"}), success(local + "\n"));
  EXPECT_NE(h.adb({"forward", "--list"}).out.find(sim.serial() + " " + local + " tcp:9000\n"),
            std::string::npos);
  auto mark = sim.mark();
  EXPECT_EQ(run({"adb", "reverse", "tcp:9000", local}), success("tcp:9000\n"));
  EXPECT_EQ(sim.events("reverse", mark).size(), 1u);

  mark = sim.mark();
  EXPECT_EQ(run({"adb", "getprop", "ro.product.model"}), success("Vyrel 2\n"));
  EXPECT_EQ(run({"adb", "setprop", "debug.vorn", "1"}), success(""));
  EXPECT_EQ(sim.shell_commands(mark),
            (Lines{whole_answer_line("getprop 'ro.product.model'"),
                   whole_answer_line("setprop 'debug.vorn' '1'")}));
  EXPECT_EQ(device_output(sim, "getprop debug.vorn"), "1\n");

  // An address without a port gets adb's usual one.
  EXPECT_EQ(run({"adb", "connect", "127.0.0.2"}),
            success("failed to connect to '127.0.0.2:5555': Connection refused\n"));

  SimOptions later;
  later.connect = false;
  auto& other = h.add_simulator(later);
  EXPECT_EQ(run({"adb", "connect", other.serial()}),
            success("connected to " + other.serial() + "\n"));
  h.wait_for_state(other.serial(), "device");
  EXPECT_EQ(run({"adb", "disconnect", other.serial()}),
            success("disconnected " + other.serial() + "\n"));

  mark = sim.mark();
  EXPECT_EQ(run({"adb", "tcpip"}), success("restarting in TCP mode port: 5555\n"));
  EXPECT_EQ(sim.events("tcpip", mark).size(), 1u);
  // The restart drops the connection; until the server has noticed, it still
  // lists the old one as a device.
  sim.wait_for("disconnect", 1, mark);
  h.wait_for_state(sim.serial(), "device");
  mark = sim.mark();
  EXPECT_EQ(run({"adb", "usb"}), success("restarting in USB mode\n"));
  EXPECT_EQ(sim.events("usb", mark).size(), 1u);
  sim.wait_for("disconnect", 1, mark);
  h.wait_for_state(sim.serial(), "device");
  mark = sim.mark();
  EXPECT_EQ(run({"adb", "reboot"}), success(""));
  EXPECT_EQ(sim.events("reboot", mark).size(), 1u);
}

// tcp:0 lets the server choose the port: the port it took is the answer, as
// adb prints it.
TEST_P(AdbCommands, AForwardOfPortZeroGivesThePortTaken) {
  auto& sim = h.add_simulator();
  auto r = run({"adb", "forward", "tcp:0", "tcp:9000"});
  const std::string listed = h.adb({"forward", "--list"}).out;
  const std::string front = sim.serial() + " tcp:";
  ASSERT_TRUE(listed.starts_with(front) && listed.find(" tcp:9000\n") != std::string::npos)
      << listed;
  const std::string port =
      listed.substr(front.size(), listed.find(' ', front.size()) - front.size());
  EXPECT_EQ(r, success(port + "\n"));
  h.adb({"-s", sim.serial(), "forward", "--remove-all"});
}

// With two headsets attached, ANDROID_SERIAL chooses the one a command that
// names none goes to, as it does for adb; --device comes before it, and an
// empty one is as none.
TEST_P(AdbCommands, AndroidSerialChoosesAmongHeadsets) {
  auto& first = h.add_simulator();
  auto& second =
      h.add_simulator(with_overrides(R"({"properties": {"ro.product.model": "Vyrel 3"}})"));
  struct Case {
    Lines args;
    std::string serial;
    Shown expected;
    HeadsetSim* reached;
  };
  const Case cases[] = {
      {{"adb", "getprop", "ro.product.model"}, second.serial(), success("Vyrel 3\n"), &second},
      {{"shell", "echo", "hi"}, first.serial(), success("hi\n"), &first},
      {{"--device", first.serial(), "adb", "getprop", "ro.product.model"},
       second.serial(),
       success("Vyrel 2\n"),
       &first},
      {{"app", "list", "--format", "plain", "-f", "nothing.here"},
       second.serial(),
       {0, "", "No apps found\n"},
       &second},
      {{"adb", "getprop", "ro.product.model"},
       "",
       failure(vorn::test::several_headsets_text(h)),
       nullptr},
      {{"adb", "getprop", "ro.product.model"},
       "HS-nowhere",
       failure(vorn::test::not_attached_text(h, "HS-nowhere", "ANDROID_SERIAL")),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " with ANDROID_SERIAL=" + c.serial);
    const auto first_mark = first.mark(), second_mark = second.mark();
    EXPECT_EQ(run(c.args, {{"ANDROID_SERIAL", c.serial}}), c.expected);
    EXPECT_EQ(first.shell_commands(first_mark).empty(), c.reached != &first);
    EXPECT_EQ(second.shell_commands(second_mark).empty(), c.reached != &second);
  }
}

// A property and the server's reply to a connection are the headset's and
// the server's texts: shown escaped, never obeyed. (The built-in client
// refuses such an address before the server sees it.)
TEST_P(AdbCommands, PropertiesAndConnectRepliesAreShownNotObeyed) {
  h.add_simulator(with_overrides(R"({"properties": {"ro.build.id": "VQ3A\u001b]0;PWN\u0007"}})"));
  EXPECT_EQ(run({"adb", "getprop", "ro.build.id"}), success("VQ3A\\u{1b}]0;PWN\\u{7}\n"));
  if (GetParam() != Backend::Cli) return;
  auto r = run({"adb", "connect", "no\x1b[2Jhost:5555"});
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r;
  EXPECT_NE(r.out.find("no\\u{1b}[2Jhost"), std::string::npos) << r;
}

// A headset that answers without end: every command that reads a reply whole
// fails with the cap's own error instead of reading what came as the answer
// (no apps, no volume), and the headset answers the next request.
TEST_P(AdbCommands, RepliesPastTheCapFailTheCommand) {
  const std::string endless = std::string(64 * 1024, 'x');
  std::string rules;
  for (const char* line : {"pm list packages -3", "dumpsys package com.example.game",
                           "cmd media_session volume --get --stream 3", "getprop ro.build.id",
                           "which perfetto"}) {
    rules += std::string(rules.empty() ? "" : ",") + R"({"match": ")" + line +
             R"(", "stdout": ")" + endless + R"(", "repeat": true})";
  }
  auto& sim = h.add_simulator(with_overrides(R"({"commands": [)" + rules + "]}"));
  const std::string too_large = "reply too large: the device sent more than 16 MiB";
  const std::pair<std::vector<std::string>, Shown> cases[] = {
      {{"app", "list"}, failure(too_large)},
      {{"app", "info", "com.example.game"}, failure(too_large)},
      {{"audio", "status"}, failure("ADB error: " + too_large)},
      {{"device", "info", sim.serial()}, failure(too_large)},
      // Through the adb executable whichever backend is chosen.
      {{"perf", "capture", "--mode", "cpu", "--app", "com.example.game"},
       {1,
        "Starting Perfetto capture (mode: cpu) for 5000ms...\n"
        "  Mode: CPU thread analysis: extended scheduling events (wakeup, waking, process "
        "exit), app markers. No GPU overhead.\n"
        "  Target app: com.example.game\n",
        "Error: ADB error: " + too_large + "\n"}},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(run(args, {{"KTLW_PERFETTO_TRACES_PATH", (h.workdir() / "traces").string()}}),
              expected)
        << args.front() << " " << args[1];
  }
  EXPECT_EQ(device_output(sim, "getprop ro.product.model"), "Vyrel 2\n");
}

// A streamed command's error output is handed on, or kept only in its
// beginning, never read whole: past the cap of a reply the command goes on
// to its end, as its output does, on both backends. A shell hands it on; a
// log keeps its beginning for a failure's words.
TEST_P(AdbCommands, AStreamedCommandsErrorOutputHasNoCap) {
  const std::size_t size = 17 * 1024 * 1024;
  const std::string line(size - 1, 'e');
  h.add_simulator(with_overrides(R"({"commands": [{"prefix": "loud", "stderr": ")" + line +
                                 R"(\n", "exit": 0}, {"prefix": "logcat", "stderr": ")" + line +
                                 R"(\n", "stdout": "a line\n", "exit": 0}]})"));
  {
    const Shown shown = run({"adb", "shell", "loud"});
    EXPECT_EQ(shown.code, 0) << shown.err.substr(0, 200);
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(shown.err.size(), size);
    EXPECT_EQ(shown.err.find_first_not_of('e'), size - 1);
  }
  {
    const Shown shown = run({"adb", "logcat", "-f"});
    EXPECT_EQ(shown.code, 0) << shown.err.substr(0, 200);
    EXPECT_EQ(shown.out, "a line\n");
  }
}

// Every plain list ends its last line too: a script that reads the lines
// (`… | while read s`) sees every entry.
TEST_P(AdbCommands, PlainListsEndEveryLine) {
  auto& sim = h.add_simulator(with_overrides(R"({"files": {"/sdcard/p/a.txt": "a",
    "/sdcard/p/b.txt": "b"}})"));
  const std::pair<std::string, std::string> cases[] = {
      {"device list", "<" + sim.serial() + ">\n"},
      {"app list", "<com.example.vrgame>\n"},
      {"app list --system", "<android>\n<com.android.settings>\n<com.android.systemui>\n"
                            "<com.brevak.vexacam>\n<com.brevak.vrpowermanager>\n"
                            "<com.brevak.vrshell>\n"},
      {"files ls /sdcard/p", "<a.txt>\n<b.txt>\n"},
  };
  for (const auto& [command, lines] : cases) {
    EXPECT_EQ(shown(h.run_program(
                  "sh",
                  {"-c",
                   "\"$0\" " + command + " --format plain | while read -r s; do echo \"<$s>\"; done",
                   VORN_BINARY},
                  GetParam())),
              success(lines))
        << command;
  }
}

// What unmute says when no mute kept a level for the headset.
const std::string kNoKeptLevel =
    "Audio operation failed: No volume kept by `vorn audio mute` was found for this headset, so "
    "none was restored; `vorn audio set <LEVEL>` sets one";

// Audio says what it could not read, and changes nothing it could not undo:
// a status one of whose reads failed or was cut short fails and names that
// read, in every format; a mute whose level it could not read mutes nothing,
// so the user's level stays; an unmute restores only a level a mute kept,
// and keeps it until it is set.
TEST_P(AdbCommands, AudioSaysWhatItCouldNotRead) {
  const std::string get = "cmd media_session volume --get --stream 3";
  struct Answer {
    std::string scenario;  // more of the headset's scenario
    std::string rule;      // the answer to the read
    std::string cause;
  };
  const Answer answers[] = {
      {"", R"("exit": 1, "stderr": "Error: no media session\n")",
       "ADB command failed: Error: no media session (exit status 1)"},
      {"", R"("stdout": "volume is 11 in range [0..15]\n", "cut": "stream")",
       "ADB command failed: the headset's answer was cut off before its end"},
      // A headset without the shell protocol sends a failure without its status.
      {R"("features": ["stat_v2"], )", R"("exit": 1, "stdout": "Error: no media session\n")",
       "ADB command failed: Error: no media session (exit status 1)"},
  };
  const std::pair<std::string, std::string> reads[] = {{get, "the volume"},
                                                       {"dumpsys audio", "the mute state"}};
  for (const auto& a : answers) {
    for (const auto& [line, what] : reads) {
      SCOPED_TRACE(line + ": " + a.rule);
      auto& sim = h.add_simulator(with_overrides(
          "{" + a.scenario + R"("commands": [{"match": ")" + line + "\", " + a.rule + "}]}"));
      for (const char* format : {"table", "plain", "json"}) {
        EXPECT_EQ(run({"audio", "status", "-d", sim.serial(), "--format", format}),
                  failure("Audio operation failed: Failed to read " + what + ": " + a.cause))
            << format;
      }
      if (line != get) continue;
      // The level mute would have taken away stays, and so does one kept before.
      const fs::path kept = config_dir() / ("pre-mute-volume-" + sim.serial() + ".txt");
      fs::create_directories(config_dir());
      vorn::test::write_file(kept, "11");
      const auto mark = sim.mark();
      EXPECT_EQ(run({"audio", "mute", "-d", sim.serial()}),
                failure("Audio operation failed: Not muted, as an unmute could not restore the "
                        "volume: it could not be read: " +
                        a.cause + "; `vorn audio set 0` silences it without keeping the level"));
      EXPECT_EQ(sim.shell_commands(mark), Lines{whole_answer_line(get)});
      EXPECT_EQ(vorn::test::read_file(kept), "11");
    }
  }

  // A whole answer without a level is no level to keep either.
  auto& levelless = h.add_simulator(with_overrides(
      R"({"commands": [{"match": ")" + get + R"(", "stdout": "No media session\n"}]})"));
  EXPECT_EQ(run({"audio", "mute", "-d", levelless.serial()}),
            failure("Audio operation failed: Not muted, as an unmute could not restore the volume: "
                    "the headset's answer gave no volume level; `vorn audio set 0` silences it "
                    "without keeping the level"));

  // A kept level stays until it is set: an unmute that failed can be tried
  // again. Without one, nothing is sent.
  auto& refusing = h.add_simulator(with_overrides(R"({"commands": [
    {"match": "cmd media_session volume --set 11 --stream 3", "exit": 1,
     "stderr": "Error: no media session\n", "times": 1}]})"));
  const fs::path kept = config_dir() / ("pre-mute-volume-" + refusing.serial() + ".txt");
  vorn::test::write_file(kept, "11");
  EXPECT_EQ(run({"audio", "unmute", "-d", refusing.serial()}),
            failure("Audio operation failed: Failed to unmute: ADB command failed: Error: no "
                    "media session (exit status 1)"));
  EXPECT_EQ(vorn::test::read_file(kept), "11");
  EXPECT_EQ(run({"audio", "unmute", "-d", refusing.serial()}),
            success("Audio unmuted (volume restored to 11)\n"));
  EXPECT_FALSE(fs::exists(kept));
  const auto mark = refusing.mark();
  EXPECT_EQ(run({"audio", "unmute", "-d", refusing.serial()}), failure(kNoKeptLevel));
  EXPECT_EQ(refusing.shell_commands(mark), Lines{});
  // A kept-level file that holds no level is named, never taken for none,
  // and no mute replaces it.
  vorn::test::write_file(kept, "loud\n");
  const std::string no_level = "file `" + kept.string() +
                                "` holds no volume level but \"loud\"; remove it, or write a level "
                                "from 0 to 15 in it, and try again";
  EXPECT_EQ(run({"audio", "unmute", "-d", refusing.serial()}),
            failure("Audio operation failed: The volume kept by `vorn audio mute` was not used: " +
                    no_level));
  EXPECT_EQ(refusing.shell_commands(mark), Lines{});
  EXPECT_EQ(run({"audio", "mute", "-d", refusing.serial()}),
            failure("Audio operation failed: Not muted, as an unmute could not restore the volume: "
                    "the level kept before was not used: " +
                    no_level + "; `vorn audio set 0` silences it without keeping the level"));
  EXPECT_EQ(refusing.shell_commands(mark), Lines{whole_answer_line(get)});
  EXPECT_EQ(vorn::test::read_file(kept), "loud\n");

  // A silent headset with a kept level is muted already: a kept level that
  // cannot be read (each kind of such file: KeptFiles) is not replaced by
  // the silence, and nothing is changed.
  auto& silent = h.add_simulator();
  ASSERT_EQ(run({"audio", "set", "0", "-d", silent.serial()}), success("Volume set to 0\n"));
  const fs::path silent_kept = config_dir() / ("pre-mute-volume-" + silent.serial() + ".txt");
  fs::create_directory(silent_kept);
  const auto silent_mark = silent.mark();
  EXPECT_EQ(run({"audio", "mute", "-d", silent.serial()}),
            failure("Audio operation failed: Not muted, as an unmute could not restore the volume: "
                    "the level kept before was not used: failed to read from file `" +
                    silent_kept.string() +
                    "`: Is a directory; `vorn audio set 0` silences it without keeping the level"));
  EXPECT_EQ(silent.shell_commands(silent_mark), Lines{whole_answer_line(get)});
  EXPECT_TRUE(fs::is_directory(silent_kept));

  // A level whose setting was cut short is not said to be set.
  auto& cut = h.add_simulator(with_overrides(R"({"commands": [
    {"match": "cmd media_session volume --set 5 --stream 3", "cut": "stream"}]})"));
  EXPECT_EQ(run({"audio", "set", "5", "-d", cut.serial()}),
            failure("Audio operation failed: Failed to set volume: ADB command failed: the "
                    "headset's answer was cut off before its end"));
}

TEST_P(AdbCommands, AudioVolumeMuteAndUnmuteAcrossRuns) {
  auto& sim = h.add_simulator();
  const std::string get = whole_answer_line("cmd media_session volume --get --stream 3");
  auto mark = sim.mark();
  EXPECT_EQ(run({"audio", "status", "--format", "json"}),
            success("{\n  \"volume\": 7,\n  \"volume_max\": 15,\n  \"muted\": false,\n"
                    "  \"message\": \"Volume: 7/15, State: unmuted\"\n}\n"));
  EXPECT_EQ(sim.shell_commands(mark), (Lines{get, whole_answer_line("dumpsys audio")}));

  mark = sim.mark();
  EXPECT_EQ(run({"audio", "mute"}), success("Audio muted (was 7)\n"));
  EXPECT_EQ(sim.shell_commands(mark),
            (Lines{get, whole_answer_line("cmd media_session volume --set 0 --stream 3")}));
  // The level is kept in a file named after the headset, chosen or found.
  const fs::path saved = config_dir() / ("pre-mute-volume-" + sim.serial() + ".txt");
  EXPECT_EQ(vorn::test::read_file(saved), "7");
  EXPECT_EQ(run({"audio", "status"}), success("  Volume: 0/15\n  Muted: no\n"));

  mark = sim.mark();
  EXPECT_EQ(run({"audio", "unmute"}), success("Audio unmuted (volume restored to 7)\n"));
  EXPECT_EQ(sim.shell_commands(mark),
            Lines{whole_answer_line("cmd media_session volume --set 7 --stream 3")});
  EXPECT_FALSE(fs::exists(saved));
  // Without a kept level there is none to restore: nothing is sent.
  mark = sim.mark();
  EXPECT_EQ(run({"audio", "unmute", "--json"}), failure(kNoKeptLevel));
  EXPECT_EQ(sim.shell_commands(mark), Lines{});

  // With --device it is the same file.
  EXPECT_EQ(run({"audio", "mute", "-d", sim.serial()}), success("Audio muted (was 7)\n"));
  EXPECT_EQ(vorn::test::read_file(saved), "7");
  EXPECT_FALSE(fs::exists(config_dir() / "pre-mute-volume-default.txt"));

  mark = sim.mark();
  EXPECT_EQ(run({"audio", "set", "15"}), success("Volume set to 15\n"));
  EXPECT_EQ(run({"audio", "set", "16"}),
            failure("Audio operation failed: Volume must be 0-15, got 16"));
  EXPECT_EQ(sim.shell_commands(mark),
            Lines{whole_answer_line("cmd media_session volume --set 15 --stream 3")});

  // A second mute finds the headset silent and keeps the level the first
  // kept; with none kept, the silence is the level kept.
  EXPECT_EQ(run({"audio", "mute"}), success("Audio muted (was 15)\n"));
  EXPECT_EQ(run({"audio", "mute"}), success("Audio muted (was 0; 15 is kept for unmute)\n"));
  EXPECT_EQ(vorn::test::read_file(saved), "15");
  EXPECT_EQ(run({"audio", "unmute"}), success("Audio unmuted (volume restored to 15)\n"));
  EXPECT_EQ(run({"audio", "set", "0"}), success("Volume set to 0\n"));
  EXPECT_EQ(run({"audio", "mute"}), success("Audio muted (was 0)\n"));
  EXPECT_EQ(vorn::test::read_file(saved), "0");
  EXPECT_EQ(run({"audio", "unmute"}), success("Audio unmuted (volume restored to 0)\n"));

  // Settings that cannot be read stop the command before the device.
  vorn::test::write_file(config_dir() / "config.json", "{");
  mark = sim.mark();
  EXPECT_EQ(run({"audio", "status"}),
            failure("Settings error: Failed to parse config file " +
                    (config_dir() / "config.json").string() +
                    ": parse error at line 1, column 2: syntax error while parsing object key - "
                    "unexpected end of input; expected string literal"));
  EXPECT_EQ(sim.shell_commands(mark), Lines{});
  fs::remove(config_dir() / "config.json");

  // A headset that is not attached is named, in every format.
  const auto not_attached =
      failure(vorn::test::not_attached_text(h, "HS-elsewhere", "-d/--device"));
  EXPECT_EQ(run({"audio", "status", "-d", "HS-elsewhere"}), not_attached);
  EXPECT_EQ(run({"audio", "status", "-d", "HS-elsewhere", "--json"}), not_attached);
}

// A mute and an unmute run together on one headset, over and over: one
// keeps the level while the other has not yet looked, so each round ends as
// the two would one after the other. Unmute last: the level is back and
// nothing is kept. Mute last (the unmute found nothing kept): silent, with
// the level kept. Never silent with nothing kept. After a first mute the
// level is kept in either order: a mute first finds the headset silent and
// keeps the kept level, which the unmute then restores.
TEST_P(AdbCommands, AudioMuteAndUnmuteTogetherKeepTheLevel) {
  auto& sim = h.add_simulator();
  const fs::path kept = config_dir() / ("pre-mute-volume-" + sim.serial() + ".txt");
  const std::string waited =
      "Waiting for another vorn run to finish changing " + kept.string() + "…\n";
  // A run kept waiting past a second says so; that is no part of its answer.
  const auto answer = [&](const std::vector<std::string>& args) {
    Shown r = run(args);
    if (r.err.starts_with(waited)) r.err.erase(0, waited.size());
    return r;
  };
  // The unmute starts later in each round, from with the mute to the end of
  // a whole mute's run, so that it meets the mute at each of its steps.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run({"audio", "mute", "-d", sim.serial()}), success("Audio muted (was 7)\n"));
  const auto mute_takes = std::chrono::steady_clock::now() - start;
  constexpr int kRounds = 25;
  for (bool muted_before : {false, true}) {
    SCOPED_TRACE(muted_before ? "after a first mute" : "unmuted");
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      ASSERT_EQ(run({"audio", "set", "7", "-d", sim.serial()}), success("Volume set to 7\n"));
      fs::remove(kept);
      if (muted_before) {
        ASSERT_EQ(run({"audio", "mute", "-d", sim.serial()}), success("Audio muted (was 7)\n"));
      }
      Shown muted, unmuted;
      {
        std::jthread mute([&] { muted = answer({"audio", "mute", "-d", sim.serial()}); });
        std::this_thread::sleep_for(mute_takes * round / kRounds);
        std::jthread unmute([&] { unmuted = answer({"audio", "unmute", "-d", sim.serial()}); });
      }
      const std::string level = device_output(sim, "getprop sim.audio.music_volume");
      if (unmuted.code != 0) {
        // The unmute first, with nothing kept yet: only without a first mute.
        EXPECT_FALSE(muted_before);
        EXPECT_EQ(unmuted, failure(kNoKeptLevel));
        EXPECT_EQ(muted, success("Audio muted (was 7)\n"));
        EXPECT_EQ(level, "0\n");
        EXPECT_EQ(vorn::test::read_file(kept), "7");
        continue;
      }
      EXPECT_EQ(unmuted, success("Audio unmuted (volume restored to 7)\n"));
      if (level == "0\n") {
        // The mute last, after the unmute restored the first mute's level.
        EXPECT_TRUE(muted_before);
        EXPECT_EQ(muted, success("Audio muted (was 7)\n"));
        EXPECT_EQ(vorn::test::read_file(kept), "7");
      } else {
        EXPECT_EQ(muted, success(muted_before ? "Audio muted (was 0; 7 is kept for unmute)\n"
                                              : "Audio muted (was 7)\n"));
        EXPECT_EQ(level, "7\n");
        EXPECT_FALSE(fs::exists(kept));
      }
    }
  }
}

}  // namespace
