// Acting as another user of the machine (a test run as root): a link that
// user plants in a folder they share, and a planter who acts in it while the
// user's run is at work there.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>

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

// Another user who watches a folder they share (inotify, `events`) and, at
// its first event, calls `act` with the folder's descriptor: a child process
// that gives up root before it acts, so that whatever it makes is that
// user's own. The constructor returns once the watch is in place.
class FirstEventActor {
 public:
  FirstEventActor(uid_t uid, const std::filesystem::path& folder, std::uint32_t events,
          std::function<bool(int folder)> act) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::umask(0);
      // Watched before root is given up: the other user need not reach the
      // folder through the test's own folders.
      const int watch = ::inotify_init1(IN_CLOEXEC);
      const bool watching = dir >= 0 && watch >= 0 &&
                            ::inotify_add_watch(watch, folder.c_str(), events) >= 0 &&
                            ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
                            ::setresuid(uid, uid, uid) == 0;
      if (!watching) ::_exit(2);
      (void)!::write(ready[1], "r", 1);
      alignas(inotify_event) char buffer[4096];
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1 || ::read(watch, buffer, sizeof buffer) <= 0) ::_exit(3);
      ::_exit(act(dir) ? 0 : 1);
    }
    ::close(ready[1]);
    if (dir >= 0) ::close(dir);
    char byte = 0;
    watching_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  FirstEventActor(const FirstEventActor&) = delete;
  FirstEventActor& operator=(const FirstEventActor&) = delete;
  ~FirstEventActor() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The watch is in place.
  bool watching() const { return watching_; }
  // Waits for the planter: true when it saw its event and `act` succeeded.
  bool acted() {
    int status = 0;
    ended_ = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_;
    return ended_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  bool watching_ = false;
  bool ended_ = false;
};

}  // namespace vorn::test
