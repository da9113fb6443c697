// The on-device Perfetto captures, driven from their core functions in this
// process against the private adb server and a simulated headset, with each
// backend: what runs on the headset, and the .pftrace left in the traces
// directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <thread>

#include "perf/capture.hpp"
#include "perf/error.hpp"
#include "e2e/device_e2e.hpp"
#include "support/device_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vorn::perf;
using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::HeadsetSim;
using vorn::test::InProcessEnv;
using vorn::test::ScopedEnv;
using Lines = std::vector<std::string>;
using vorn::test::whole_answer_line;
namespace fs = std::filesystem;

// The scripted answers further down spell this path out inside raw JSON strings, so a change here
// has to be made there too, or those rules stop matching.
const std::string kTrace = "/data/misc/perfetto-traces/trace";
// The simulated perfetto writes this line and then the configuration it was given, so a pulled
// trace shows which configuration reached the headset. The line is 25 bytes, line feed included,
// and the expected sizes are built on it.
const std::string kTraceHead = "SIMULATED-PERFETTO-TRACE\n";

// Each test runs once per backend with a harness and a traces path of its own. No headset is
// attached until the test calls add(), which lets a test look at the case of none.
class PerfettoCapture : public ::testing::TestWithParam<Backend> {
 protected:
  // The overrides are JSON that scripts the simulator's answers; the default "{}" scripts none.
  // Tests keep the returned reference while they add more headsets, so earlier references must
  // stay valid.
  HeadsetSim& add(const std::string& overrides = "{}") {
    vorn::test::SimOptions o;
    o.overrides_json = overrides;
    return h.add_simulator(o);
  }
  // Asks the headset through adb directly and not through the capture code, so it is an
  // independent look at the device. Only standard output comes back: a caller that wants error
  // text has to redirect it in the line.
  std::string device(const HeadsetSim& sim, const std::string& line) const {
    return h.adb({"-s", sim.serial(), "shell", line}).out;
  }
  // Returns the message so that tests can compare it whole. A call that throws nothing gives "<no
  // error>", which then shows up as an ordinary mismatch.
  template <typename F>
  std::string error_of(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      // A PerfError, or the headset choice's own error.
      return e.what();
    }
    return "<no error>";
  }

  // Members are built in the order declared: the environment and the traces path both need the
  // harness, and the variable below needs the path. Reordering them would read members before they
  // are constructed.
  DeviceHarness h;
  InProcessEnv env{h, GetParam()};
  // This only names the directory and does not create it, so tests can check that a failed capture
  // has left none behind.
  fs::path traces = h.workdir() / "traces";
  ScopedEnv traces_env{{"KTLW_PERFETTO_TRACES_PATH", traces.string()}};
};

