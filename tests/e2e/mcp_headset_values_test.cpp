// The headset tools of `vorn mcp server` against a simulated headset, with
// each backend: a value the call gives reaches the command, and the headset,
// as that value, whatever it starts with.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/device_e2e.hpp"
#include "e2e/mcp_harness.hpp"
#include "util/base64.hpp"

namespace vorn::test {
namespace {

using Lines = std::vector<std::string>;

class McpHeadsetValues : public ::testing::TestWithParam<Backend> {
 protected:
  McpHeadsetValues()
      : sim(h.add_simulator(sim_with(R"({"files": {"/-a/inside.txt": "inside"}})"))) {}

  ToolAnswer call(const std::string& tool, const std::string& arguments) const {
    return call_tool(h, GetParam(), tool, arguments);
  }

  DeviceHarness h;
  HeadsetSim& sim;
};

INSTANTIATE_TEST_SUITE_P(Backends, McpHeadsetValues, ::testing::Values(Backend::Cli, Backend::Builtin),
                         backend_name);

TEST_P(McpHeadsetValues, APathIsAPathWhateverItStartsWith) {
  auto mark = sim.mark();
  EXPECT_EQ(call("vorn_files", R"({"action":"ls","path":"--help","format":"plain"})"),
            (ToolAnswer{"Error: Failed to list files\n\nCaused by:\n    ADB command failed: Failed "
                        "to list files: ls: --help: No such file or directory (exit status 1)\n",
                        true}));
  EXPECT_EQ(sim.shell_commands(mark), Lines{whole_answer_line("ls -lb -- --help")});

  // A folder named "-a" (under the device shell's working folder, the root)
  // is listed and removed, and nothing else is.
  EXPECT_EQ(call("vorn_files", R"({"action":"ls","path":"-a","format":"plain"})"),
            (ToolAnswer{"inside.txt\n", false}));
  mark = sim.mark();
  EXPECT_EQ(call("vorn_files", R"({"action":"rm","path":"-a","recursive":true})"),
            (ToolAnswer{"Deleted: -a\n", false}));
  EXPECT_EQ(sim.shell_commands(mark),
            Lines{whole_answer_line("ls -d -- '-a' >/dev/null 2>&1 || rm -- '-a' && rm -rf -- '-a'")});
  EXPECT_EQ(call("vorn_files", R"({"action":"ls","path":"/","format":"plain"})").text.find("-a\n"),
            std::string::npos);
}

// The value reaches the launch as its package, never as the global device
// option, and is refused there as no package name before the headset.
TEST_P(McpHeadsetValues, APackageIsAPackageWhateverItStartsWith) {
  auto mark = sim.mark();
  EXPECT_EQ(call("vorn_app", R"({"action":"launch","package":"--device=x"})"),
            (ToolAnswer{"Error: Invalid argument: Invalid package name '--device=x': an Android "
                        "package name holds only letters, digits, '_' and '.'\n",
                        true}));
  EXPECT_EQ(sim.shell_commands(mark), Lines{});
}

// The log tool reads through the adb executable, which ends a read that the
// headset cut short, or that lost the headset midway, as a success with what
// came: the log is the tool's answer only when it ended whole, whatever text
// that reads like an end came before the cut.
// A device command run through vorn_run shows its error output as adb does,
// whatever its status; one that fails is the call's error with its words.
TEST_P(McpHeadsetValues, AShellCommandsErrorOutputIsPartOfItsAnswer) {
  const std::pair<std::string, ToolAnswer> cases[] = {
      {"echo out; echo note >&2", {"out\n\n\nStderr:\nnote\n", false}},
      {"echo out", {"out\n", false}},
      {"echo note >&2", {"note\n", false}},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(call("vorn_run", R"({"subcommand":["shell"],"args":{"commands":[")" + line + R"("]}})"),
              expected);
    EXPECT_EQ(call("vorn_run",
                   R"({"subcommand":["adb","shell"],"args":{"commands":[")" + line + R"("]}})"),
              expected);
  }
  const ToolAnswer failed = call("vorn_run", R"({"subcommand":["shell"],"args":{"commands":["echo why >&2; exit 3"]}})");
  EXPECT_EQ(failed.text,
            R"x({"error":{"code":-32603,"message":"why\n\n\nCommand failed with exit code: Some(3)"},"id":1,"jsonrpc":"2.0"})x");
}

// A shell that dies of a signal is a failed call naming the one status
// adb gives it (128+N).
TEST_P(McpHeadsetValues, AShellKilledByASignalNamesItsStatusOnce) {
  auto& real = h.add_simulator(sim_with(R"({"real_shell": "/bin/dash"})"));
  for (const auto& [signal, status] : {std::pair{"-9", 137}, std::pair{"-TERM", 143}}) {
    const ToolAnswer answer =
        call("vorn_run", R"({"subcommand":["shell"],"args":{"device":")" + real.serial() +
                             R"(","commands":["echo a; kill )" + signal + R"( $$"]}})");
    const std::string n = std::to_string(status);
    EXPECT_EQ(
        answer.text,
        R"x({"error":{"code":-32603,"message":"a\n\n\nStderr:\nError: ADB command failed: command exited with status )x" +
            n + R"x(\n\n\nCommand failed with exit code: Some()x" + n +
            R"x()"},"id":1,"jsonrpc":"2.0"})x");
  }
}

