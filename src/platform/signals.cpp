#include "platform/signals.hpp"

#include <fcntl.h>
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
static_assert(std::atomic<bool>::is_always_lock_free);

// A pid, or minus a process group's id; 0 for a free slot. Room for a
// server's worth: a trace processor per loaded trace besides the calls' runs.
std::array<std::atomic<pid_t>, 1024> g_children{};

enum TemporaryState : int { Free = 0, Filling = 1, Live = 2 };

struct TemporarySlot {
  std::atomic<int> state{Free};
  char path[PATH_MAX];
};

std::array<TemporarySlot, 32> g_temporaries{};

// Two texts per record: a new one is written into the one the handler does
// not read, then made current. Once the handler has begun, set() stops
// writing, so the text the handler reads never changes under it.
struct FinalRecordSlot {
  std::atomic<int> state{Free};
  std::atomic<int> current{0};
  std::array<std::atomic<std::size_t>, 2> size{};
  char path[PATH_MAX];
  char temporary[PATH_MAX];
  char text[2][LiveFinalRecord::kMaxBytes];
};

constexpr char kFinalSuffix[] = ".vorn_tmp.final";
std::array<FinalRecordSlot, 8> g_final_records{};
std::atomic<bool> g_ending{false};

std::atomic<bool> g_closed_stdout_ends_process{true};

// Only async-signal-safe calls from here on.
void end_children() {
  for (auto& child : g_children) {
    pid_t target = child.load(std::memory_order_acquire);
    if (target != 0) ::kill(target, SIGKILL);
  }
}

void write_final_records() {
  for (auto& slot : g_final_records) {
    if (slot.state.load(std::memory_order_acquire) != Live) continue;
    const int current = slot.current.load(std::memory_order_seq_cst);
    const std::size_t size = slot.size[static_cast<std::size_t>(current)].load(std::memory_order_acquire);
    if (size == 0) continue;
    const int fd = ::open(slot.temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd, slot.text[current] + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != size || ::rename(slot.temporary, slot.path) != 0) ::unlink(slot.temporary);
  }
}

void end_everything_started() {
  g_ending.store(true, std::memory_order_seq_cst);
  end_children();
  write_final_records();
  for (auto& slot : g_temporaries) {
    if (slot.state.load(std::memory_order_acquire) == Live) ::unlink(slot.path);
  }
}

extern "C" void on_signal(int signal_number) {
  int saved_errno = errno;
  if (signal_number == SIGPIPE &&
      (!g_closed_stdout_ends_process.load(std::memory_order_relaxed) || !stdout_closed())) {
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

void keep_running_when_stdout_closes() {
  g_closed_stdout_ends_process.store(false, std::memory_order_relaxed);
}

void end_started_children() { end_children(); }

bool stdout_closed() {
  // A pipe without a reader polls as an error; a socket whose peer went away
  // as hung up.
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

LiveEntry::LiveEntry(LiveEntry&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)), free_(other.free_) {}

LiveEntry& LiveEntry::operator=(LiveEntry&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::exchange(other.slot_, -1);
    free_ = other.free_;
  }
  return *this;
}

void LiveEntry::release() {
  if (slot_ < 0) return;
  free_(slot_);
  slot_ = -1;
}

namespace {

int claim_child_slot(pid_t target) {
  for (std::size_t i = 0; i < g_children.size(); ++i) {
    pid_t expected = 0;
    if (g_children[i].compare_exchange_strong(expected, target, std::memory_order_acq_rel)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void free_child_slot(int slot) {
  g_children[static_cast<std::size_t>(slot)].store(0, std::memory_order_release);
}

int claim_temporary_slot(const std::string& path) {
  if (path.empty() || path.size() >= PATH_MAX) return -1;
  for (std::size_t i = 0; i < g_temporaries.size(); ++i) {
    auto& slot = g_temporaries[i];
    int expected = Free;
    if (slot.state.compare_exchange_strong(expected, Filling, std::memory_order_acq_rel)) {
      std::memcpy(slot.path, path.c_str(), path.size() + 1);
      slot.state.store(Live, std::memory_order_release);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void free_temporary_slot(int slot) {
  g_temporaries[static_cast<std::size_t>(slot)].state.store(Free, std::memory_order_release);
}

int claim_final_record_slot(const std::string& path) {
  if (path.empty() || path.size() + sizeof kFinalSuffix > PATH_MAX) return -1;
  for (std::size_t i = 0; i < g_final_records.size(); ++i) {
    auto& slot = g_final_records[i];
    int expected = Free;
    if (slot.state.compare_exchange_strong(expected, Filling, std::memory_order_acq_rel)) {
      std::memcpy(slot.path, path.c_str(), path.size() + 1);
      std::memcpy(slot.temporary, path.c_str(), path.size());
      std::memcpy(slot.temporary + path.size(), kFinalSuffix, sizeof kFinalSuffix);
      slot.size[0].store(0, std::memory_order_relaxed);
      slot.size[1].store(0, std::memory_order_relaxed);
      slot.current.store(0, std::memory_order_relaxed);
      slot.state.store(Live, std::memory_order_release);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void free_final_record_slot(int slot) {
  g_final_records[static_cast<std::size_t>(slot)].state.store(Free, std::memory_order_release);
}

}  // namespace

LiveChild::LiveChild(pid_t pid, bool own_group)
    : LiveEntry(pid > 0 ? claim_child_slot(own_group ? -pid : pid) : -1, free_child_slot) {}

LiveTemporary::LiveTemporary(const std::filesystem::path& path)
    : LiveEntry(claim_temporary_slot(path.native()), free_temporary_slot) {}

LiveFinalRecord::LiveFinalRecord(const std::filesystem::path& path)
    : LiveEntry(claim_final_record_slot(path.native()), free_final_record_slot) {}

void LiveFinalRecord::set(std::string_view text) {
  if (slot() < 0 || g_ending.load(std::memory_order_seq_cst)) return;
  auto& record = g_final_records[static_cast<std::size_t>(slot())];
  const int next = 1 - record.current.load(std::memory_order_relaxed);
  const std::size_t size = text.size() <= kMaxBytes ? text.size() : 0;
  std::memcpy(record.text[next], text.data(), size);
  record.size[static_cast<std::size_t>(next)].store(size, std::memory_order_release);
  record.current.store(next, std::memory_order_seq_cst);
}

}  // namespace vorn::platform