INSTANTIATE_TEST_SUITE_P(Backends, PerfettoCapture,
                         ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

TEST_P(PerfettoCapture, TimedCaptureLeavesItsTraceInTheTracesDirectory) {
  auto& sim = add();
  // A file of the same name is already there, so the test also shows that a new capture replaces
  // it whole, with nothing of the older text kept.
  vorn::test::write_file(traces / "run1.pftrace", "an older capture");
  CaptureOptions options;
  options.app = "com.example.game";
  options.output_name = "run1";
  options.duration_ms = 300;
  // Commands are counted from this point, so the list compared below holds just what the capture
  // ran.
  auto mark = sim.mark();
  auto result = capture_trace(options);

  // The expected configuration comes from the same options and app as the capture, so the size to
  // expect is 25 bytes plus the length of this text.
  const auto config = trace_config_text(options, "com.example.game");
  EXPECT_EQ(result, (CaptureResult{traces / "run1.pftrace", kTraceHead.size() + config.size(), 300,
                                   "com.example.game", "run1"}));
  EXPECT_EQ(vorn::test::read_file(traces / "run1.pftrace"), kTraceHead + config);
  // The order matters. The first rm clears an earlier trace, so that the ls and stat after the run
  // can only find the new one; the last rm has to wait until the file has been fetched. Fetching
  // is not a shell command and so is not listed.
  EXPECT_EQ(sim.shell_commands(mark),
            (Lines{whole_answer_line("which perfetto"), whole_answer_line("xqrgpuprofiler -e"),
                   whole_answer_line("rm -f " + kTrace),
                   whole_answer_line("perfetto -c - --txt -o " + kTrace),
                   whole_answer_line("ls -la " + kTrace),
                   whole_answer_line("stat -c %s " + kTrace),
                   whole_answer_line("rm -f " + kTrace)}));
  // The ls error goes to standard error, so it is redirected to reach the output that device()
  // returns.
  EXPECT_EQ(device(sim, "ls " + kTrace + " 2>&1"),
            "ls: " + kTrace + ": No such file or directory\n");
}

TEST_P(PerfettoCapture, DetectedAppAndGeneratedName) {
  auto& sim = add();
  // No app and no output name are set, so the capture has to take the app from the activity in
  // front and make up a name.
  CaptureOptions options;
  options.mode = CaptureMode::Cpu;
  options.duration_ms = 100;
  auto mark = sim.mark();
  auto result = capture_trace(options);
  EXPECT_EQ(result.app, "com.brevak.vrshell");
  EXPECT_TRUE(std::regex_match(result.session_id, std::regex("[0-9A-F]+_capture")))
      << result.session_id;
  EXPECT_EQ(result.trace_path, traces / (result.session_id + ".pftrace"));
  auto lines = sim.shell_commands(mark);
  // This has to be an ASSERT: with fewer than three lines, the iterator arithmetic below would run
  // past the end.
  ASSERT_GE(lines.size(), 3u);
  // In CPU mode the GPU profiler is not called, so the activity dump comes straight after the
  // check for perfetto.
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3),
            (Lines{whole_answer_line("which perfetto"),
                   whole_answer_line("dumpsys activity activities | grep mResumedActivity"),
                   whole_answer_line("rm -f " + kTrace)}));
}

TEST_P(PerfettoCapture, BackgroundCaptureStartedAndStopped) {
  auto& sim = add();
  CaptureOptions options;
  options.mode = CaptureMode::Gpu;
  options.app = "com.example.game";
  options.output_name = "bg1";
  options.duration_ms = 5000;  // a background capture has no fixed length
  auto mark = sim.mark();
  auto started = start_background_capture(options);
  EXPECT_EQ(started, (BackgroundCapture{21000, "gpu", "com.example.game", "bg1"}));
  // The 5000 ms asked for must not reach the headset: the configuration expected is the one for a
  // duration of 0, and any other would change the echo line below.
  auto open_ended = options;
  open_ended.duration_ms = 0;
  const auto config = trace_config_text(open_ended, "com.example.game");
  // Here the configuration goes through a file on the device and not through standard input as in
  // a timed run. It is removed as soon as perfetto has started, so the later stop has nothing of
  // it to clean up.
  EXPECT_EQ(
      sim.shell_commands(mark),
      (Lines{whole_answer_line("which perfetto"), whole_answer_line("xqrgpuprofiler -e"),
             whole_answer_line("rm -f " + kTrace),
             whole_answer_line("echo '" + config + "' > /data/local/tmp/vorn_perfetto.cfg"),
             whole_answer_line("perfetto -c /data/local/tmp/vorn_perfetto.cfg --txt -o " + kTrace +
                               " --background"),
             whole_answer_line("rm -f /data/local/tmp/vorn_perfetto.cfg")}));

  mark = sim.mark();
  auto stopped = stop_background_capture(started.pid, started.output_name);
  // The device's echo ends the configuration file with one more line feed.
  const auto trace = kTraceHead + config + "\n";
  // The stop is given only the process id and the name, so it reports a duration of 0 and asks the
  // headset which app is in front now. That is why the app differs from the com.example.game the
  // capture was started with.
  EXPECT_EQ(stopped,
            (CaptureResult{traces / "bg1.pftrace", trace.size(), 0, "com.brevak.vrshell", "bg1"}));
  EXPECT_EQ(vorn::test::read_file(traces / "bg1.pftrace"), trace);
  EXPECT_EQ(sim.shell_commands(mark),
            (Lines{whole_answer_line("kill -INT 21000"), whole_answer_line("ls -la " + kTrace),
                   whole_answer_line("stat -c %s " + kTrace), whole_answer_line("rm -f " + kTrace),
                   whole_answer_line("dumpsys activity activities | grep mResumedActivity")}));
}

