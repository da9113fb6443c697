// How the built vorn ends when something outside ends it: a signal such as an
// interrupt, a termination request or a hang-up sent to vorn alone (not to its
// process group), a
// standard output that nobody reads any more, and one that takes nothing more
// (a full disk).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/process.hpp"
#include "support/fake_adb.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vorn::test::ended;
using vorn::test::ends_within;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;
namespace fs = std::filesystem;

pid_t pid_in(const fs::path& file) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

class Signals : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{{"HOME", home.path().string()},
                {"TMPDIR", home.path().string()},
                {"VORN_CONFIG_DIR", (home / "config").string()},
                {"VORN_DISABLE_TELEMETRY", "1"},
                {"VORN_DEVICE", std::nullopt},
                {"ANDROID_SERIAL", std::nullopt},
                {"SPDLOG_LEVEL", std::nullopt},
                {"NO_COLOR", "1"}};
};

// The adb child of a followed log (and what it started in turn) ends with vorn,
// whichever signal ends it: an interrupt, a termination request, a closing
// terminal's hang-up, a quit.
TEST_F(Signals, EverySignalThatEndsVornAloneEndsItsChildren) {
  vorn::test::NoCoreFiles no_cores;
  auto adb = vorn::test::write_file(home / "adb",
                                    "#!/bin/sh\n"
                                    "echo $$ > \"$STAND_IN_DIR/adb.pid\"\n"
                                    "sleep 300 &\n"
                                    "echo $! > \"$STAND_IN_DIR/sleep.pid\"\n"
                                    "wait\n",
                                    0755);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal_number);
    TempDir run;
    ScopedEnv more{{"VORN_ADB_PATH", adb.string()}, {"STAND_IN_DIR", run.path().string()}};
    vorn::platform::ProcessOptions o;
    o.argv = {VORN_BINARY, "--device", "HS1", "adb", "logcat", "-f"};
    o.stdout_mode = vorn::platform::OutputMode::Null;
    o.stderr_mode = vorn::platform::OutputMode::Null;
    auto vorn = vorn::platform::Child::spawn(o);
    pid_t adb_pid = pid_in(run / "adb.pid");
    pid_t sleep_pid = pid_in(run / "sleep.pid");
    ASSERT_GT(adb_pid, 0);
    ASSERT_GT(sleep_pid, 0);

    ASSERT_EQ(::kill(vorn.pid(), signal_number), 0);
    EXPECT_EQ(vorn.wait(), -1);
    EXPECT_EQ(vorn.exit_signal(), signal_number);
    EXPECT_TRUE(ends_within(adb_pid, 5s));
    EXPECT_TRUE(ends_within(sleep_pid, 5s));
    for (pid_t left : {adb_pid, sleep_pid}) {
      if (!ended(left)) ::kill(left, SIGKILL);
    }
  }
}

// Runs vorn with standard output a pipe whose reading end is closed before
// vorn starts, standard error into `err_file`; gives the wait status.
int run_with_closed_stdout(const std::vector<std::string>& args, const fs::path& err_file) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::close(fds[0]);
  std::vector<std::string> argv = {VORN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = vorn::test::run_with_stdout(argv, fds[1], err_file);
  ::close(fds[1]);
  return status;
}

// Whether or not a child ran before the write, vorn ends quietly, of SIGPIPE,
// as any filter in a pipeline does when its reader is gone.
TEST_F(Signals, ClosedStandardOutputEndsVornQuietly) {
  vorn::test::FakeAdb adb;
  // A listing, which the choice of the headset reads first, and the answer.
  adb.answer("List of devices attached\\nHS1\\tdevice\\n\\n", "", 0);
  ScopedEnv more{{"VORN_ADB_PATH", adb.path().string()}};
  const std::vector<std::vector<std::string>> runs = {
      {"completions", "bash"},                            // nothing started before the write
      {"--device", "HS1", "adb", "shell", "echo", "hi"},  // an adb child ran first
      {"config", "list"},
      {"config", "get", "output-format"},
      {"--version"},
      {"self-update"},
      {"telemetry", "status"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args.front() + " " + args.back());
    int status = run_with_closed_stdout(args, home / "err");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "wait status " << status;
    EXPECT_EQ(vorn::test::read_file(home / "err"), "");
  }
}

