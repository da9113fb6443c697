// The advisory lock behind shared state files: one holder at a time, across
// threads as across processes, and never taken through a planted link.
#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

using vorn::platform::FileLock;
using vorn::test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileLock, OneHolderAtATime) {
  TempDir tmp;
  const fs::path file = tmp / "state.lock";
  std::optional<FileLock> first(std::in_place, file);
  std::atomic<bool> second_held = false;
  std::jthread waiter([&] {
    FileLock second(file);
    second_held = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second_held);
  first.reset();
  waiter.join();
  EXPECT_TRUE(second_held);
  EXPECT_EQ(vorn::test::file_mode(file), 0600u);
}

TEST(FileLock, RefusesALinkAndAMissingFolder) {
  TempDir tmp;
  vorn::test::write_file(tmp / "target", "other program's file");
  fs::create_symlink(tmp / "target", tmp / "state.lock");
  try {
    FileLock lock(tmp / "state.lock");
    ADD_FAILURE();
  } catch (const vorn::platform::FsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to open file `" + (tmp / "state.lock").string() + "`: Too many levels of symbolic links");
  }
  EXPECT_THROW(FileLock(tmp / "none" / "state.lock"), vorn::platform::FsError);
  EXPECT_EQ(vorn::test::read_file(tmp / "target"), "other program's file");
}

// A wait the user should hear of: told once, and only when another holder
// keeps the lock past the patience given.
TEST(FileLock, ALongWaitIsToldOnce) {
  TempDir tmp;
  const fs::path file = tmp / "state.lock";
  int told_when_free = 0;
  { FileLock free(file, 50ms, [&] { ++told_when_free; }); }
  EXPECT_EQ(told_when_free, 0);

  std::optional<FileLock> first(std::in_place, file);
  std::atomic<int> told = 0;
  std::atomic<bool> second_held = false;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration told_after{};
  std::jthread waiter([&] {
    FileLock second(file, 200ms, [&] {
      told_after = std::chrono::steady_clock::now() - start;
      ++told;
    });
    second_held = true;
  });
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(second_held);
  first.reset();
  waiter.join();
  EXPECT_TRUE(second_held);
  EXPECT_EQ(told, 1);
  EXPECT_GE(told_after, 200ms);
}

}  // namespace