// With two headsets attached, captures run on the chosen one: the --device
// value, else the default device; one that is not attached is named.
TEST_P(PerfettoCapture, WithTwoHeadsetsTheChosenOneCaptures) {
  auto& first = add();
  auto& second = add();
  // One way to name the headset: device goes into the options, default_device into VORN_DEVICE,
  // and chosen is the one that must do the work.
  struct Case {
    std::string name;
    std::optional<std::string> device;
    std::optional<std::string> default_device;
    HeadsetSim* chosen;
  };
  const Case cases[] = {
      {"given", second.serial(), std::nullopt, &second},
      {"default", std::nullopt, first.serial(), &first},
      {"given over default", second.serial(), first.serial(), &second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv default_device{{"VORN_DEVICE", c.default_device}};
    CaptureOptions options;
    options.app = "com.example.game";
    options.duration_ms = 100;
    options.device = c.device;
    options.output_name = "timed";
    // The simulators live through all the rows, so marks are taken anew in each. The second
    // headset is chosen in the first and third rows; without new marks its perfetto count in the
    // third would be 2, not 1.
    auto marks = std::pair{first.mark(), second.mark()};
    EXPECT_EQ(capture_trace(options).trace_path, traces / "timed.pftrace");
    options.output_name = "background";
    auto started = start_background_capture(options);
    // The stop takes the device as an argument of its own. Where the row gives none, it has to
    // come to the same headset through VORN_DEVICE, which is still set here.
    EXPECT_EQ(stop_background_capture(started.pid, "background", c.device).trace_path,
              traces / "background.pftrace");
    HeadsetSim* other = c.chosen == &first ? &second : &first;
    auto lines = c.chosen->shell_commands(c.chosen == &first ? marks.first : marks.second);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         whole_answer_line("perfetto -c - --txt -o " + kTrace)),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         whole_answer_line("kill -INT " + std::to_string(started.pid))),
              1);
    // The headset not chosen must see no shell command at all, not even a check for perfetto.
    EXPECT_EQ(other->shell_commands(other == &first ? marks.first : marks.second), Lines{});
  }
  CaptureOptions missing;
  missing.app = "com.example.game";
  missing.device = "127.0.0.1:1";
  const std::string not_attached =
      vorn::test::not_attached_text(h, "127.0.0.1:1", "-d/--device");
  // The message is compared without a "Capture failed: " prefix: choosing the headset fails before
  // any capture begins, and the error passes through as it is.
  EXPECT_EQ(error_of([&] { capture_trace(missing); }), not_attached);
  EXPECT_EQ(error_of([&] { start_background_capture(missing); }), not_attached);
}

TEST_P(PerfettoCapture, StopWithoutACaptureFindsNoTraceFile) {
  add();
  // No capture was started under this process id, yet the error is about the missing trace: the
  // stop got past the interrupt and failed at the look for the file.
  EXPECT_EQ(error_of([] { stop_background_capture(4242, "none"); }),
            "Capture failed: Trace file not found on device after stopping capture");
  EXPECT_FALSE(fs::exists(traces / "none.pftrace"));
}

TEST_P(PerfettoCapture, DeviceChecksAndAFailingPerfetto) {
  CaptureOptions options;
  options.app = "com.example.game";
  options.duration_ms = 100;
  // This has to come before add(), while no headset is attached.
  EXPECT_EQ(error_of([&] { capture_trace(options); }), vorn::test::kNoHeadsetText);

  // The failing "which" holds for one call only. The background start below uses it up, so the
  // timed capture after it gets past that check and reaches the failing perfetto; swapping the two
  // calls would break both.
  auto& sim = add(R"({"commands": [
    {"match": "which perfetto", "exit": 1, "times": 1},
    {"match": "perfetto -c - --txt -o /data/misc/perfetto-traces/trace",
     "stderr": "invalid config\n", "exit": 1}]})");
  EXPECT_EQ(error_of([&] { start_background_capture(options); }),
            "Perfetto service unavailable: Perfetto binary not found on device");
  auto mark = sim.mark();
  EXPECT_EQ(error_of([&] { capture_trace(options); }),
            "Capture failed: Perfetto command failed: invalid config (exit status 1)");
  // Perfetto is the last command: after it fails there is no ls, no stat and no removal.
  EXPECT_EQ(sim.shell_commands(mark).back(), whole_answer_line("perfetto -c - --txt -o " + kTrace));
}

