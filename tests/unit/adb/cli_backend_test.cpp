#include "adb/cli_backend.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "adb/client.hpp"
#include "support/adb_failure.hpp"
#include "support/answer_marker_lines.hpp"
#include "support/fake_adb.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorn::test::adb_failure_of;

using namespace vorn::adb;
using vorn::test::FakeAdb;
using vorn::test::ScopedEnv;
using Words = std::vector<std::string>;

struct ArgvCase {
  std::string name;
  std::function<void(AdbBackend&)> call;
  Words words;
};

TEST(CliBackend, RunsTheExactArgumentVectors) {
  FakeAdb adb;
  adb.answer("644 1024 1700000000\\n", "", 0);
  InstallOptions all{true, true, true, true};
  const ArgvCase cases[] = {
      {"execute",
       [](AdbBackend& b) {
         b.execute({"devices", "-l"});
       },
       {"devices", "-l"}},
      {"execute_text", [](AdbBackend& b) { b.execute_text({"get-state"}); }, {"get-state"}},
      // The fake's answers have no end: nothing is read, but each is asked for.
      {"ask",
       [](AdbBackend& b) { EXPECT_THROW(b.ask("echo 'hi' | cat"), AdbError); },
       {"shell", vorn::test::whole_answer_line("echo 'hi' | cat")}},
      // A command that begins with "-" is inside the line, which adb cannot
      // take for an option of its own.
      {"ask_streamed",
       [](AdbBackend& b) { EXPECT_THROW(b.ask_streamed("-x", {}), AdbError); },
       {"shell", vorn::test::whole_answer_line("-x")}},
      {"getprop",
       [](AdbBackend& b) { EXPECT_THROW(b.getprop("a'b"), AdbError); },
       {"shell", vorn::test::whole_answer_line("getprop 'a'\\''b'")}},
      {"setprop",
       [](AdbBackend& b) { EXPECT_THROW(b.setprop("p.q", "v 1"), AdbError); },
       {"shell", vorn::test::whole_answer_line("setprop 'p.q' 'v 1'")}},
      {"push",
       [](AdbBackend& b) { b.push("/tmp/x", "/sdcard/y"); },
       {"push", "/tmp/x", "/sdcard/y"}},
      // Nor does it say "Success": each install fails after it was asked for.
      {"install all",
       [&](AdbBackend& b) { EXPECT_THROW(b.install("/a.apk", all), AdbError); },
       {"install", "-r", "-g", "-d", "-t", "/a.apk"}},
      {"install none",
       [](AdbBackend& b) { EXPECT_THROW(b.install("/a.apk", {}), AdbError); },
       {"install", "/a.apk"}},
      {"install some",
       [](AdbBackend& b) {
         EXPECT_THROW(b.install("/a.apk", {false, true, false, true}), AdbError);
       },
       {"install", "-g", "-t", "/a.apk"}},
      {"uninstall",
       [](AdbBackend& b) { EXPECT_THROW(b.uninstall("com.x"), AdbError); },
       {"shell", vorn::test::whole_answer_line("pm uninstall com.x")}},
      {"forward",
       [](AdbBackend& b) { b.forward("tcp:1", "tcp:2"); },
       {"forward", "tcp:1", "tcp:2"}},
      {"reverse",
       [](AdbBackend& b) { b.reverse("tcp:3", "tcp:4"); },
       {"reverse", "tcp:3", "tcp:4"}},
      // A reboot answered with words was refused.
      {"reboot",
       [](AdbBackend& b) { EXPECT_THROW(b.reboot(std::nullopt), AdbError); },
       {"reboot"}},
      {"reboot mode",
       [](AdbBackend& b) { EXPECT_THROW(b.reboot("bootloader"), AdbError); },
       {"reboot", "bootloader"}},
      {"connect", [](AdbBackend& b) { b.connect("10.0.0.2:5555"); }, {"connect", "10.0.0.2:5555"}},
      {"disconnect all", [](AdbBackend& b) { b.disconnect(std::nullopt); }, {"disconnect"}},
      {"disconnect one",
       [](AdbBackend& b) { b.disconnect("10.0.0.2:5555"); },
       {"disconnect", "10.0.0.2:5555"}},
      {"forward_remove_all",
       [](AdbBackend& b) { b.forward_remove_all(); },
       {"forward", "--remove-all"}},
      {"reverse_remove_all",
       [](AdbBackend& b) { b.reverse_remove_all(); },
       {"reverse", "--remove-all"}},
      {"pair",
       [](AdbBackend& b) { b.pair("10.0.0.2:37000", "123456"); },
       {"pair", "10.0.0.2:37000", "123456"}},
      {"tcpip", [](AdbBackend& b) { b.tcpip(5555); }, {"tcpip", "5555"}},
      {"usb_mode", [](AdbBackend& b) { b.usb_mode(); }, {"usb"}},
      {"kill_server", [](AdbBackend& b) { b.kill_server(); }, {"kill-server"}},
      {"reconnect", [](AdbBackend& b) { b.reconnect(); }, {"reconnect"}},
      {"wait_for_device",
       [](AdbBackend& b) { b.wait_for_device("recovery"); },
       {"wait-for-recovery"}},
      {"stat",
       [](AdbBackend& b) { EXPECT_THROW(b.stat("/sdcard/it's"), AdbError); },
       {"shell", vorn::test::whole_answer_line("stat -c '%a %s %Y' '/sdcard/it'\\''s'")}},
  };
  CliBackend unbound(adb.path());
  auto bound = unbound.with_device("HS 1");
  for (const auto& c : cases) {
    c.call(unbound);
    c.call(*bound);
    Words with_serial = {"-s", "HS 1"};
    with_serial.insert(with_serial.end(), c.words.begin(), c.words.end());
    auto runs = adb.take_runs();
    for (auto& run : runs) {
      if (!run.empty()) run.back() = vorn::test::with_marker_token_hidden(run.back());
    }
    EXPECT_EQ(runs, (std::vector<Words>{c.words, with_serial})) << c.name;
  }
}

