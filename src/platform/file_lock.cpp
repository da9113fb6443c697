#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include <fmt/format.h>

namespace vorn::platform {

FileLock::FileLock(const std::filesystem::path& lock_file) {
  fd_ = FileHandle(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd_.get() < 0) {
    throw fs_error(fmt::format("failed to open file {}", quoted_path(lock_file)), errno);
  }
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      throw fs_error(fmt::format("failed to lock file {}", quoted_path(lock_file)), errno);
    }
  }
}

}  // namespace vorn::platform