class LogcatTool : public ::testing::TestWithParam<Backend> {
 protected:
  ToolAnswer read(const std::string& arguments) const {
    return call_tool(h, GetParam(), "get_device_logcat", arguments);
  }

  DeviceHarness h;
};

INSTANTIATE_TEST_SUITE_P(Backends, LogcatTool, ::testing::Values(Backend::Cli, Backend::Builtin),
                         backend_name);

TEST_P(LogcatTool, AReadIsTheAnswerOnlyWhenItEndedWhole) {
  auto& sim = h.add_simulator(sim_with(R"({"commands": [
    {"match": "logcat -d -t 1", "stdout": "01-15 10:00:01.500  4321  4350 I Unity   : first\n",
     "cut": "stream"},
    {"match": "logcat -d -t 2", "stdout": "app text\nvorn-answer-end\n", "cut": "stream"},
    {"match": "logcat -d -t 3", "stdout": "app text\n\n0123456789abcdef0123456789abcdef:0\n",
     "cut": "stream"},
    {"match": "logcat -d -t 4", "stdout": "half a li", "cut": "connection"}]})"));
  const ToolAnswer cut{"ADB command failed: Logcat failed: the headset's answer was cut off before "
                       "its end",
                       true};
  auto mark = sim.mark();
  // Last: the headset is gone from the server for a while after it.
  for (const char* lines : {"1", "2", "3", "4"}) {
    SCOPED_TRACE(lines);
    EXPECT_EQ(read(std::string(R"({"lines":)") + lines + "}"), cut);
  }
  EXPECT_EQ(sim.shell_commands(mark).front(),
            whole_answer_line("export ANDROID_LOG_TAGS=\"''\"; logcat -d -t 1"));
}

// Nor is the log said to be cleared, and read, when the clear was cut short.
TEST_P(LogcatTool, AClearCutShortIsAnError) {
  h.add_simulator(sim_with(R"({"commands": [{"match": "logcat -c", "cut": "stream"}]})"));
  EXPECT_EQ(read(R"({"clear":true})"),
            (ToolAnswer{"ADB command failed: Failed to clear logs: the headset's answer was cut "
                        "off before its end",
                        true}));
}

// The headset's log lines are shown, not obeyed: what a terminal or a
// reader's screen would take as a command (ESC, C1's CSI, a reordering mark,
// a lone carriage return) is escaped, as in every other answer; line ends
// and tabs stay. A log with NUL bytes is binary data, only summarised.
TEST_P(LogcatTool, ControlBytesAreEscaped) {
  h.add_simulator(sim_with(R"({"commands": [
    {"match": "logcat -d -t 1000", "stdout": "a\u001b[2Jb\u009b2Jc\u202ed\re\tf\n"},
    {"match": "logcat -d -t 1", "stdout": "d\u0000e\n"}]})"));
  EXPECT_EQ(read("{}"), (ToolAnswer{"a\\u{1b}[2Jb\\u{9b}2Jc\\u{202e}d\\u{d}e\tf\n", false}));
  EXPECT_EQ(read(R"({"lines":1})"),
            (ToolAnswer{"binary output, 4 bytes, not shown; write it to a file with `vorn shell "
                        "\u2026 > FILE`",
                        false}));
}

// A headset without the shell protocol sends no exit status: a failing read
// is told by the end's, whatever its output ends with.
TEST_P(LogcatTool, AFailedReadOfAHeadsetWithoutExitStatusIsAnError) {
  h.add_simulator(sim_with(R"({"features": ["stat_v2"], "commands": [{"match": "logcat -d -t 1000",
    "stdout": "logcat: buffer unavailable\nvorn-answer-end\n", "exit": 4}]})"));
  EXPECT_EQ(read("{}"), (ToolAnswer{"ADB command failed: Logcat failed: logcat: buffer "
                                    "unavailable\nvorn-answer-end (exit status 4)",
                                    true}));
}

// What a headset prints reaches an assistant shown, not obeyed, in a tool's
// text and in its error text alike, however the tool put the text together:
// ESC, C1's CSI, a reordering mark and a lone carriage return are written
// out; line ends and tabs stay.
class ToolTexts : public ::testing::TestWithParam<Backend> {
 protected:
  DeviceHarness h;
};

INSTANTIATE_TEST_SUITE_P(Backends, ToolTexts, ::testing::Values(Backend::Cli, Backend::Builtin),
                         backend_name);