// What a capture reads of the headset (whether perfetto is there, the app in
// front, the trace's size, the background run's process id) it reads only
// from an answer that ended whole: adb ends one that the headset's side cut
// short as a success with what came. Nor is a step whose success the capture
// goes on from (Perfetto's own run, the configuration written, the interrupt)
// taken as done from such an answer, or from one that failed, whatever text
// that reads like an end came before the cut.
TEST_P(PerfettoCapture, OnlyWholeAnswersAreRead) {
  const std::string cut = "the headset's answer was cut off before its end";
  // Text shaped like the end of an answer: a line of 32 hex digits, a colon and status 0. Rows
  // that use it still expect the cut-off error, so the shape alone must not count as an end.
  const std::string forged = R"("stdout": "\n0123456789abcdef0123456789abcdef:0\n")";
  enum class Run { Timed, Start, Stop };
  // Each rule is the scripted answer that breaks one step. A row without an app makes the capture
  // read the activity dump, which is otherwise skipped.
  struct Case {
    std::string rule;
    Run run;
    std::optional<std::string> app;
    std::string error;
  };
  // Failures while checking for perfetto or finding the app read "ADB error", later ones "Capture
  // failed". Some cut answers look usable: "21" is the start of process id 21000, and "1" would
  // pass for a size. The refused dump exits with 255 but is reported as 1, because the line pipes
  // it into grep, and a pipeline ends with the status of its last command.
  const Case cases[] = {
      {R"({"match": "which perfetto", "stdout": "/system/bin/perfetto\n", "cut": "stream"})",
       Run::Timed, "com.example.game", "ADB error: " + cut},
      {R"({"match": "dumpsys activity activities", "cut": "stream",
           "stdout": "  mResumedActivity: ActivityRecord{5f1 u0 com.example.game/.Main t12}\n"})",
       Run::Timed, std::nullopt, "ADB error: " + cut},
      {R"({"match": "stat -c %s /data/misc/perfetto-traces/trace", "stdout": "1",
           "cut": "stream"})",
       Run::Timed, "com.example.game", "Capture failed: " + cut},
      {R"({"match": "perfetto -c /data/local/tmp/vorn_perfetto.cfg --txt -o /data/misc/perfetto-traces/trace --background",
           "stdout": "21", "cut": "stream"})",
       Run::Start, "com.example.game", "Capture failed: Failed to start perfetto: " + cut},
      {R"({"match": "perfetto -c - --txt -o /data/misc/perfetto-traces/trace", "cut": "stream"})",
       Run::Timed, "com.example.game", "Capture failed: Perfetto command failed: " + cut},
      {R"({"match": "perfetto -c - --txt -o /data/misc/perfetto-traces/trace", "cut": "stream", )" +
           forged + "}",
       Run::Timed, "com.example.game", "Capture failed: Perfetto command failed: " + cut},
      {R"({"match": "perfetto -c - --txt -o /data/misc/perfetto-traces/trace", "exit": 3})",
       Run::Timed, "com.example.game",
       "Capture failed: Perfetto command failed: command exited with status 3"},
      {R"({"prefix": "echo", "cut": "stream"})", Run::Start, "com.example.game",
       "Capture failed: Failed to write config: " + cut},
      {R"({"prefix": "echo", "cut": "stream", )" + forged + "}", Run::Start, "com.example.game",
       "Capture failed: Failed to write config: " + cut},
      {R"({"prefix": "echo", "exit": 1, "stderr":
           "/system/bin/sh: can't create /data/local/tmp/vorn_perfetto.cfg: Read-only file system\n"})",
       Run::Start, "com.example.game",
       "Capture failed: Failed to write config: /system/bin/sh: can't create "
       "/data/local/tmp/vorn_perfetto.cfg: Read-only file system (exit status 1)"},
      {R"({"prefix": "kill", "cut": "stream"})", Run::Stop, "com.example.game",
       "Capture failed: Failed to stop perfetto (PID 21000): " + cut},
      {R"({"prefix": "kill", "cut": "stream", )" + forged + "}", Run::Stop, "com.example.game",
       "Capture failed: Failed to stop perfetto (PID 21000): " + cut},
      // Refused with words, a read fails with them: a refused dump is no
      // word that no app is in front (which would trace every app), nor a
      // failed size that the trace is empty.
      {R"({"match": "dumpsys activity activities", "exit": 255,
           "stderr": "Permission Denial: can't dump ActivityManager\n"})",
       Run::Timed, std::nullopt, "ADB error: Permission Denial: can't dump ActivityManager (exit status 1)"},
      {R"({"match": "stat -c %s /data/misc/perfetto-traces/trace", "exit": 1,
           "stderr": "stat: /data/misc/perfetto-traces/trace: Permission denied\n"})",
       Run::Timed, "com.example.game",
       "Capture failed: stat: /data/misc/perfetto-traces/trace: Permission denied (exit status 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    CaptureOptions options;
    // Every row adds a headset and the earlier ones stay attached, so the capture has to be told
    // which serial to use.
    options.device = add(std::string(R"({"commands": [)") + c.rule + "]}").serial();
    options.app = c.app;
    options.duration_ms = 100;
    EXPECT_EQ(error_of([&] {
                switch (c.run) {
                  case Run::Timed:
                    capture_trace(options);
                    break;
                  case Run::Start:
                    start_background_capture(options);
                    break;
                  case Run::Stop:
                    // The start has to succeed here, as the rule only touches the kill. If it
                    // threw, its message would not match the expected one and the row would fail.
                    stop_background_capture(start_background_capture(options).pid, "stopped",
                                            options.device);
                    break;
                }
              }),
              c.error);
  }
  // Not even the directory may exist, also after the rows that fail as late as the size check.
  EXPECT_FALSE(fs::exists(traces));
}