// adb writes what it pulls as the data comes and leaves what it has when it
// is ended: it is given the plain path of a name in a private working folder
// beside the target (one nobody else can enter or rename away, so the path
// leads there for any adb, whatever it sees of this process); its copy takes
// the target's place once the pull succeeded, and the working folder is gone
// either way.
bool held_copy(const std::string& given, const std::filesystem::path& beside,
               const std::string& name) {
  const std::regex form(
      std::regex_replace(beside.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      R"(/\.vorn_pull\.[0-9a-f]{8}/)" + name);
  return std::regex_match(given, form);
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CliBackend, PullCopiesIntoAWorkingFolderBesideTheTarget) {
  FakeAdb adb;
  adb.write_last_argument("pulled");
  vorn::test::TempDir dir;
  for (int exit_code : {0, 1}) {
    SCOPED_TRACE(exit_code);
    const std::string name = "x" + std::to_string(exit_code);
    adb.answer("", exit_code ? "adb: error: failed to copy\\n" : "", exit_code);
    CliBackend backend(adb.path(), "HS1");
    auto failure = adb_failure_of([&] { backend.pull("/sdcard/a b", (dir / name).string()); });
    auto runs = adb.take_runs();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].size(), 5u);
    EXPECT_EQ(Words(runs[0].begin(), runs[0].begin() + 4), (Words{"-s", "HS1", "pull", "/sdcard/a b"}));
    EXPECT_TRUE(held_copy(runs[0][4], dir.path(), name)) << runs[0][4];
    EXPECT_EQ(failure, exit_code ? R"(CommandFailed("pull failed: failed to copy"))" : "");
  }
  // Only the pulled file is left: the failed pull's copy went with its
  // working folder.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x0"});
  EXPECT_EQ(vorn::test::read_file(dir / "x0"), "pulled");
  // Into a folder the file takes the device's name.
  std::filesystem::create_directory(dir / "in");
  adb.answer("", "", 0);
  CliBackend(adb.path()).pull("/sdcard/a b", (dir / "in").string());
  auto runs = adb.take_runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].size(), 3u);
  EXPECT_TRUE(held_copy(runs[0][2], dir / "in", "a b")) << runs[0][2];
  EXPECT_EQ(names_in(dir / "in"), std::vector<std::string>{"a b"});
}

