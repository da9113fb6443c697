#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

namespace vorn::platform {

namespace {

FileHandle open_lock_file(const std::filesystem::path& lock_file) {
  FileHandle fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    throw fs_error(fmt::format("failed to open file {}", quoted_path(lock_file)), errno);
  }
  return fd;
}

// True once locked; false when `operation` is non-blocking and another holds it.
bool lock(const FileHandle& fd, int operation, const std::filesystem::path& lock_file) {
  while (::flock(fd.get(), operation) != 0) {
    if (errno == EWOULDBLOCK && (operation & LOCK_NB)) return false;
    if (errno != EINTR) {
      throw fs_error(fmt::format("failed to lock file {}", quoted_path(lock_file)), errno);
    }
  }
  return true;
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& lock_file) : fd_(open_lock_file(lock_file)) {
  lock(fd_, LOCK_EX, lock_file);
}

FileLock::FileLock(const std::filesystem::path& lock_file, std::chrono::milliseconds patience,
                   const std::function<void()>& waiting)
    : fd_(open_lock_file(lock_file)) {
  // The lock gives no sign when it is released, so the first stretch is
  // looked at in short steps; after the notice the wait blocks.
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!lock(fd_, LOCK_EX | LOCK_NB, lock_file)) {
    if (std::chrono::steady_clock::now() >= until) {
      waiting();
      lock(fd_, LOCK_EX, lock_file);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vorn::platform