// A headset lost while it captures has no trace file to find: the capture
// says it went away, not that its trace is missing or empty.
TEST_P(PerfettoCapture, AHeadsetLostMidCaptureIsSaidToBeGone) {
  const std::string gone = "Capture failed: " + std::string(kHeadsetGone);
  CaptureOptions options;
  options.app = "com.example.game";
  // Long enough for the run to be still going when the headset is stopped.
  options.duration_ms = 3000;

  auto& timed = add();
  options.device = timed.serial();
  const auto mark = timed.mark();
  // The capture blocks this thread, so the loss has to come from another. The mark was taken
  // before the thread began, so the four commands are counted from the capture's first.
  std::jthread lose([&] {
    timed.wait_for("shell", 4, mark);  // which, the profiler, rm, and perfetto itself
    timed.stop();
  });
  EXPECT_EQ(error_of([&] { capture_trace(options); }), gone);
  // Makes sure the first headset's stop has finished before the next one is added.
  lose.join();

  auto& background = add();
  options.device = background.serial();
  options.output_name = "bg";
  auto started = start_background_capture(options);
  // Perfetto is already running in the background, so the loss is first met by the stop, which
  // must report it and not a failed interrupt.
  background.stop();
  EXPECT_EQ(error_of([&] { stop_background_capture(started.pid, "bg", options.device); }), gone);
  EXPECT_FALSE(fs::exists(traces / "bg.pftrace"));
}

TEST_P(PerfettoCapture, APerfettoRunPastTheTimeLimitIsEnded) {
  auto& sim = add(R"({"commands": [
    {"match": "perfetto -c - --txt -o /data/misc/perfetto-traces/trace", "delay": 30}]})");
  CaptureOptions options;
  options.app = "com.example.game";
  options.duration_ms = 999;  // no whole second: the limit is the base alone
  auto started = std::chrono::steady_clock::now();
  // The second argument is the base of the time limit. The scripted delay is far longer, so the
  // call can only return early by giving up on the run.
  EXPECT_EQ(error_of([&] { capture_trace(options, std::chrono::seconds(1)); }),
            "Capture failed: Perfetto capture timed out");
  // The bound leaves room for a slow machine but is well short of the scripted delay, so waiting
  // for perfetto to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // Nothing was pulled, and the device file is left for the next capture.
  EXPECT_EQ(sim.shell_commands().back(), whole_answer_line("perfetto -c - --txt -o " + kTrace));
  EXPECT_FALSE(fs::exists(traces));
}

}  // namespace