TEST(CliBackend, Results) {
  FakeAdb adb;
  CliBackend backend(adb.path());

  {
    // An answer, and a property read from it, as they ended whole.
    FakeAdb ended;
    ended.answer("  ro.value \\r\\n", "", 0);
    ended.mark_answers(0);
    EXPECT_EQ(CliBackend(ended.path()).shell_answer("x"), "  ro.value \r\n");
    EXPECT_EQ(CliBackend(ended.path()).getprop("ro.x"), "ro.value");
  }
  adb.answer("bad \\0377 byte", "", 0);
  EXPECT_EQ(backend.execute_text({"x"}), "bad \xEF\xBF\xBD byte");
  // A failed connection is reported on standard output with status 0: it is text, not an error.
  adb.answer("failed to connect to '10.0.0.9:5555': Connection refused\\n", "", 0);
  EXPECT_EQ(backend.connect("10.0.0.9:5555"),
            "failed to connect to '10.0.0.9:5555': Connection refused\n");
  {
    // The status of a file, from an answer that ended whole.
    FakeAdb ended;
    ended.answer("644 1024 1700000000 extra\\n", "", 0);
    ended.mark_answers(0);
    EXPECT_EQ(CliBackend(ended.path()).stat("/f"), (FileStatus{420, 1024, 1700000000}));
  }
  adb.answer("out", "err", 7);
  EXPECT_EQ(backend.execute({"x"}), (ProcessOutput{7, "out", "err"}));
  adb.answer("", "err", 7);
  EXPECT_NO_THROW(backend.reboot(std::nullopt));  // the exit status of reboot is not examined
}

struct FailureCase {
  std::string err;
  int exit_code;
  std::optional<std::string> device;
  std::string expected;  // empty: no error
};

