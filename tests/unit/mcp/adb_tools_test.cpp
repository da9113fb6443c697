// The adb tools' pure parts: the logcat arguments of a request, the process
// id that pidof reports, and the picture's MIME type.
#include "mcp/tools/adb.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "adb/error.hpp"
#include "mcp/catalog/records.hpp"
#include "mcp/server/server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vorn::mcp::tools {
namespace {

using Args = std::vector<std::string>;

// Unknown words are dropped, not refused: level "loud", format "json" and buffer "everything" add
// no argument, while "ThreadTime" and "CRASH" match whatever their case and go out in lower case.
// A level belongs to the tag when one is given, and to the catch-all `*` otherwise.
TEST(LogcatOptionsFromRequest, LenientReading) {
  struct Case {
    const char* request;
    Args args;
  };
  const Case cases[] = {
      {"{}", {"-d", "-t", "1000"}},
      {R"({"lines":0})", {"-d", "-t", "0"}},
      {R"({"level":"warning"})", {"-d", "-t", "1000", "*:W"}},
      {R"({"level":"loud"})", {"-d", "-t", "1000"}},
      {R"({"tag":"Unity"})", {"-d", "-t", "1000", "Unity:V", "*:S"}},
      {R"({"tag":"Unity","level":"e"})", {"-d", "-t", "1000", "Unity:E", "*:S"}},
      {R"({"tag":"Unity","level":"loud"})", {"-d", "-t", "1000", "Unity:V", "*:S"}},
      {R"({"filters":["Unity:W ActivityManager:I","Unity:X Vr"],"level":"I"})",
       {"-d", "-t", "1000", "Unity:W", "ActivityManager:I", "Vr:V", "*:I"}},
      {R"({"filters":["A:W"],"tag":"B","level":"D"})",
       {"-d", "-t", "1000", "A:W", "B:D", "*:S"}},
      {R"({"format":"ThreadTime","buffer":"CRASH"})",
       {"-d", "-t", "1000", "-v", "threadtime", "-b", "crash"}},
      {R"({"format":"json","buffer":"everything"})", {"-d", "-t", "1000"}},
      {R"({"pid":1234,"regex":"a b|c"})", {"-d", "-t", "1000", "--pid", "1234", "-e", "a b|c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(logcat_options_from_request(
                  read_request(catalog::get_logcat_request(), Json::parse(c.request))),
              c.args);
  }
}

// The second argument is the process id found for the package. It is used only when the request
// names no pid of its own, so 4321 gives way to 7.
TEST(LogcatOptionsFromRequest, APackagesProcessUnlessAPidIsGiven) {
  auto args = [](const char* request) {
    return logcat_options_from_request(
        read_request(catalog::get_logcat_request(), Json::parse(request)), 4321);
  };
  EXPECT_EQ(args(R"({"package":"com.x"})"), (Args{"-d", "-t", "1000", "--pid", "4321"}));
  EXPECT_EQ(args(R"({"package":"com.x","pid":7})"), (Args{"-d", "-t", "1000", "--pid", "7"}));
}

// With several ids the first wins. Zero is no usable id, and 99999999999 is above 4294967295, the
// largest value the 32-bit result can hold, so both give nothing rather than a wrapped number.
TEST(ParsePidofOutput, FirstProcessOrNothing) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"4321\n", 4321},   {"4321 4400\n", 4321}, {"", std::nullopt},
      {"\n", std::nullopt}, {"abc\n", std::nullopt}, {"0\n", std::nullopt},
      {"99999999999\n", std::nullopt},
  };
  for (const auto& [output, pid] : cases) {
    SCOPED_TRACE(output);
    EXPECT_EQ(parse_pidof_output(output), pid);
  }
}

TEST(ScreenshotMimeType, PngSignatureOrJpeg) {
  // The length is given so that exactly the eight signature bytes are taken.
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  EXPECT_EQ(screenshot_mime_type(png + "rest"), "image/png");
  EXPECT_EQ(screenshot_mime_type(png), "image/png");
  // Seven of the eight bytes are not enough. Whatever lacks the full signature is called JPEG, an
  // empty picture included, so that answer is a fallback and no proof of the format.
  EXPECT_EQ(screenshot_mime_type(png.substr(0, 7)), "image/jpeg");
  EXPECT_EQ(screenshot_mime_type("\xff\xd8\xff\xe0JFIF"), "image/jpeg");
  EXPECT_EQ(screenshot_mime_type(""), "image/jpeg");
}

// An adb that fails in the ways a real one does: the clear, or the read with
// output on both streams.
constexpr const char* kFailingAdb = R"(#!/bin/sh
if [ "$1" = "-s" ]; then shift 2; fi
if [ "$1" = "devices" ]; then printf 'List of devices attached\nHS1\tdevice\n\n'; exit 0; fi
case "$2" in *"logcat -c"*) echo "clear: permission denied" >&2; exit 1;; esac
echo "partial line"
echo "logcat: buffer unavailable" >&2
exit 4
)";

// Goes through the server's call_tool rather than the tool's own function, so a test sees whether
// a failure arrives as a tool result or as a protocol error.
Answer call(server::McpServer& server, const char* tool, const char* arguments) {
  OrderedJson params{{"name", tool}, {"arguments", OrderedJson::parse(arguments)}};
  return server.call_tool(params, {});
}

