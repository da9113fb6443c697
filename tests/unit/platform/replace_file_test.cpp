#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::test::TempDir;

// Another program's file is replaced whole; links on the way stay links and
// the file keeps its permission bits.
TEST(ReplaceFileKeepingMode, LinksAndModes) {
  TempDir dir;
  const fs::path real = dir / "dotfiles" / "settings.json";
  vorn::test::write_file(real, "old", 0640);
  fs::create_symlink("dotfiles/settings.json", dir / "first");
  fs::create_symlink(dir / "first", dir / "second");
  vorn::platform::replace_file_keeping_mode(dir / "second", "new");
  EXPECT_EQ(vorn::test::read_file(real), "new");
  EXPECT_EQ(vorn::test::file_mode(real), 0640u);
  EXPECT_TRUE(fs::is_symlink(dir / "first"));
  EXPECT_TRUE(fs::is_symlink(dir / "second"));

  // A dangling link makes the file it names.
  fs::create_symlink("made.json", dir / "dangling");
  vorn::platform::replace_file_keeping_mode(dir / "dangling", "made");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_EQ(vorn::test::read_file(dir / "made.json"), "made");

  // A new file gets the mode the caller gives, less the umask.
  mode_t mask = ::umask(022);
  vorn::platform::replace_file_keeping_mode(dir / "fresh.json", "x", 0666);
  ::umask(mask);
  EXPECT_EQ(vorn::test::file_mode(dir / "fresh.json"), 0644u);

  // A loop of links is refused without touching anything.
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  EXPECT_THROW(vorn::platform::replace_file_keeping_mode(dir / "loop-a", "x"),
               vorn::platform::FsError);
  EXPECT_TRUE(fs::is_symlink(dir / "loop-a"));
}

}  // namespace