TEST(CliBackend, RecognisesDeviceErrorsInTheErrorOutput) {
  FakeAdb adb;
  const FailureCase cases[] = {
      {"error: device not found\\n", 1, std::nullopt, R"(DeviceNotFound(""))"},
      {"error: device not found\\n", 1, "HS1", R"(DeviceNotFound("HS1"))"},
      // Debian's adb names the serial inside the message.
      {"error: device 'HS1' not found\\n", 1, "HS1", R"(DeviceNotFound("HS1"))"},
      {"adb: error: failed to get feature set: device 'HS1' not found\\n", 1, "HS1",
       R"(DeviceNotFound("HS1"))"},
      {"error: more than one device/emulator\\n", 1, std::nullopt, "MultipleDevices"},
      {"error: device unauthorized.\\nThis adb server's $ADB_VENDOR_KEYS is not set\\n", 1, "HS1",
       "Unauthorized"},
      {"adb: error: no devices/emulators found\\n", 1, std::nullopt, "NoDevices"},
      {"error: no devices/emulators found\\n", 1, "HS1", "NoDevices"},
      // A run that succeeds has no device error, whatever it printed.
      {"error: device offline\\n", 0, std::nullopt, ""},
      // Only adb's own lines count: the device command's output may hold the words.
      {"sh: device offline\\n", 1, std::nullopt, ""},
      {"log: error: device offline\\n", 1, std::nullopt, ""},
      // No device error: matched exactly, case-sensitively, and a bare serial between the words
      // is no match.
      {"error: device HS1 not found\\n", 1, "HS1", ""},
      {"Device Not Found\\n", 1, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    adb.answer("", c.err, c.exit_code);
    CliBackend backend(adb.path(), c.device);
    // reboot looks only for device errors.
    EXPECT_EQ(adb_failure_of([&] { backend.reboot(std::nullopt); }), c.expected) << c.err;
  }
}

TEST(CliBackend, AdbsOwnErrorsOnStandardOutput) {
  // adb reports the failures of pull, push and uninstall on standard output.
  FakeAdb adb;
  adb.write_last_argument("");
  vorn::test::TempDir dir;
  CliBackend backend(adb.path(), "HS1");
  struct Case {
    std::string out;
    int exit_code;
    std::string expected;
  };
  const Case cases[] = {
      {"adb: error: failed to get feature set: device 'HS1' not found\\n", 1,
       R"(DeviceNotFound("HS1"))"},
      // adb's own prefix is left out: the built-in backend words it the same without.
      {"adb: error: failed to stat remote object '/x': No such file or directory\\n", 1,
       R"(CommandFailed("pull failed: failed to stat remote object '/x': No such file or directory"))"},
      // Only adb's own lines of a failed run name device errors.
      {"device offline\\n", 1, R"(CommandFailed("pull failed: device offline"))"},
      {"adb: error: device offline\\n", 0, ""},
  };
  for (const auto& c : cases) {
    adb.answer(c.out, "", c.exit_code);
    EXPECT_EQ(adb_failure_of([&] { backend.pull("/x", (dir / "x").string()); }), c.expected) << c.out;
  }
}

// adb writes a transfer's progress lines beside its error: the cause is
// what is left. Lines that only look like one stay.
TEST(CliBackend, ProgressLinesAreNoPartOfTheCause) {
  const std::pair<std::string, std::string> cases[] = {
      {"adb: error: cannot write 'a.bin': No space left on device\n[ 18%] /sdcard/a.bin\n",
       "adb: error: cannot write 'a.bin': No space left on device\n"},
      {"[  0%] /sdcard/a.bin\n[ 19%] /sdcard/a.bin", ""},
      {"[100%] /sdcard/d/x\nadb: error: failed\n[  7%] /sdcard/d/y\n", "adb: error: failed\n"},
      // Not adb's form: too wide, no number, no blank after it, inside a line.
      {"[1000%] x\n[ ab%] x\n[ 18%]x\n[ 18%]\nsaid [ 18%] /x\n[ -1%] x\n",
       "[1000%] x\n[ ab%] x\n[ 18%]x\n[ 18%]\nsaid [ 18%] /x\n[ -1%] x\n"},
      // adb's tally after a failed push, with the path and the rate or alone.
      {"adb: error: failed to copy 'a: b' to '/x': remote write failed: No space left on "
       "device\na: b: 0 files pushed, 0 skipped. 13.4 MB/s (400000 bytes in 0.028s)\n",
       "adb: error: failed to copy 'a: b' to '/x': remote write failed: No space left on "
       "device\n"},
      {"1 file pulled, 0 skipped.\n2 files pushed, 10 skipped.", ""},
      // adb's notes of the special files it passed over (vorn says its own).
      {"adb: warning: skipping special file 't2/' (mode = 0o10644)\nadb: error: failed to copy "
       "'t2/f030' to '/sdcard/R/t2/f030': remote couldn't create file: Is a directory\n",
       "adb: error: failed to copy 't2/f030' to '/sdcard/R/t2/f030': remote couldn't create "
       "file: Is a directory\n"},
      {"adb: warning: something else\n", "adb: warning: something else\n"},
      // Not a tally: no count, a word for the count, no skipped count, text before the count.
      {"x: files pushed, 0 skipped.\nx: two files pushed, 0 skipped.\nx: 1 file pushed, "
       "skipped.\nsaid 1 file pushed, 0 skipped.\n",
       "x: files pushed, 0 skipped.\nx: two files pushed, 0 skipped.\nx: 1 file pushed, "
       "skipped.\nsaid 1 file pushed, 0 skipped.\n"},
      {"", ""},
  };
  for (const auto& [text, cause] : cases) {
    EXPECT_EQ(without_progress_lines(text), cause) << text;
  }
}

// A transfer that adb ended without a word: the headset's state, asked
// right after, says whether it went away.
TEST(CliBackend, ASilentTransferEndIsToldByTheHeadsetsState) {
  struct Case {
    int status;
    std::string out, err, said;
  };
  const std::string gone = "the headset went away during the transfer";
  const Case cases[] = {
      {0, "device\n", "", "adb ended the transfer without giving a reason"},
      {1, "", "error: device offline\n", gone + " (device offline)"},
      {1, "", "adb: error: device 'HS1' not found\nmore\n", gone + " (device 'HS1' not found)"},
      {0, "offline\n", "", gone + " (offline)"},
      {1, "", "", gone},
      {1, "", "error: \n", gone},
      {1, "", "error: \xff\xfe\n", gone + " (\xEF\xBF\xBD\xEF\xBF\xBD)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(silent_transfer_failure(c.status, c.out, c.err), c.said) << c.err;
  }
}

// A failed transfer's cause: adb's words without its progress lines; the
// headset's state is asked only when adb gave no reason or only that the
// link broke, and a headset no longer attached went away.
TEST(CliBackend, ATransfersFailureEndsAtItsCause) {
  struct Case {
    std::string said;
    std::optional<HeadsetState> state;  // none: the state must not be asked
    std::string cause;
  };
  const std::string gone = "the headset went away during the transfer";
  const std::string broken = "adb: error: failed to copy 'a' to '/x': couldn't read from device\n";
  const Case cases[] = {
      {"adb: error: cannot write 'a': No space left on device\n[ 18%] /x\n", std::nullopt,
       "cannot write 'a': No space left on device"},
      // An install's push: adb's word on how it sends the package goes too.
      {"Performing Push Install\nadb: error: failed to copy 'a.apk' to '/data/local/tmp/a.apk': "
       "remote write failed: No space left on device\na.apk: 0 files pushed, 0 skipped.\n",
       std::nullopt,
       "failed to copy 'a.apk' to '/data/local/tmp/a.apk': remote write failed: No space left on "
       "device"},
      {"Performing Streamed Install\n" + broken, HeadsetState{1, "", "error: device offline\n"},
       gone + " (device offline)"},
      {"Performing Push Install\n", HeadsetState{1, "", "error: device offline\n"},
       gone + " (device offline)"},
      // The package manager's refusal, after the push: adb's lines stay.
      {"Performing Push Install\nFailure [INSTALL_FAILED_TEST_ONLY]\n", std::nullopt,
       "Performing Push Install\nFailure [INSTALL_FAILED_TEST_ONLY]"},
      {"[ 19%] /x\n", HeadsetState{1, "", "error: device offline\n"}, gone + " (device offline)"},
      {"", HeadsetState{0, "device\n", ""}, "adb ended the transfer without giving a reason"},
      {broken + "a: 0 files pushed, 0 skipped. 36.1 MB/s (400000 bytes in 0.011s)\n",
       HeadsetState{1, "", "error: device offline\n"}, gone + " (device offline)"},
      // Still attached: the broken link is the cause.
      {broken, HeadsetState{0, "device\n", ""},
       "failed to copy 'a' to '/x': couldn't read from device"},
      {broken, HeadsetState{0, "offline\n", ""}, gone + " (offline)"},
  };
  for (const auto& c : cases) {
    bool asked = false;
    EXPECT_EQ(transfer_failure(c.said,
                               [&] {
                                 asked = true;
                                 return c.state.value_or(HeadsetState{});
                               }),
              c.cause)
        << c.said;
    EXPECT_EQ(asked, c.state.has_value()) << c.said;
  }
}

TEST(CliBackend, NonZeroExitStatusFailsTheStrictOperations) {
  FakeAdb adb;
  adb.answer("ignored", "boom\\n", 1);
  CliBackend backend(adb.path());
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { backend.execute_text({"x"}); }, R"(CommandFailed("boom\n"))"},
      {[&] { backend.shell_answer("x"); }, R"x(CommandFailed("boom (exit status 1)"))x"},
      {[&] { backend.pull("/a", "/b"); }, R"(CommandFailed("pull failed: boom"))"},
      {[&] { backend.install("/a.apk", {}); }, R"(CommandFailed("install failed: boom"))"},
      {[&] { backend.forward_remove_all(); },
       R"(CommandFailed("forward --remove-all failed: boom\n"))"},
      {[&] { backend.wait_for_device("recovery"); },
       R"(CommandFailed("wait-for-device failed: boom\n"))"},
      {[&] { backend.kill_server(); }, R"(CommandFailed("kill-server failed: boom\n"))"},
      {[&] { backend.connect("h:1"); }, R"(CommandFailed("boom\n"))"},
  };
  for (const auto& [call, expected] : cases) EXPECT_EQ(adb_failure_of(call), expected);
}

