// The direct adb runner in its three forms (files, capture, perf): the exact
// argument vector adb receives, what the recorder keeps, the results, and the
// failure to start adb at all.
#include <gtest/gtest.h>

#include <chrono>

#include "device/capture.hpp"
#include "device/files.hpp"
#include "perf/capture.hpp"
#include "perf/error.hpp"
#include "platform/fs.hpp"
#include "support/answer_marker_lines.hpp"
#include "support/fake_adb.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace {

using vorn::device::AdbRunResult;
using vorn::test::FakeAdb;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;
using Args = std::vector<std::string>;
using Serial = std::optional<std::string>;

// The files and capture runners take the same arguments and return the same type, so one set of
// cases can serve both. The perf runner takes no serial and is called by its own name below.
enum class Form { Files, Capture };

AdbRunResult run_form(Form form, const std::string& adb, const Args& args, const Serial& serial) {
  return form == Form::Files ? vorn::device::run_files_adb(adb, args, serial)
                             : vorn::device::run_capture_adb(adb, args, serial);
}

// Builds the line the recorder should write for one run. The two output fields are fixed, so it
// fits only runs whose fake answered "out" and wrote nothing to stderr.
std::string record_line(const Args& args, int exit_code) {
  std::string list;
  // Arguments are put in quotes without escaping, so they must hold no quote or backslash. An
  // empty argument still adds its two quotes, which keeps the commas right after it.
  for (const auto& a : args) list += (list.empty() ? "\"" : ",\"") + a + "\"";
  return "{\"args\":[" + list + "],\"stdout_b64\":\"b3V0\",\"stderr_b64\":\"\",\"exit_code\":" +
         std::to_string(exit_code) + "}\n";
}

TEST(DirectAdbRunner, SerialComesFirstAndTheRecorderSeesTheWholeVector) {
  struct Case {
    Serial serial;
    Args expected;
  };
  // An empty serial is still a serial and is passed on as "-s" with an empty argument; "-s" is
  // left out only when there is none.
  const Case cases[] = {
      {"ABC", {"-s", "ABC", "shell", "ls"}},
      {"", {"-s", "", "shell", "ls"}},
      {std::nullopt, {"shell", "ls"}},
  };
  for (Form form : {Form::Files, Form::Capture}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << (form == Form::Files ? "files " : "capture ") << c.serial.value_or("<none>"));
      // The fake, the folder and the recorder's file are new in each round, so the file holds
      // exactly one line when it is read.
      FakeAdb adb;
      TempDir tmp;
      ScopedEnv env{{"VORN_ADB_RECORD", (tmp / "rec.jsonl").string()}};
      adb.answer("out", "", 0);
      auto result = run_form(form, adb.path().string(), {"shell", "ls"}, c.serial);
      EXPECT_EQ(result, (AdbRunResult{"out", "", true}));
      EXPECT_EQ(adb.take_runs(), std::vector<Args>{c.expected});
      // The recorder is held to the same vector as the fake: it includes "-s" and the serial, and
      // leaves out the program's own path.
      EXPECT_EQ(vorn::test::read_file(tmp / "rec.jsonl"), record_line(c.expected, 0));
    }
  }
}

TEST(DirectAdbRunner, PerfRunsGetTheArgumentsUnchanged) {
  FakeAdb adb;
  adb.answer("List of devices attached\n", "", 0);
  EXPECT_EQ(vorn::perf::run_adb_output(adb.path().string(), {"devices"}).out,
            "List of devices attached\n");
  EXPECT_EQ(adb.take_runs(), std::vector<Args>{{"devices"}});
}

TEST(DirectAdbRunner, FailedCommandIsAResultNotAnError) {
  FakeAdb adb;
  // The doubled backslash hands the fake the two characters \n, which it writes as a line feed.
  // This one answer serves both forms and the perf call below.
  adb.answer("partial", "boom\\n", 1);
  for (Form form : {Form::Files, Form::Capture}) {
    // Exit code 1 turns up as false in the result, beside whatever was written before the failure;
    // nothing is thrown.
    EXPECT_EQ(run_form(form, adb.path().string(), {"shell", "false"}, std::nullopt),
              (AdbRunResult{"partial", "boom\n", false}));
  }
  EXPECT_EQ(vorn::perf::run_adb_output(adb.path().string(), {"shell", "false"}).out,
            "partial");
}

TEST(DirectAdbRunner, PerfWarnsOnlyWhenAFailedRunSaysWhy) {
  TempDir tmp;
  // The log writer belongs to the whole process. If another test installed one, its lines go
  // elsewhere and there is nothing here to read, so the test is skipped.
  if (!vorn::log::installed()) {
    vorn::log::Config config;
    config.filter.default_level = vorn::log::Level::Warn;
    config.destination = vorn::log::Destination::File;
    // release() hands over the descriptor without closing it; otherwise the temporary would close
    // it at the end of this statement, before the first line is logged.
    config.file_descriptor = vorn::platform::open_for_appending(tmp / "log.txt", 0600).release();
    vorn::log::install(config);
  } else {
    GTEST_SKIP() << "another test installed the process's log writer";
  }
  struct Case {
    std::string err;
    int exit_code;
    std::string logged;
  };
  const Case cases[] = {
      // What adb wrote stays on the line of its message.
      {"no such device\\n2026-01-01T00:00:00.000000Z  INFO forged\\n", 1,
       "  WARN ADB command warning: no such device\\u{a}2026-01-01T00:00:00.000000Z  INFO "
       "forged\n"},
      {"", 1, ""},
      {"chatter on stderr\\n", 0, ""},
  };
  for (const auto& c : cases) {
    FakeAdb adb;
    adb.answer("", c.err, c.exit_code);
    // The log file grows from row to row, so its size before the run marks where this row's output
    // begins.
    auto before = vorn::test::read_file(tmp / "log.txt").size();
    vorn::perf::run_adb_output(adb.path().string(), {"shell", "x"});
    // Nothing logged is handled apart when the time stamp is cut off: find would return npos on an
    // empty string, and substr would throw.
    auto logged = vorn::test::read_file(tmp / "log.txt").substr(before);
    // The line starts with its time stamp.
    EXPECT_EQ(logged.empty() ? "" : logged.substr(logged.find(' ')), c.logged) << c.err;
  }
}

