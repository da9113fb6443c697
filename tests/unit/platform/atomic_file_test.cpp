#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using vorn::platform::AtomicFile;
using vorn::test::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    found.push_back(entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

class UmaskOf022 {
 public:
  UmaskOf022() : old_(::umask(022)) {}
  ~UmaskOf022() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicFile, NewFileHasTheModeAskedLessTheUmask) {
  UmaskOf022 umask;
  struct Case {
    mode_t asked;
    mode_t expected;
  };
  for (const auto& c : {Case{0600, 0600}, Case{0640, 0640}, Case{0666, 0644}}) {
    TempDir tmp;
    vorn::test::write_file(tmp / "f", "old", 0600);
    vorn::platform::write_file_atomic(tmp / "f", "new", c.asked);
    EXPECT_EQ(vorn::test::read_file(tmp / "f"), "new");
    EXPECT_EQ(vorn::test::file_mode(tmp / "f"), c.expected) << std::oct << c.asked;
  }
}

TEST(AtomicFile, UncommittedWriteLeavesTheTargetAndNoTemporary) {
  TempDir tmp;
  vorn::test::write_file(tmp / "pulled.bin", "old");
  {
    AtomicFile file(tmp / "pulled.bin");
    file.write("half of it");
    EXPECT_EQ(entries(tmp.path()).size(), 2u);  // the target and the temporary
  }
  EXPECT_EQ(vorn::test::read_file(tmp / "pulled.bin"), "old");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"pulled.bin"});
}

TEST(AtomicFile, CommitIfAbsentKeepsWhatIsThere) {
  TempDir tmp;
  {
    AtomicFile file(tmp / "adbkey");
    file.write("first");
    EXPECT_TRUE(file.commit_if_absent());
  }
  {
    AtomicFile file(tmp / "adbkey");
    file.write("second");
    EXPECT_FALSE(file.commit_if_absent());
  }
  EXPECT_EQ(vorn::test::read_file(tmp / "adbkey"), "first");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"adbkey"});
}

TEST(AtomicFile, TwoWritersOfOneTargetUseTheirOwnTemporaries) {
  TempDir tmp;
  AtomicFile a(tmp / "config.json");
  AtomicFile b(tmp / "config.json");
  a.write("from a");
  b.write("from b");
  a.commit();
  b.commit();
  EXPECT_EQ(vorn::test::read_file(tmp / "config.json"), "from b");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"config.json"});
}

}  // namespace
