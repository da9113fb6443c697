/*
 * Checks record_adb_command, which appends one JSON line per adb run to the transcript that
 * VORN_ADB_RECORD names. Each test makes a temporary folder, points the variable at it or into it,
 * records made-up arguments and outputs, and looks at what arrives. Regular files cover format,
 * order, mode and parallel callers; a directory and FIFOs cover targets that may refuse a record.
 * Where a FIFO could block the call, a second thread makes it, so that a hang becomes a failure
 * after ten seconds.
 */
#include "adb/recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/warning_log.hpp"
#include "util/base64.hpp"

namespace {

using vorn::adb::ProcessOutput;
using vorn::adb::record_adb_command;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;
namespace fs = std::filesystem;

TEST(Recorder, AppendsOneJsonLinePerRunInOrder) {
  TempDir tmp;
  // Neither "new" nor "dir" exists yet, so the recorder has to make both before it can open the
  // file.
  fs::path file = tmp / "new/dir/record.jsonl";
  ScopedEnv env{{"VORN_ADB_RECORD", file.string()}};
  record_adb_command({"devices", "-l"}, ProcessOutput{0, "List of devices attached\n\n", ""});
  record_adb_command({"shell", "echo 'x'"}, ProcessOutput{0, "", ""});
  // The explicit length 2 keeps the NUL byte in the output. The exit code is written as a signed
  // 32-bit number: 0xC0000005 is 3221225477, less 4294967296 gives -1073741819.
  record_adb_command({"pull", "/a"}, ProcessOutput{0xC0000005u, std::string("\xFF\x00", 2), "e"});
  record_adb_command({}, ProcessOutput{255, "", "error: device 'X' not found\n"});
  EXPECT_EQ(
      vorn::test::read_file(file),
      R"({"args":["devices","-l"],"stdout_b64":"TGlzdCBvZiBkZXZpY2VzIGF0dGFjaGVkCgo=","stderr_b64":"","exit_code":0})"
      "\n"
      R"({"args":["shell","echo 'x'"],"stdout_b64":"","stderr_b64":"","exit_code":0})"
      "\n"
      R"({"args":["pull","/a"],"stdout_b64":"/wA=","stderr_b64":"ZQ==","exit_code":-1073741819})"
      "\n"
      R"({"args":[],"stdout_b64":"","stderr_b64":"ZXJyb3I6IGRldmljZSAnWCcgbm90IGZvdW5kCg==","exit_code":255})"
      "\n");
  EXPECT_EQ(vorn::test::file_mode(file), 0600u);
}

TEST(Recorder, AnExistingFileIsAppendedTo) {
  TempDir tmp;
  auto file = vorn::test::write_file(tmp / "r.jsonl", "earlier\n", 0644);
  ScopedEnv env{{"VORN_ADB_RECORD", file.string()}};
  record_adb_command({"a"}, ProcessOutput{});
  EXPECT_EQ(vorn::test::read_file(file),
            "earlier\n"
            R"({"args":["a"],"stdout_b64":"","stderr_b64":"","exit_code":0})"
            "\n");
}

TEST(Recorder, FailureIsOnlyAWarning) {
  TempDir tmp;
  ScopedEnv env{{"VORN_ADB_RECORD", tmp.path().string()}};  // a directory
  // A directory cannot be opened for writing; that must not reach the caller as an exception.
  EXPECT_NO_THROW(record_adb_command({"a"}, ProcessOutput{}));
}

// A transcript that no process reads never holds the run it records: a FIFO
// without a reader is only a warning; one with a reader gets the line.
TEST(Recorder, FifoIsWrittenOnlyWhileSomeoneReads) {
  TempDir tmp;
  const fs::path fifo = tmp / "r.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ScopedEnv env{{"VORN_ADB_RECORD", fifo.string()}};
  auto done = std::async(std::launch::async, [] { record_adb_command({"a"}, ProcessOutput{}); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // A reader lets the held open go on, so that the test can end.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The reader stays open until the thread is through. The future's destructor waits for the
    // thread too, so leaving earlier could hang the test.
    done.wait();
    ::close(reader);
    FAIL() << "the recorder waited for a reader";
  }

  // Opening a FIFO for reading with O_NONBLOCK succeeds at once, even with no writer.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  record_adb_command({"b"}, ProcessOutput{});
  char buffer[256];
  // One read is enough, as the line is 61 bytes long. It must hold "b" alone: the record made
  // without a reader is not kept for later.
  const ssize_t n = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
            R"({"args":["b"],"stdout_b64":"","stderr_b64":"","exit_code":0})"
            "\n");
}

// A transcript whose reader stops reading never holds up the runs it records:
// a record it cannot take is dropped, the count is logged once a record goes
// through again, and a record that it takes only in part is finished before
// any other starts, so its reader gets whole records only.
TEST(Recorder, AStalledFifoDropsRecordsAndGetsWholeOnes) {
  vorn::test::WarningLog warnings;
  if (!warnings.available()) GTEST_SKIP() << "another test installed the process's log writer";
  TempDir tmp;
  const fs::path fifo = tmp / "r.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // A pipe of 4096 bytes makes it predictable when a record no longer fits. The call returns the
  // size really set, so the assertion also catches a larger one.
  ASSERT_EQ(::fcntl(reader, F_SETPIPE_SZ, 4096), 4096);
  // Reads until the pipe is empty (-1) or has no writer left (0); the reader does not block, so
  // this always returns.
  auto drain = [&] {
    std::string got;
    char buffer[8192];
    ssize_t n = 0;
    while ((n = ::read(reader, buffer, sizeof buffer)) > 0) got.append(buffer, n);
    return got;
  };
  const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  // Fills the pipe to the last byte. The bytes stay after the filler closes, because the reader is
  // still open.
  ASSERT_EQ(::write(filler, std::string(4096, 'x').data(), 4096), 4096);
  ::close(filler);
  ScopedEnv env{{"VORN_ADB_RECORD", fifo.string()}};

  auto done = std::async(std::launch::async, [] {
    record_adb_command({"a"}, ProcessOutput{});
    record_adb_command({"b"}, ProcessOutput{});
  });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) drain();
    ::close(reader);
    FAIL() << "the recorder waited for the reader";
  }
  EXPECT_EQ(drain(), std::string(4096, 'x'));
  // "a" and "b" are lost by now, but no record has gone through since, so nothing is logged yet.
  EXPECT_EQ(warnings.messages(), std::vector<std::string>{});

  const std::string big(6000, 'o');
  record_adb_command({"big"}, ProcessOutput{0, big, ""});
  record_adb_command({"d"}, ProcessOutput{});
  std::string got = drain();
  // The drained pipe has room for the 3967 bytes left of "big" and the 61 of "e", 4028 in all, in
  // that order.
  record_adb_command({"e"}, ProcessOutput{});
  got += drain();
  ::close(reader);
  EXPECT_EQ(got, R"({"args":["big"],"stdout_b64":")" + vorn::util::base64_encode(big) +
                     R"(","stderr_b64":"","exit_code":0})"
                     "\n"
                     R"({"args":["e"],"stdout_b64":"","stderr_b64":"","exit_code":0})"
                     "\n");
  // The first warning counts "a" and "b", the second "d"; each drop is told once, and the count
  // starts again after it.
  EXPECT_EQ(warnings.messages(),
            (std::vector<std::string>{
                "VORN_ADB_RECORD: 2 records were dropped while " + fifo.string() +
                    " could not take them",
                "VORN_ADB_RECORD: 1 record was dropped while " + fifo.string() +
                    " could not take it"}));
}

TEST(Recorder, ConcurrentRunsNeverShareALine) {
  TempDir tmp;
  fs::path file = tmp / "r.jsonl";
  ScopedEnv env{{"VORN_ADB_RECORD", file.string()}};
  // Each line holds 133336 base64 characters, long enough for unguarded writes to mix.
  std::string big(100000, 'x');
  {
    // The threads join at the end of this block, so the file is complete before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          record_adb_command({std::to_string(t)}, ProcessOutput{0, big, ""});
        }
      });
    }
  }
  std::string text = vorn::test::read_file(file);
  std::size_t lines = 0;
  for (std::size_t start = 0; start < text.size();) {
    auto nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string line = text.substr(start, nl - start);
    EXPECT_EQ(line.rfind("{\"args\":[\"", 0), 0u);
    // The last 14 characters are exactly the text compared here; with the check of the start, a
    // line cut or mixed at either end shows.
    EXPECT_EQ(line.substr(line.size() - 14), "\"exit_code\":0}");
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 40u);
}

}  // namespace