TEST(DirectAdbRunner, InvalidUtf8ComesBackReplaced) {
  FakeAdb adb;
  // The fake turns the octal escapes into the bytes 0xFF and 0xFE, which occur nowhere in valid
  // UTF-8.
  adb.answer("a\\377b", "c\\376", 0);
  // Each bad byte becomes one U+FFFD, and its neighbours stay. The expected text is split before
  // "b" because b is a hex digit and would be read into the escape.
  EXPECT_EQ(vorn::device::run_files_adb(adb.path().string(), {"x"}, std::nullopt),
            (AdbRunResult{"a\xEF\xBF\xBD"
                          "b",
                          "c\xEF\xBF\xBD", true}));
}

TEST(DirectAdbRunner, AdbThatCannotStartIsEachModulesErrorAndNothingIsRecorded) {
  TempDir tmp;
  ScopedEnv env{{"VORN_ADB_RECORD", (tmp / "rec.jsonl").string()},
                {"VORN_ADB_PATH", std::nullopt},
                {"VORN_USE_ADB", std::nullopt}};
  // The folder exists and the file does not, which gives the "No such file or directory" of all
  // three messages.
  auto missing = (tmp / "no-adb").string();
  try {
    vorn::device::run_files_adb(missing, {"shell", "ls"}, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const vorn::device::FilesError& e) {
    EXPECT_EQ(std::string(e.what()), "ADB command failed: Failed to execute ADB: " + missing +
                                         ": No such file or directory");
  }
  try {
    vorn::device::run_capture_adb(missing, {"shell", "ls"}, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const vorn::device::CaptureError& e) {
    // The capture runner reports this as an IO error on the path, without the "Failed to execute
    // ADB" that the other two put in front.
    EXPECT_EQ(std::string(e.what()), "IO error: " + missing + ": No such file or directory");
  }
  try {
    vorn::perf::run_adb_output(missing, {"devices"});
    ADD_FAILURE() << "no error";
  } catch (const vorn::perf::PerfError& e) {
    EXPECT_EQ(std::string(e.what()),
              "ADB error: Failed to execute ADB: " + missing + ": No such file or directory");
  }
  // A bare name is looked for in PATH; chosen by VORN_USE_ADB, the failure
  // says so, and that the built-in client needs no adb.
  ScopedEnv chosen{{"VORN_USE_ADB", "yes"}, {"PATH", tmp.path().string()}};
  // PATH now holds nothing but the temporary folder, so the bare name cannot be found by chance on
  // the machine that runs the test.
  try {
    vorn::device::run_files_adb("no-adb", {"shell", "ls"}, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const vorn::device::FilesError& e) {
    EXPECT_EQ(std::string(e.what()),
              "ADB command failed: Failed to execute ADB: no-adb (looked for in PATH): No such "
              "file or directory\n\nVORN_USE_ADB chose the adb executable; vorn's built-in ADB "
              "client needs none: unset VORN_USE_ADB to use it.");
  }
  // The recorder's file was named from the start of the test, so this covers all four attempts.
  EXPECT_FALSE(std::filesystem::exists(tmp / "rec.jsonl"));
}

TEST(DirectAdbRunner, TimeLimitEndsThePerfettoRun) {
  FakeAdb adb;
  // The fake would answer after 20 seconds and the limit is 300 ms. The bound of 10 seconds below
  // tells a run that was ended from one that was waited out.
  adb.sleep_before_answering("20");
  auto start = std::chrono::steady_clock::now();
  // It is declared outside the try block and filled through a reference, because a return value
  // would be lost when the call throws.
  vorn::device::RunExit run_exit;
  try {
    vorn::perf::run_perfetto_capture(adb.path().string(), "buffers {\n}\n", run_exit,
                                     std::chrono::milliseconds(300));
    ADD_FAILURE() << "no error";
  } catch (const vorn::adb::AdbError& e) {
    // Reaching the limit appears as an answer cut off before its end; timed_out is what tells it
    // from a connection that broke.
    EXPECT_EQ(e.debug_text(), R"(CommandFailed("the headset's answer was cut off before its end"))");
  }
  EXPECT_TRUE(run_exit.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  auto runs = adb.take_runs();
  ASSERT_EQ(runs.size(), 1u);
  // The count is asserted because the next lines index into the run. The trace configuration is
  // not among the arguments: "-c -" makes perfetto read it from standard input.
  ASSERT_EQ(runs[0].size(), 2u);
  EXPECT_EQ(runs[0][0], "shell");
  EXPECT_EQ(vorn::test::with_marker_token_hidden(runs[0][1]),
            vorn::test::whole_answer_line("perfetto -c - --txt -o /data/misc/perfetto-traces/trace"));
}

}  // namespace
