// Waiting for what is written into a folder, without looking again and again.
#pragma once

#include <chrono>

#include "platform/folder.hpp"
#include "platform/fs.hpp"

namespace vorn::platform {

// Wakes on a file closed after writing in a folder, or one moved into it.
// Where the system cannot watch the folder (no inotify, its limit reached),
// `watching()` is false and every wait lasts its whole time: the caller
// looks for itself.
class FolderWatch {
 public:
  explicit FolderWatch(const Folder& folder);

  bool watching() const { return fd_.get() >= 0; }
  // Waits until something was written into the folder since the last wait,
  // or `limit` has passed: true when something was.
  bool wait(std::chrono::milliseconds limit);

 private:
  FileHandle fd_;
};

}  // namespace vorn::platform
