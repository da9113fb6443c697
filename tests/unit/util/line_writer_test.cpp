#include "util/line_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace {

using vorn::util::LineWriter;

// A pipe of one page, so that how much it takes is known; its reader reads
// only when the test says so.
struct SmallPipe {
  int read_end = -1;
  int write_end = -1;
  SmallPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
    EXPECT_EQ(::fcntl(write_end, F_SETPIPE_SZ, 4096), 4096);
    EXPECT_EQ(::fcntl(read_end, F_SETFL, O_NONBLOCK), 0);
  }
  ~SmallPipe() {
    if (read_end >= 0) ::close(read_end);
  }
  SmallPipe(const SmallPipe&) = delete;
  SmallPipe& operator=(const SmallPipe&) = delete;

  std::string drain() const {
    std::string got;
    char buffer[8192];
    ssize_t n = 0;
    while ((n = ::read(read_end, buffer, sizeof buffer)) > 0) got.append(buffer, n);
    return got;
  }
};

std::string line_of(char c, std::size_t length) {
  return std::string(length - 1, c) + "\n";
}

// A reader that stops reading never holds the writer: a line that does not
// fit is dropped whole, and the next one after the reader read again is
// written whole.
TEST(LineWriter, AFullPipeDropsTheLineWhole) {
  SmallPipe pipe;
  LineWriter writer(pipe.write_end);
  const std::string fills = line_of('a', 4000);
  EXPECT_TRUE(writer.put(fills));
  EXPECT_FALSE(writer.put(line_of('b', 200)));
  EXPECT_FALSE(writer.owes());
  EXPECT_EQ(pipe.drain(), fills);
  EXPECT_TRUE(writer.put("c\n"));
  EXPECT_EQ(pipe.drain(), "c\n");
}

// A line longer than the pipe takes at once is started and owed: every line
// offered before its rest is out is dropped, so the reader sees whole lines
// only, in order.
TEST(LineWriter, APartLineIsFinishedBeforeAnyOther) {
  SmallPipe pipe;
  LineWriter writer(pipe.write_end);
  const std::string longer = line_of('a', 6000);
  EXPECT_TRUE(writer.put(longer));
  EXPECT_TRUE(writer.owes());
  EXPECT_FALSE(writer.put("dropped\n"));
  std::string got = pipe.drain();
  EXPECT_EQ(got.size(), 4096u);
  EXPECT_TRUE(writer.put("next\n"));
  EXPECT_FALSE(writer.owes());
  got += pipe.drain();
  EXPECT_EQ(got, longer + "next\n");
}

TEST(LineWriter, AFileTakesEveryLine) {
  vorn::test::TempDir tmp;
  const auto path = tmp / "log.txt";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    LineWriter writer(fd);
    const std::string longer = line_of('a', 200000);
    EXPECT_TRUE(writer.put(longer));
    EXPECT_TRUE(writer.put("b\n"));
    EXPECT_FALSE(writer.owes());
  }
  EXPECT_EQ(vorn::test::read_file(path), line_of('a', 200000) + "b\n");
}

// A disk with no room left takes nothing, as a stalled reader does: the line
// is dropped for the caller to count, never thrown as a failure of the log.
TEST(LineWriter, AFullDiskDropsTheLine) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineWriter writer(fd);
  EXPECT_FALSE(writer.put("a\n"));
  EXPECT_FALSE(writer.owes());
  EXPECT_TRUE(writer.settle());
}

}  // namespace