// The headset's shell is reached through ask alone: these words are refused
// in words a user can follow, and adb is not run.
TEST(CliBackend, TheHeadsetsShellIsNotHandedToAdbAsItIs) {
  FakeAdb adb;
  CliBackend backend(adb.path());
  const std::pair<Words, std::string> cases[] = {
      {{"shell", "ls", "-l"}, "shell ls -l"},
      {{"exec-out", "screencap", "-p"}, "exec-out screencap -p"},
      {{"logcat", "-d"}, "logcat -d"},
      {{"uninstall", "com.x"}, "uninstall com.x"},
  };
  for (const auto& [words, line] : cases) {
    try {
      backend.execute(words);
      ADD_FAILURE() << line << " ran";
    } catch (const AdbError& e) {
      EXPECT_EQ(e.kind(), AdbError::Kind::UnsupportedCommand);
      EXPECT_EQ(std::string(e.what()),
                "Not handed to adb as it is: " + line +
                    " (vorn runs commands on the headset itself, so that it can tell a whole "
                    "answer from a cut one)");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(adb.dir() / "log"));
}

TEST(CliBackend, StatOutputParsing) {
  const std::pair<std::string, std::string> errors[] = {
      {"644 1024", R"(ParseError("Unexpected stat output: 644 1024"))"},
      {"", R"(ParseError("Unexpected stat output: "))"},
      {"648 1 1",
       R"(ParseError("Failed to parse file permissions: invalid digit found in string"))"},
      {"644 -1 1", R"(ParseError("Failed to parse file size: invalid digit found in string"))"},
      {"644 4294967296 1",
       R"(ParseError("Failed to parse file size: number too large to fit in target type"))"},
      {"644 1 +", R"(ParseError("Failed to parse mod time: invalid digit found in string"))"},
  };
  for (const auto& [text, expected] : errors) {
    EXPECT_EQ(adb_failure_of([&] { parse_stat_output(text); }), expected) << text;
  }
  EXPECT_EQ(parse_stat_output("+755 4294967295 +0\n"), (FileStatus{0755, 4294967295u, 0}));
}

TEST(CliBackend, RecordsEachRunWithoutTheDeviceSelection) {
  FakeAdb adb;
  auto record = adb.dir() / "record.jsonl";
  ScopedEnv env{{"VORN_ADB_RECORD", record.string()}};
  adb.answer("ok", "error: device offline", 1);
  CliBackend backend(adb.path(), "HS1");
  EXPECT_THROW(backend.execute_text({"get-state"}), AdbError);  // recorded although it fails
  EXPECT_EQ(
      vorn::test::read_file(record),
      R"({"args":["get-state"],"stdout_b64":"b2s=","stderr_b64":"ZXJyb3I6IGRldmljZSBvZmZsaW5l","exit_code":1})"
      "\n");
}

TEST(CliBackend, ExecutableThatCannotRunIsAnIoErrorAndNotRecorded) {
  vorn::test::TempDir tmp;
  auto record = tmp / "record.jsonl";
  ScopedEnv env{{"VORN_ADB_RECORD", record.string()},
                {"VORN_ADB_PATH", std::nullopt},
                {"VORN_USE_ADB", std::nullopt}};
  auto not_exec = vorn::test::write_file(tmp / "adb", "x", 0644);
  // Named, and, where a variable chose the executable, so is it.
  EXPECT_EQ(adb_failure_of([&] { CliBackend(tmp / "missing").shell_answer("ls"); }),
            "IoError(\"" + (tmp / "missing").string() + ": No such file or directory\")");
  EXPECT_EQ(adb_failure_of([&] { CliBackend(not_exec).shell_answer("ls"); }),
            "IoError(\"" + not_exec.string() + ": Permission denied\")");
  env.set("VORN_ADB_PATH", not_exec.string());
  try {
    CliBackend(not_exec).shell_answer("ls");
    ADD_FAILURE() << "no error";
  } catch (const AdbError& e) {
    EXPECT_EQ(std::string(e.what()),
              "IO error: " + not_exec.string() +
                  ": Permission denied\n\nVORN_ADB_PATH chose the adb executable; vorn's built-in "
                  "ADB client needs none: unset VORN_ADB_PATH to use it.");
  }
  env.set("VORN_USE_ADB", "on");
  EXPECT_EQ(vorn::adb::executable_choice_note(),
            "VORN_ADB_PATH and VORN_USE_ADB chose the adb executable; vorn's built-in ADB client "
            "needs none: unset both to use it.");
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST(CliBackend, StopRequestEndsTheRun) {
  FakeAdb adb;
  adb.sleep_before_answering("30");
  CliBackend backend(adb.path());
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(adb_failure_of([&] { backend.wait_for_device("device", stop.get_token()); }),
            R"(IoError("Operation canceled"))");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// What adb prints when its server answers garbage is no device list.
TEST(CliBackend, DeviceListThatIsNoListingIsAnError) {
  FakeAdb adb;
  CliBackend backend(adb.path());
  adb.answer("List of devices attached\\nHS\\0033[31m1\\tdevice\\n\\n", "", 0);
  EXPECT_EQ(backend.devices(),
            (std::vector<DeviceInfo>{{"HS\x1b[31m1", DeviceState::Device, {}, {}, {}, {}}}));
  adb.answer("List of devices attached\\nhello\\n\\n", "", 0);
  EXPECT_EQ(adb_failure_of([&] { backend.devices(); }),
            R"(ParseError("unexpected line in the device list: \"hello\""))");
  EXPECT_EQ(adb.take_runs(), (std::vector<Words>{{"devices", "-l"}, {"devices", "-l"}}));
}

TEST(CliBackend, DeadlineEndsTheRunWithATimeout) {
  FakeAdb adb;
  adb.sleep_before_answering("30");
  CliBackend backend(adb.path());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(adb_failure_of([&] {
              backend.wait_for_device("device", CallLimits::within(std::chrono::milliseconds(200)));
            }),
            R"(IoError("adb wait-for-device did not finish in time"))");
  EXPECT_EQ(adb_failure_of([&] {
              backend.shell_answer("true", CallLimits::within(std::chrono::milliseconds(200)));
            }),
            R"(IoError("adb shell did not finish in time"))");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// adb 29 waits for ever when uninstall or logcat name a device that is not
// attached, saying "- waiting for device -": such a run ends at once with the
// device error. Only a wait-for command is let wait.
TEST(CliBackend, AdbThatStartsWaitingForADeviceIsEnded) {
  vorn::test::TempDir dir;
  auto adb = vorn::test::write_file(
      dir.path() / "adb", "#!/bin/sh\necho '- waiting for device -' >&2\nexec sleep 30\n", 0755);
  CliBackend unbound(adb);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(adb_failure_of([&] { unbound.with_device("HS9")->uninstall("com.x"); }),
            R"(DeviceNotFound("HS9"))");
  EXPECT_EQ(adb_failure_of([&] { unbound.uninstall("com.x"); }), "NoDevices");
  EXPECT_EQ(adb_failure_of([&] {
              unbound.wait_for_device("device", CallLimits::within(std::chrono::milliseconds(300)));
            }),
            R"(IoError("adb wait-for-device did not finish in time"))");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Transfers and device commands end after a silence of the ceiling's length
// (adb neither printing nor reading or writing anything); one that keeps
// moving goes on, and a wait has no ceiling.
TEST(CliBackend, TheSilenceCeilingEndsAStalledRunNotASlowOne) {
  vorn::test::TempDir dir;
  auto stalled = vorn::test::write_file(dir.path() / "stalled", "#!/bin/sh\nexec sleep 30\n", 0755);
  auto slow = vorn::test::write_file(
      dir.path() / "slow",
      "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10; do echo $i; sleep 0.1; done\n", 0755);
  const Ceilings short_silence{std::chrono::seconds(60), std::chrono::milliseconds(300)};
  CliBackend stalling(stalled);
  stalling.set_ceilings(short_silence);
  EXPECT_EQ(adb_failure_of([&] { stalling.shell_answer("true"); }),
            R"(IoError("nothing came from the device for 0.3 s"))");
  EXPECT_EQ(adb_failure_of([&] { stalling.with_device("HS1")->push("/a", "/b"); }),
            R"(IoError("nothing came from the device for 0.3 s"))");
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop.request_stop();
  });
  EXPECT_EQ(adb_failure_of([&] { stalling.wait_for_device("device", stop.get_token()); }),
            R"(IoError("Operation canceled"))");
  CliBackend slowly(slow);
  slowly.set_ceilings(short_silence);
  EXPECT_EQ(adb_failure_of([&] { slowly.shell_answer("count"); }),
            R"(CommandFailed("the headset's answer was cut off before its end"))");
}

// The output of a streamed command reaches the caller as adb prints it, a
// partial line too, and is not kept; the marker never reaches the caller.
// The command's exit status still decides.
TEST(CliBackend, StreamedShellPassesOnOutputAndKeepsTheStatus) {
  vorn::test::TempDir dir;
  auto adb = vorn::test::write_file(
      dir.path() / "adb",
      "#!/bin/sh\n"
      "for last; do :; done\n"
      "token=$(printf '%s' \"$last\" | sed -n 's/.*\\\\n\\([0-9a-f]\\{32\\}\\):%s.*/\\1/p')\n"
      "printf 'one\\ntw'; sleep 0.2; printf 'o\\nend'\n"
      "[ -n \"$MARKER\" ] && printf '\\n%s:%s\\n' \"$token\" \"$MARKER\"\n"
      "echo 'why' >&2; exit \"${MARKER:-3}\"\n",
      0755);
  struct Case {
    std::optional<std::string> marker;
    std::string passed_on;
    std::string failure;
  };
  const Case cases[] = {
      {"0", "one\ntwo\nend", ""},
      {"3", "one\ntwo\nend", R"x(CommandFailed("why (exit status 3)"))x"},
      // Without its marker, all that came goes on before the failure is told.
      {std::nullopt, "one\ntwo\nend", R"x(CommandFailed("why (exit status 3)"))x"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"MARKER", c.marker}};
    std::vector<std::string> pieces;
    EXPECT_EQ(adb_failure_of([&] {
                CliBackend(adb).ask_streamed(
                    "x", {[&](std::string_view text) { pieces.emplace_back(text); }, nullptr});
              }),
              c.failure);
    std::string all;
    for (const auto& piece : pieces) all += piece;
    EXPECT_EQ(all, c.passed_on) << c.marker.value_or("none");
    // The half line went on before the rest of it came.
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front(), "one\ntw");
  }
}

// An error line that comes before any output may be adb's own error: adb
// exits at once after it, and the run fails with it, none of it passed on;
// while adb still runs half a second after it, it is the command's and goes
// on then, before the run ends.
TEST(CliBackend, AdbsOwnErrorLinesAreToldFromTheCommands) {
  vorn::test::TempDir dir;
  auto adb = vorn::test::write_file(
      dir.path() / "adb",
      "#!/bin/sh\n"
      "printf 'error: closed\\nmore\\n' >&2; sleep \"$STAY\"; exit 1\n",
      0755);
  struct Case {
    std::string stay;  // how long adb runs on after the line
    std::string passed_on;
    std::string failure;
  };
  const Case cases[] = {
      {"0", "", R"(CommandFailed("error: closed\nmore\n"))"},
      {"1.5", "error: closed\nmore\n", R"(CommandFailed("command exited with status 1"))"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"STAY", c.stay}};
    std::string passed_on;
    std::optional<std::chrono::steady_clock::duration> came;
    const auto start = std::chrono::steady_clock::now();
    const OutputSinks sinks{nullptr, [&](std::string_view text) {
                              if (!came) came = std::chrono::steady_clock::now() - start;
                              passed_on += text;
                            }};
    EXPECT_EQ(adb_failure_of([&] { CliBackend(adb).ask_streamed("x", sinks); }), c.failure)
        << c.stay;
    EXPECT_EQ(passed_on, c.passed_on) << c.stay;
    if (came) {
      EXPECT_LT(*came, std::chrono::seconds(1)) << c.stay;
    }
  }
}

