// Acting as another user of the machine (a test run as root): a link that
// user plants in a folder they share.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace vorn::test {

// nobody on Debian.
inline constexpr uid_t kOtherUser = 65534;

// Makes `link` (leading to `target`) as the user `uid`, in a child process
// that gives up root first; the folder is opened before, so the other user
// needs no way into the folders above it. False when it could not be made.
inline bool plant_link_as(uid_t uid, const std::filesystem::path& target,
                          const std::filesystem::path& link) {
  const int folder = ::open(link.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool planted = ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
                         ::setresuid(uid, uid, uid) == 0 &&
                         ::symlinkat(target.c_str(), folder, link.filename().c_str()) == 0;
    ::_exit(planted ? 0 : 1);
  }
  ::close(folder);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace vorn::test
