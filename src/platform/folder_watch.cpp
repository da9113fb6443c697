#include "platform/folder_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace vorn::platform {

FolderWatch::FolderWatch(const Folder& folder) {
  FileHandle fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (fd.get() < 0) return;
  // The folder as it is held: its descriptor's name in /proc, never a path
  // that could lead elsewhere by now.
  const std::string held = "/proc/self/fd/" + std::to_string(folder.fd());
  if (::inotify_add_watch(fd.get(), held.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    return;
  }
  fd_ = std::move(fd);
}

bool FolderWatch::wait(std::chrono::milliseconds limit) {
  if (!watching()) {
    std::this_thread::sleep_for(limit);
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Rounded up: a wait never ends before its time.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // The events themselves say nothing the caller does not look at again.
    alignas(inotify_event) char events[4096];
    bool woken = false;
    while (::read(fd_.get(), events, sizeof events) > 0) woken = true;
    if (woken) return true;
  }
}

}  // namespace vorn::platform