// These tools run the configured adb when the executable is chosen.
TEST(AdbTools, FailureTexts) {
  test::ScopedEnv chosen{{"VORN_USE_ADB", "1"}};
  test::TempDir dir;
  const auto adb = dir.path() / "adb";
  // The temporary stream closes at the end of this statement. The script is then complete and no
  // longer open for writing, which matters because the system can refuse to execute a file that is
  // still being written.
  std::ofstream(adb) << kFailingAdb;
  ::chmod(adb.c_str(), 0755);
  // Nothing is ever created at this path, so starting it fails with the system's own "No such
  // file" text.
  const auto missing = (dir.path() / "missing").string();
  auto server_with_adb = [](std::string path) {
    Config config;
    config.adb_path = std::move(path);
    return server::McpServer::create(std::move(config), false, false);
  };
  auto failing = server_with_adb(adb.string());
  auto absent = server_with_adb(missing);
  auto error_result = [](std::string text) {
    return Answer(make_text_call_result(ToolOutcome::failure(std::move(text))));
  };
  // The script writes to both streams before it exits with 4. The answer carries the error stream
  // and the status, and leaves "partial line" out.
  EXPECT_EQ(call(*failing, "get_device_logcat", "{}"),
            error_result(
                "ADB command failed: Logcat failed: logcat: buffer unavailable (exit status 4)"));
  // The clear runs before the read, and its failure ends the call: the status is the clear's 1,
  // not the read's 4.
  EXPECT_EQ(call(*failing, "get_device_logcat", R"({"clear":true})"),
            error_result(
                "ADB command failed: Failed to clear logs: clear: permission denied (exit status 1)"));
  // Each names the adb it could not run, and what chose it over the
  // built-in client.
  const std::string cannot_run = "IO error: " + missing +
                                 ": No such file or directory\n\nVORN_USE_ADB chose the adb "
                                 "executable; vorn's built-in ADB client needs none: unset "
                                 "VORN_USE_ADB to use it.";
  // The same cause is reported in two forms: the log tool answers with a failed tool result, the
  // screenshot tool below with a protocol error, code -32603.
  EXPECT_EQ(call(*absent, "get_device_logcat", "{}"), error_result(cannot_run));
  // The configured path is not checked up front: the first device command fails.
  EXPECT_EQ(call(*absent, "take_screenshot", "{}"), Answer(ProtocolError{-32603, cannot_run}));
  // The method is checked before adb is started. Otherwise this call would end in the missing
  // adb's -32603 instead of -32602.
  EXPECT_EQ(call(*absent, "take_screenshot", R"({"method":"VEXACAM"})"),
            Answer(ProtocolError{-32602, "Invalid capture method: VEXACAM"}));
}

// An adb that lists what FAKE_DEVICES holds and otherwise never ends, as
// `adb logcat -d` waits for a headset that is not there.
constexpr const char* kWaitingAdb = R"(#!/bin/sh
echo "$@" >> "$(dirname "$0")/runs"
if [ "$1" = "devices" ]; then printf 'List of devices attached\n%b\n' "$FAKE_DEVICES"; exit 0; fi
exec sleep 300
)";

// The fake adb appends its arguments to a file named runs beside it, which lets the test prove
// which commands were started and not only what was answered.
TEST(AdbTools, ALogReadNeverWaitsForAHeadset) {
  test::TempDir dir;
  const auto adb = dir.path() / "adb";
  std::ofstream(adb) << kWaitingAdb;
  ::chmod(adb.c_str(), 0755);
  Config config;
  config.adb_path = adb.string();
  auto server = server::McpServer::create(std::move(config), false, false);
  // With FAKE_DEVICES empty the script prints the heading of the list and no device under it.
  test::ScopedEnv env{{"FAKE_DEVICES", ""}, {"VORN_USE_ADB", "1"}};
  const auto started = std::chrono::steady_clock::now();
  // Both the clear and the package lookup would need a headset, so the request offers two chances
  // to start a command that hangs.
  EXPECT_EQ(call(*server, "get_device_logcat", R"({"clear":true,"package":"com.x"})"),
            Answer(make_text_call_result(
                ToolOutcome::failure(vorn::adb::AdbError::no_devices().what()))));
  // Any command other than the device list sleeps for 300 seconds, so a bound of 10 tells a hang
  // from a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // One line in the file means the list was the only command run, and no clear or lookup followed
  // it.
  EXPECT_EQ(test::read_file(dir.path() / "runs"), "devices -l\n");

  // With a headset listed, a read that does not end is stopped at its ceiling.
  env.set("FAKE_DEVICES", "HS1\\tdevice");
  // The device text holds a backslash and a t, which the script's `%b` turns into the tab that adb
  // prints. The script then uses exec, so the sleep takes over the shell's process and there is no
  // second process left to outlive it.
  try {
    ask_headset(device::HeadsetRoute(adb.string(), "HS1"), {"logcat -d"}, {},
                std::chrono::seconds(2));
    // Reached only if the call returns normally. Without it, a read that wrongly succeeded would
    // pass the test unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const AdbToolError& e) {
    EXPECT_EQ(e.kind(), AdbToolError::Kind::Stopped);
    EXPECT_EQ(std::string(e.what()), "Command stopped: it did not finish within 2 seconds");
  }
}

}  // namespace
}  // namespace vorn::mcp::tools