TEST_P(ToolTexts, ControlBytesAreShownNotObeyed) {
  // As JSON text in the scenario.
  const std::string loud = R"(a\u001b[2Jb\u009b2Jc\u202ed\re\tf\r\ng)";
  h.add_simulator(sim_with(R"({"commands": [
    {"match": "loud", "stdout": ")" + loud + R"("},
    {"match": "perfetto -c - --txt -o /data/misc/perfetto-traces/trace", "stderr": ")" + loud +
                           R"(", "exit": 1},
    {"match": "logcat -d -t 1000", "stderr": ")" + loud + R"(", "exit": 1}]})"));
  const std::string shown = "a\\u{1b}[2Jb\\u{9b}2Jc\\u{202e}d\\u{d}e\tf\r\ng";
  const std::tuple<std::string, std::string, ToolAnswer> cases[] = {
      {"vorn_run", R"({"subcommand":["shell"],"args":{"commands":["loud"]}})",
       {shown, false}},
      {"capture_perfetto_trace", R"({"duration_ms":100})",
       {"Capture failed: Perfetto command failed: " + shown + " (exit status 1)", true}},
      {"get_device_logcat", "{}",
       {"ADB command failed: Logcat failed: " + shown + " (exit status 1)", true}},
  };
  for (const auto& [tool, arguments, answer] : cases) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(call_tool(h, GetParam(), tool, arguments), answer);
  }
}

// The screenshot and Perfetto tools take a step for done only from an answer
// that ended whole, on either backend: a request, Perfetto's own run, the
// configuration written or the interrupt cut short is the call's error.
class CaptureTools : public ::testing::TestWithParam<Backend> {
 protected:
  ToolAnswer call(const std::string& tool, const std::string& arguments) const {
    return call_tool(h, GetParam(), tool, arguments);
  }

  DeviceHarness h;
};

INSTANTIATE_TEST_SUITE_P(Backends, CaptureTools, ::testing::Values(Backend::Cli, Backend::Builtin),
                         backend_name);

TEST_P(CaptureTools, AStepCutShortIsTheCallsError) {
  const std::string cut = "the headset's answer was cut off before its end";
  h.add_simulator(sim_with(R"({"commands": [
    {"pattern": "am startservice -n com.brevak.vexacam/.capture.CaptureService -a TAKE_SCREENSHOT **",
     "stdout": "Starting service: Intent { act=TAKE_SCREENSHOT }\n", "cut": "stream"},
    {"match": "perfetto -c - --txt -o /data/misc/perfetto-traces/trace", "cut": "stream"},
    {"prefix": "echo", "cut": "stream", "times": 1},
    {"prefix": "kill", "cut": "stream"}]})"));
  const std::string game = R"("app": "com.example.game")";
  const std::pair<std::pair<std::string, std::string>, ToolAnswer> cases[] = {
      {{"take_screenshot", "{}"},
       {R"({"error":{"code":-32603,"message":"ADB command failed: Failed to request a )"
        R"(screenshot: )" + cut + R"("},"id":1,"jsonrpc":"2.0"})",
        true}},
      {{"capture_perfetto_trace", R"({"duration_ms": 100, )" + game + "}"},
       {"Capture failed: Perfetto command failed: " + cut, true}},
      {{"start_perfetto_capture", "{" + game + "}"},
       {"Capture failed: Failed to write config: " + cut, true}},
  };
  for (const auto& [request, answer] : cases) {
    SCOPED_TRACE(request.first);
    EXPECT_EQ(call(request.first, request.second), answer);
  }
  // Started whole (the configuration's cut write was the only one), its
  // interrupt cut short.
  const ToolAnswer started = call("start_perfetto_capture", "{" + game + "}");
  ASSERT_FALSE(started.failed) << started;
  EXPECT_EQ(call("stop_perfetto_capture", R"({"pid": 21000, "output_name": "x"})"),
            (ToolAnswer{"Capture failed: Failed to stop perfetto (PID 21000): " + cut, true}));
}

// The screencap's picture is the bytes `adb exec-out screencap -p` gives:
// the built-in client reads them over its own connection, with no adb run
// for them; the executable's backend runs adb for them.
TEST_P(CaptureTools, TheScreencapIsAdbsPicture) {
  auto& sim = h.add_simulator();
  const RecordingAdb adb(h.workdir());
  const auto run =
      h.run_vorn({"mcp", "server", "--log-output", "none"}, GetParam(), adb.serve(h, GetParam()),
                 kInit + call_line(1, "take_screenshot", R"({"method": "screencap"})"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto picture = h.adb({"-s", sim.serial(), "exec-out", "screencap", "-p"}).out;
  ASSERT_TRUE(picture.starts_with("\x89PNG\r\n"));
  const auto answer = nlohmann::json::parse(run.out.substr(run.out.find('\n') + 1));
  EXPECT_EQ(answer["result"],
            nlohmann::json::parse(R"({"content": [{"type": "image", "data": ")" +
                                  util::base64_encode(picture) +
                                  R"(", "mimeType": "image/png"}], "isError": false})"));
  const auto runs = adb.runs();
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "-s " + sim.serial() + " exec-out screencap -p"),
            GetParam() == Backend::Cli ? 1 : 0)
      << ::testing::PrintToString(runs);
}

}  // namespace
}  // namespace vorn::test
