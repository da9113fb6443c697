#include "platform/signals.hpp"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vorn::platform {

namespace {

// The signal handler reads these tables, so they are fixed arrays of atomics
// and nothing in them is allocated or locked. Once a table is full a further
// entry is simply not tracked: it then ends as it would have without a table.
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// A pid, or minus a process group's id; 0 for a free slot.
std::array<std::atomic<pid_t>, 64> g_children{};

enum TemporaryState : int { Free = 0, Filling = 1, Live = 2 };

struct TemporarySlot {
  std::atomic<int> state{Free};
  char path[PATH_MAX];
};

std::array<TemporarySlot, 32> g_temporaries{};

// Only async-signal-safe calls from here on.
void end_everything_started() {
  for (auto& child : g_children) {
    pid_t target = child.load(std::memory_order_acquire);
    if (target != 0) ::kill(target, SIGKILL);
  }
  for (auto& slot : g_temporaries) {
    if (slot.state.load(std::memory_order_acquire) == Live) ::unlink(slot.path);
  }
}

extern "C" void on_signal(int signal_number) {
  int saved_errno = errno;
  if (signal_number == SIGPIPE && !stdout_closed()) {
    // Some other pipe or socket: the write that raised it fails with EPIPE.
    errno = saved_errno;
    return;
  }
  end_everything_started();
  // Die of the same signal: it stays pending while this handler blocks it,
  // and the default action runs as soon as it is unblocked.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + signal_number);
}

void handle(int signal_number, bool keep_if_ignored) {
  struct sigaction current {};
  if (keep_if_ignored && ::sigaction(signal_number, nullptr, &current) == 0 &&
      current.sa_handler == SIG_IGN) {
    // Started with it ignored (a background job of a shell without job
    // control): it stays ignored, as for any other program.
    return;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGPIPE);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_signal_policy() {
  handle(SIGINT, true);
  handle(SIGTERM, true);
  handle(SIGPIPE, false);
}

bool stdout_closed() {
  // A pipe without a reader polls as an error; a socket whose peer went away
  // as hung up.
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

LiveChild::LiveChild(pid_t pid, bool own_group) {
  if (pid <= 0) return;
  pid_t target = own_group ? -pid : pid;
  for (std::size_t i = 0; i < g_children.size(); ++i) {
    pid_t expected = 0;
    if (g_children[i].compare_exchange_strong(expected, target, std::memory_order_acq_rel)) {
      slot_ = static_cast<int>(i);
      return;
    }
  }
}

LiveChild::LiveChild(LiveChild&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}

LiveChild& LiveChild::operator=(LiveChild&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void LiveChild::release() {
  if (slot_ < 0) return;
  g_children[static_cast<std::size_t>(slot_)].store(0, std::memory_order_release);
  slot_ = -1;
}

LiveTemporary::LiveTemporary(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.size() >= PATH_MAX) return;
  for (std::size_t i = 0; i < g_temporaries.size(); ++i) {
    auto& slot = g_temporaries[i];
    int expected = Free;
    if (slot.state.compare_exchange_strong(expected, Filling, std::memory_order_acq_rel)) {
      std::memcpy(slot.path, text.c_str(), text.size() + 1);
      slot.state.store(Live, std::memory_order_release);
      slot_ = static_cast<int>(i);
      return;
    }
  }
}

LiveTemporary::LiveTemporary(LiveTemporary&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)) {}

LiveTemporary& LiveTemporary::operator=(LiveTemporary&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void LiveTemporary::release() {
  if (slot_ < 0) return;
  g_temporaries[static_cast<std::size_t>(slot_)].state.store(Free, std::memory_order_release);
  slot_ = -1;
}

}  // namespace vorn::platform