// A full disk under standard output (/dev/full): the answer that cannot be
// written is a failure, told on standard error with status 1, whichever
// command wrote it.
TEST_F(Signals, AnAnswerThatCannotBeWrittenEndsWithStatusOne) {
  // No headset: the device list is empty, and its JSON answer is "[]".
  vorn::test::FakeAdb adb;
  adb.answer("List of devices attached\n\n", "", 0);
  ScopedEnv more{{"VORN_ADB_PATH", adb.path().string()}};
  const std::vector<std::vector<std::string>> runs = {
      {"config", "list"},
      {"config", "get", "output-format"},
      {"config", "get", "adb-path"},
      {"--version"},
      {"--help"},
      {"telemetry", "status"},
      {"self-update"},
      {"device", "list", "--format", "json"},
      {"adb", "devices"},
      {"completions", "bash"},
      {"completions", "fish"},
  };
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (const auto& args : runs) {
    SCOPED_TRACE(args.front() + " " + args.back());
    std::vector<std::string> argv = {VORN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = vorn::test::run_with_stdout(argv, full, home / "err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_EQ(vorn::test::read_file(home / "err"),
              "Error: failed to write to standard output: No space left on device\n");
  }
  ::close(full);
}

}  // namespace

namespace {

// A config.toml that the reader takes a while over.
std::string long_toml() {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "key" + std::to_string(i) + " = \"value\"\n";
  return text;
}

// The TOML reader among the children of `parent`, once one runs.
pid_t toml_reader_of(pid_t parent) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    for (pid_t child : vorn::test::live_children(parent)) {
      const std::string words =
          vorn::test::proc_text("/proc/" + std::to_string(child) + "/cmdline");
      if (words.find(std::string("\0--read-toml\0", 13)) != std::string::npos) return child;
    }
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

}  // namespace

// The child that reads config.toml for the Codex installer ends with vorn,
// however vorn ends: by its signal path, or on its own when vorn is killed.
TEST_F(Signals, TheTomlReaderEndsWithVorn) {
  vorn::test::write_file(home / ".codex" / "config.toml", long_toml());
  for (int signal_number : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal_number);
    vorn::platform::ProcessOptions o;
    o.argv = {VORN_BINARY, "mcp", "install", "codex", "--dry-run", "--executable", "/bin/sh"};
    o.stdout_mode = vorn::platform::OutputMode::Null;
    o.stderr_mode = vorn::platform::OutputMode::Null;
    auto vorn = vorn::platform::Child::spawn(o);
    pid_t reader = toml_reader_of(vorn.pid());
    ASSERT_GT(reader, 0);

    ASSERT_EQ(::kill(vorn.pid(), signal_number), 0);
    EXPECT_EQ(vorn.wait(), -1);
    EXPECT_EQ(vorn.exit_signal(), signal_number);
    EXPECT_TRUE(ends_within(reader, 2s));
    if (!ended(reader)) ::kill(reader, SIGKILL);
  }
}

// A reader whose program is killed (so that nothing can end it any more)
// dies with it, even where its input stays open. It serves only the process
// that started it.
TEST_F(Signals, TheTomlReaderDoesNotOutliveItsProgram) {
  const fs::path input = home / "input";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  const fs::path pid_file = home / "reader.pid";
  // Opened for reading and writing, the pipe never ends.
  vorn::platform::ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "\"$0\" --read-toml $$ <>\"$1\" & echo $! >\"$2\"; exec sleep 60",
            VORN_BINARY, input.string(), pid_file.string()};
  o.stdout_mode = vorn::platform::OutputMode::Null;
  o.stderr_mode = vorn::platform::OutputMode::Null;
  auto program = vorn::platform::Child::spawn(o);
  pid_t reader = pid_in(pid_file);
  ASSERT_GT(reader, 0);
  // Still there while its program runs.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ended(reader));
  ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
  program.wait();
  EXPECT_TRUE(ends_within(reader, 1500ms));
  if (!ended(reader)) ::kill(reader, SIGKILL);

  // Started by anyone else, it reads nothing.
  vorn::platform::ProcessOptions other;
  other.argv = {VORN_BINARY, "--read-toml", "1"};
  other.stdin_mode = vorn::platform::StdinMode::Data;
  other.stdin_data = "5\na = 1";
  auto refused = vorn::platform::run_process(other);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
}
