/*
 * Times how long a wait on one watched folder lasts while a second thread acts on that folder, to
 * tell arrivals from mere reads.
 */
#include "platform/folder_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using vorn::test::TempDir;

// A file written and closed, or moved in, wakes the wait at once; one only
// read, or nothing, lets it last its time.
TEST(FolderWatch, WakesOnAFileWrittenOrMovedIn) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "watched");
  // Both files exist before the watch opens, so making them cannot wake the first case.
  vorn::test::write_file(tmp / "elsewhere", "moved in later");
  vorn::test::write_file(tmp / "watched" / "read", "read only");
  vorn::platform::FolderWatch watch(vorn::platform::Folder::open(tmp / "watched"));
  ASSERT_TRUE(watch.watching());

  struct Case {
    const char* title;
    std::function<void()> act;
    bool wakes;
  };
  // The cases share one watch and run in this order, so a wake left over from one would cut the
  // next one's wait short.
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"a file read", [&] { (void)vorn::test::read_file(tmp / "watched" / "read"); }, false},
      {"a file written", [&] { vorn::test::write_file(tmp / "watched" / "spool", "record"); }, true},
      {"a file moved in",
       [&] { std::filesystem::rename(tmp / "elsewhere", tmp / "watched" / "run.json"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::thread actor([&] {
      // Lets the wait begin first: a waking case should then return after about 50 ms, far below
      // the 1000 ms bound, and a quiet one after the full 1500 ms.
      std::this_thread::sleep_for(50ms);
      c.act();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(watch.wait(1500ms), c.wakes);
    const auto took = std::chrono::steady_clock::now() - start;
    actor.join();
    if (c.wakes) {
      EXPECT_LT(took, 1000ms);
    } else {
      EXPECT_GE(took, 1500ms);
    }
  }
}

}  // namespace
