// Files read whole hold a few records: one past its limit is refused by its
// size before a byte is read, and one whose size lies (a file of /proc, one
// still growing) is read no further than a byte past the limit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::platform::FsError;
using vorn::platform::kSmallFileLimit;
using vorn::platform::read_small_file;
using vorn::test::TempDir;

// What reading `path` gives: its text, or the error's text.
std::string outcome(const fs::path& path, std::uint64_t limit) {
  try {
    return read_small_file(path, limit);
  } catch (const FsError& e) {
    EXPECT_EQ(e.code(), std::errc::file_too_large) << e.what();
    return e.what();
  }
}

TEST(SmallFile, RefusedPastItsLimitByItsSize) {
  TempDir dir;
  const fs::path file = dir / "config.json";
  const std::string refused = "failed to read from file `" + file.string() + "`: the file is ";
  struct Case {
    std::uintmax_t size;
    std::string expected;  // empty: the file is read whole
  };
  const Case cases[] = {
      {0, ""},
      {kSmallFileLimit, ""},
      {kSmallFileLimit + 1,
       refused + "1.00 MiB (1048577 bytes), more than the 1.00 MiB it may hold"},
      {std::uintmax_t{500} << 20,
       refused + "500.00 MiB (524288000 bytes), more than the 1.00 MiB it may hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    vorn::test::write_sparse_file(file, c.size);
    const std::string got = outcome(file, kSmallFileLimit);
    EXPECT_EQ(got, c.expected.empty() ? std::string(c.size, '\0') : c.expected);
  }
}

TEST(SmallFile, ASizeThatLiesIsNotBelieved) {
  // /proc gives its files the size 0 and makes their text as they are read.
  const fs::path status = "/proc/self/status";
  EXPECT_EQ(outcome(status, 16),
            "failed to read from file `/proc/self/status`: the file holds more than the 16 B it "
            "may hold");
  EXPECT_EQ(outcome(status, kSmallFileLimit).rfind("Name:\t", 0), 0u);
}

TEST(SmallFile, OnlyRegularFilesAreRead) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  try {
    read_small_file(dir / "fifo", kSmallFileLimit);
    ADD_FAILURE() << "read a FIFO";
  } catch (const FsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to open file `" + (dir / "fifo").string() + "`: not a regular file");
  }
}

}  // namespace
