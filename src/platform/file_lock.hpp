// An exclusive advisory lock (flock) on a lock file of its own, for state that
// several runs change: each run takes it before reading the state and keeps
// it until its change is saved, so no run saves over another's change. The
// kernel drops the lock with the process, however the process ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "platform/fs.hpp"

namespace vorn::platform {

class FileLock {
 public:
  // Opens (creating it 0600, never through a link) and locks `lock_file`,
  // waiting for the holder. Throws FsError.
  explicit FileLock(const std::filesystem::path& lock_file);
  // The same, for a wait the user should hear of: when another holder keeps
  // the lock for `patience`, `waiting` is called once and the wait goes on.
  FileLock(const std::filesystem::path& lock_file, std::chrono::milliseconds patience,
           const std::function<void()>& waiting);

 private:
  FileHandle fd_;
};

}  // namespace vorn::platform
