// The standard descriptors a caller left closed are taken by /dev/null before
// anything else is opened, so no folder or file vorn opens gets their
// numbers; those that are open stay as they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs.hpp"

namespace standard_descriptors {

// In a child with `closed` closed: 0 when it is /dev/null afterwards, the
// next descriptor opened is above 2, and the others are what they were.
int reserved_in_child(int closed) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct stat before[3] = {};
    for (int fd = 0; fd <= 2; ++fd) ::fstat(fd, &before[fd]);
    ::close(closed);
    if (!vorn::platform::reserve_standard_descriptors()) ::_exit(1);
    struct stat st {};
    if (::fstat(closed, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != ::makedev(1, 3)) ::_exit(2);
    for (int fd = 0; fd <= 2; ++fd) {
      if (fd != closed && (::fstat(fd, &st) != 0 || st.st_ino != before[fd].st_ino)) ::_exit(3);
    }
    const int next = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::_exit(next > 2 ? 0 : 4);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(StandardDescriptors, AClosedOneIsTakenByTheNullDevice) {
  for (int closed = 0; closed <= 2; ++closed) {
    EXPECT_EQ(reserved_in_child(closed), 0) << "descriptor " << closed;
  }
}

}  // namespace standard_descriptors