// A followed log reaches the caller while adb still runs, in whole lines, so
// that a character split between two reads is decoded once; its output is
// kept only for the record, as the headset gave it (at most as much as a
// reply read whole).
TEST(CliBackend, StreamedLogcatPassesOnWholeLines) {
  vorn::test::TempDir dir;
  auto adb = vorn::test::write_file(
      dir.path() / "adb",
      "#!/bin/sh\n"
      "printf 'one\\ntw'; sleep 0.2; printf 'o\\n\\377\\303'; sleep 0.2; printf '\\251 end'\n"
      "[ \"$1\" = logcat ] && [ \"$2\" = -v ] && [ \"$3\" = 'a b' ] || exit 9\n"
      "echo 'logcat ended' >&2; exit 1\n",
      0755);
  ScopedEnv env{{"VORN_ADB_RECORD", (dir.path() / "record.jsonl").string()}};
  std::vector<std::string> pieces;
  std::string failure = adb_failure_of([&] {
    CliBackend(adb).logcat_stream({"-v", "a b"},
                                  [&](std::string_view text) { pieces.emplace_back(text); });
  });
  // The headset's logcat's status, which adb passes on, is named.
  EXPECT_EQ(failure, R"x(CommandFailed("logcat ended (exit status 1)"))x");
  std::string all;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    all += pieces[i];
    if (i + 1 < pieces.size()) {
      EXPECT_TRUE(pieces[i].ends_with('\n')) << pieces[i];
    }
  }
  EXPECT_EQ(all, "one\ntwo\n\xEF\xBF\xBD\xC3\xA9 end");
  EXPECT_EQ(vorn::test::read_file(dir.path() / "record.jsonl"),
            R"({"args":["logcat","-v","a b"],"stdout_b64":"b25lCnR3bwr/w6kgZW5k","stderr_b64":"bG9nY2F0IGVuZGVkCg==",)"
            R"("exit_code":1})"
            "\n");
}

TEST(CliBackend, BindingMakesANewBackend) {
  CliBackend unbound("/usr/bin/adb");
  auto bound = unbound.with_device("HS1");
  EXPECT_EQ(unbound.device_serial(), std::nullopt);
  EXPECT_EQ(bound->device_serial(), "HS1");
  EXPECT_EQ(unbound.debug_text(), R"(CliBackend { adb_path: "/usr/bin/adb", device_id: none })");
  EXPECT_EQ(bound->debug_text(), R"(CliBackend { adb_path: "/usr/bin/adb", device_id: "HS1" })");
}

}  // namespace
