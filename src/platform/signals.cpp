#include "platform/signals.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/folder.hpp"
#include "platform/step_before_exit.hpp"

namespace vorn::platform {

namespace {

// Every signal whose default action ends the process (or dumps its core),
// and the real-time signals SIGRTMIN..SIGRTMAX besides: each ends vorn
// through the signal path, then vorn dies of it by its default action, so the
// status and the core file are those of that signal. A signal that something
// else in the process already handles when the policy is installed (a
// profiler's SIGPROF, a sanitizer's SIGSEGV) or that was ignored then stays
// as it was.
enum class SignalExit : unsigned char {
  // Raised again by the handler.
  Raise,
  // A fault the kernel raised (a bad address, an illegal instruction, a
  // division by zero) happens again when the handler returns, where it
  // happened first; one that was sent is raised again.
  Refault,
  // Ends vorn only when the pipe is standard output (on_signal).
  Pipe,
};

struct FatalSignal {
  int number;
  SignalExit exit_by;
};

constexpr FatalSignal kFatalSignals[] = {
    {SIGHUP, SignalExit::Raise},    {SIGINT, SignalExit::Raise},   {SIGQUIT, SignalExit::Raise},
    {SIGILL, SignalExit::Refault},  {SIGTRAP, SignalExit::Raise},  {SIGABRT, SignalExit::Raise},
    {SIGBUS, SignalExit::Refault},  {SIGFPE, SignalExit::Refault}, {SIGUSR1, SignalExit::Raise},
    {SIGSEGV, SignalExit::Refault}, {SIGUSR2, SignalExit::Raise},  {SIGPIPE, SignalExit::Pipe},
    {SIGALRM, SignalExit::Raise},   {SIGTERM, SignalExit::Raise},  {SIGSTKFLT, SignalExit::Raise},
    {SIGXCPU, SignalExit::Raise},   {SIGXFSZ, SignalExit::Raise},  {SIGVTALRM, SignalExit::Raise},
    {SIGPROF, SignalExit::Raise},   {SIGIO, SignalExit::Raise},    {SIGPWR, SignalExit::Raise},
    {SIGSYS, SignalExit::Raise}};

// How `signal_number` ends vorn; read by the handler.
SignalExit exit_of(int signal_number) {
  for (const auto& signal : kFatalSignals) {
    if (signal.number == signal_number) return signal.exit_by;
  }
  return SignalExit::Raise;
}

// A signal the program raises on itself when it went wrong.
bool is_crash(int signal_number) {
  return exit_of(signal_number) == SignalExit::Refault || signal_number == SIGABRT ||
         signal_number == SIGTRAP || signal_number == SIGSYS;
}

// Calls `each` with every fatal signal and how it ends vorn.
template <typename Each>
void for_each_fatal_signal(Each each) {
  for (const auto& signal : kFatalSignals) each(signal.number, signal.exit_by);
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) each(number, SignalExit::Raise);
}

// The signals that stop the process: the terminal's suspend key, a
// background read or write of the terminal. A terminal vorn changed gets its
// settings back before the stop and the changed ones again on continuing.
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// The signal handler reads these tables, so they are fixed arrays of atomics
// and nothing in them is allocated or locked. Once a table is full a further
// entry is simply not tracked: it then ends as it would have without a table.
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// A pid, or minus a process group's id; 0 for a free slot. Room for a
// server's worth: a trace processor per loaded trace besides the calls' runs.
std::array<std::atomic<pid_t>, 1024> g_children{};

enum SlotState : int { Free = 0, Filling = 1, Live = 2 };

// A file named relative to a folder that its owner holds open for as long as
// the slot is live (AT_FDCWD for a path of its own).
struct TemporarySlot {
  std::atomic<int> state{Free};
  int folder = AT_FDCWD;
  // A working folder's own descriptor, through which what it holds is
  // removed (remove_open_folder); -1 to remove by the name.
  int kept_open = -1;
  char path[PATH_MAX];
};

std::array<TemporarySlot, 32> g_temporaries{};
std::array<TemporarySlot, 8> g_working_folders{};

// A lock file moves from Live to Removing when the signal path takes it on
// (then to Removed once its removal is over), or to Released when its holder
// lets go first.
enum LockFileState : int { Removing = 3, Removed = 4, Released = 5 };

std::array<TemporarySlot, 32> g_lock_files{};

struct TerminalSlot {
  std::atomic<int> state{Free};
  int fd = -1;
  termios settings{};
  // The settings vorn set, for a stop to take back on continuing, while
  // `reapply` holds.
  termios changed{};
  std::atomic<bool> reapply{false};
};

std::array<TerminalSlot, 4> g_terminals{};

// Two records per slot, each the file's path (ended by a NUL) and then its
// text: a new one is written into the one the handler does not read, then
// made current. Once the process is exiting, set() stops writing, so the
// record the handler reads never changes under it. Path and text side by
// side, a run's records touch a page each, where four buffers apart cost it
// four pages.
struct FinalRecordSlot {
  std::atomic<int> state{Free};
  std::atomic<int> current{0};
  std::array<std::atomic<std::size_t>, 2> path_size{};
  std::array<std::atomic<std::size_t>, 2> size{};  // the text's; none to write when 0
  char record[2][PATH_MAX + LiveFinalRecord::kMaxBytes];
  // A record that replaces nothing (names > 0): the names it may take.
  unsigned names = 0;
  unsigned first = 0;
  char stem[32] = {};
  char suffix[16] = {};
};

constexpr char kFinalSuffix[] = ".vorn_tmp.final";
std::array<FinalRecordSlot, 8> g_final_records{};

std::atomic<bool> g_closed_stdout_ends_process{true};

// Set once the process is exiting; no child starts after that.
std::atomic<bool> g_exiting{false};
// Children being started, or files and folders being made, not yet in their
// table.
std::atomic<int> g_starting{0};
// Set once the signal path removes what is live: nothing is made after that.
std::atomic<bool> g_removing{false};

std::atomic<bool> g_skip_destructors{false};

// Taken by the first thread that ends the process through the signal path.
// A signal handled on another thread meanwhile (another signal sent, a crash
// of that thread) must not write the final records beside it, which would
// put a half-written one in place: it waits for the end the first brings.
std::atomic<bool> g_exit_taken{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Written once the process continues after a stop with a terminal's changed
// settings set again: whoever drew on that terminal draws again.
std::atomic<int> g_continued_notice{-1};

// The main thread's stack for the handler of a fault: a stack that overflowed
// has no room left for it.
alignas(16) char g_alternate_stack[64 * 1024];

// Only async-signal-safe calls from here on.
void kill_children() {
  for (auto& child : g_children) {
    pid_t target = child.load(std::memory_order_acquire);
    if (target != 0) ::kill(target, SIGKILL);
  }
}

// Ends every child, also one whose start another thread has under way: the
// start either sees the end coming and does not happen, or is waited for (a
// moment: a start takes microseconds) and its child killed with the others.
void kill_children_for_exit() {
  g_exiting.store(true, std::memory_order_seq_cst);
  kill_children();
  timespec pause{0, 1000000};
  for (int waited = 0; g_starting.load(std::memory_order_seq_cst) > 0 && waited < 2000; ++waited) {
    ::nanosleep(&pause, nullptr);
  }
  kill_children();
}

// Waits a moment (half a second at most each) for the children killed to be
// gone, leaving them to be reaped by whoever waits for them.
void wait_for_children_gone() {
  timespec pause{0, 1000000};
  for (auto& child : g_children) {
    const pid_t target = child.load(std::memory_order_acquire);
    if (target == 0) continue;
    for (int waited = 0; waited < 500; ++waited) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(target), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid == target) {
        break;
      }
      ::nanosleep(&pause, nullptr);
    }
  }
}

bool write_record_text(int fd, const char* text, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, text + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes `text` whole to "<path>.vorn_tmp.final" (0600, never through a
// link), named in `temporary`; false (and nothing left) when it cannot.
bool write_temporary(const char* path, std::size_t path_size, const char* text, std::size_t size,
                     char (&temporary)[PATH_MAX]) {
  std::memcpy(temporary, path, path_size);
  std::memcpy(temporary + path_size, kFinalSuffix, sizeof kFinalSuffix);
  const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool whole = write_record_text(fd, text, size);
  ::close(fd);
  if (!whole) ::unlink(temporary);
  return whole;
}

// `at` with the decimal digits of `value` written to it; where they end.
char* put_decimal(char* at, unsigned value) {
  char digits[16];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *at++ = digits[--count];
  return at;
}

// Links `from` (a path, or with AT_SYMLINK_FOLLOW a descriptor's /proc link)
// to the first free of the slot's names in `folder` (its path, '/' ended,
// `folder_size` bytes); false when none was free or the link failed.
bool link_to_free_name(const FinalRecordSlot& slot, const char* from, int flags,
                       const char* folder, std::size_t folder_size) {
  char target[PATH_MAX];
  const std::size_t stem = std::strlen(slot.stem);
  const std::size_t suffix = std::strlen(slot.suffix);
  if (folder_size + stem + 12 + suffix >= sizeof target) return false;
  std::memcpy(target, folder, folder_size);
  std::memcpy(target + folder_size, slot.stem, stem);
  for (unsigned i = 0; i < slot.names; ++i) {
    char* end = put_decimal(target + folder_size + stem, (slot.first + i) % slot.names);
    std::memcpy(end, slot.suffix, suffix + 1);
    if (::linkat(AT_FDCWD, from, AT_FDCWD, target, flags) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// A record that replaces nothing: an unnamed file in the record's folder,
// linked to a free name once whole, so that no reader sees it in part and
// none of its names is ever another's; where the file system has no unnamed
// files, a named temporary linked so (and then removed).
void write_to_free_name(const FinalRecordSlot& slot, const char* path, std::size_t path_size,
                        const char* text, std::size_t size) {
  std::size_t folder_size = path_size;
  while (folder_size > 0 && path[folder_size - 1] != '/') --folder_size;
  char folder[PATH_MAX];
  std::memcpy(folder, path, folder_size);
  folder[folder_size] = '\0';
  const int unnamed = ::open(folder_size > 0 ? folder : ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    if (write_record_text(unnamed, text, size)) {
      char self[32] = "/proc/self/fd/";
      *put_decimal(self + 14, static_cast<unsigned>(unnamed)) = '\0';
      (void)link_to_free_name(slot, self, AT_SYMLINK_FOLLOW, folder, folder_size);
    }
    ::close(unnamed);
    return;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return;
  char temporary[PATH_MAX];
  if (!write_temporary(path, path_size, text, size, temporary)) return;
  (void)link_to_free_name(slot, temporary, 0, folder, folder_size);
  ::unlink(temporary);
}

void write_final_records() {
  for (auto& slot : g_final_records) {
    if (slot.state.load(std::memory_order_acquire) != Live) continue;
    const auto current = static_cast<std::size_t>(slot.current.load(std::memory_order_seq_cst));
    const std::size_t size = slot.size[current].load(std::memory_order_acquire);
    if (size == 0) continue;
    const std::size_t path_size = slot.path_size[current].load(std::memory_order_relaxed);
    const char* path = slot.record[current];
    const char* text = path + path_size + 1;
    if (slot.names > 0) {
      write_to_free_name(slot, path, path_size, text, size);
      continue;
    }
    char temporary[PATH_MAX];
    if (write_temporary(path, path_size, text, size, temporary) && ::rename(temporary, path) != 0) {
      ::unlink(temporary);
    }
  }
}

bool in_foreground(int fd) {
  const pid_t group = ::tcgetpgrp(fd);
  return group > 0 && group == ::getpgrp();
}

// Whether the terminal is no session's any more: the session's leader (the
// shell that started vorn) has gone, and with it the terminal's foreground
// group. No shell takes such a terminal back, so its settings are vorn's to
// give back.
bool left_by_its_session(int fd) {
  const int saved_errno = errno;
  const bool left = ::tcgetpgrp(fd) < 0 && errno == ENOTTY && ::isatty(fd) == 1;
  errno = saved_errno;
  return left;
}

// The settings a program sets and reads back (the kernel adjusts the control
// flags of a pseudo-terminal).
bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The way out gives a terminal its saved settings back: in the foreground,
// and on a terminal that its session has left (the shell that started vorn
// ended first, so that the terminal has no foreground group to ask about).
// From the background (a `kill %1` of a background job) setting the terminal
// would raise SIGTTOU and stop the process there, again at every continue,
// so it is blocked meanwhile. A background process's terminal is the
// shell's, though: the stop already gave it the saved settings, and the
// shell has set its own since; they are put back only while vorn's changed
// ones are still on it (a stop no handler saw, under a shell that keeps a
// stopped program's settings).
void give_terminal_back(const TerminalSlot& slot) {
  sigset_t ttou, before;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &before);
  termios current{};
  if (in_foreground(slot.fd) || left_by_its_session(slot.fd) ||
      (::tcgetattr(slot.fd, &current) == 0 && same_settings(current, slot.changed))) {
    ::tcsetattr(slot.fd, TCSANOW, &slot.settings);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void end_everything_started() {
  if (g_exit_taken.exchange(true, std::memory_order_acq_rel)) {
    for (;;) ::pause();
  }
  g_removing.store(true, std::memory_order_seq_cst);
  kill_children_for_exit();
  write_final_records();
  for (auto& slot : g_temporaries) {
    if (slot.state.load(std::memory_order_acquire) == Live) ::unlinkat(slot.folder, slot.path, 0);
  }
  // Their children were killed above, but a child dies when the kernel gets
  // to it: one that made a file in the folder meanwhile would keep it there.
  bool working = false;
  for (auto& slot : g_working_folders) working |= slot.state.load(std::memory_order_acquire) == Live;
  if (working) wait_for_children_gone();
  for (auto& slot : g_working_folders) {
    if (slot.state.load(std::memory_order_acquire) != Live) continue;
    if (slot.kept_open >= 0) {
      remove_open_folder(slot.folder, slot.path, slot.kept_open);
    } else {
      remove_tree_at(slot.folder, slot.path);
    }
  }
  // The holder cannot let go of the lock while its file is being removed
  // (take_back_removal), so the name still names the file it holds.
  for (auto& slot : g_lock_files) {
    int expected = Live;
    if (slot.state.compare_exchange_strong(expected, Removing, std::memory_order_acq_rel)) {
      ::unlinkat(slot.folder, slot.path, 0);
      slot.state.store(Removed, std::memory_order_release);
    }
  }
  // A child on the terminal (adb's interactive shell) sets it no more once
  // it is gone: only then are the settings put back.
  bool terminal = false;
  for (auto& slot : g_terminals) terminal |= slot.state.load(std::memory_order_acquire) == Live;
  if (terminal && !working) wait_for_children_gone();
  for (auto& slot : g_terminals) {
    if (slot.state.load(std::memory_order_acquire) == Live) give_terminal_back(slot);
  }
}

extern "C" void on_signal(int signal_number, siginfo_t* info, void*) {
  int saved_errno = errno;
  if (signal_number == SIGPIPE &&
      (!g_closed_stdout_ends_process.load(std::memory_order_relaxed) || !stdout_closed())) {
    // Some other pipe or socket: the write that raised it fails with EPIPE.
    errno = saved_errno;
    return;
  }
  // Only an end asked for from outside waits for a step before exiting: a
  // crash of vorn's own (a fault, an abort, a trap, a bad system call) ends
  // at once, as its next instruction could not be trusted to run.
  if (!is_crash(signal_number) && defer_to_step_before_exit(signal_number)) {
    errno = saved_errno;
    return;
  }
  end_everything_started();
  ::signal(signal_number, SIG_DFL);
  // The fault comes again on the way back and ends the process by default
  // where it happened, as it would have without this handler.
  const bool from_kernel = info != nullptr && info->si_code > 0;
  if (from_kernel && exit_of(signal_number) == SignalExit::Refault) return;
  // Die of the same signal: it stays pending while this handler blocks it,
  // and the default action runs as soon as it is unblocked.
  ::raise(signal_number);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + signal_number);
}

void handle_stop(int signal_number);

// A stop: the terminals vorn changed get their settings back, and the
// process stops as it would by default. Setting the changed ones again is
// left to the continue (on_continue), which also follows a stop no handler
// sees (SIGSTOP).
extern "C" void on_stop(int signal_number) {
  const int saved_errno = errno;
  for (auto& slot : g_terminals) {
    if (slot.state.load(std::memory_order_acquire) == Live &&
        slot.reapply.load(std::memory_order_acquire) && in_foreground(slot.fd)) {
      ::tcsetattr(slot.fd, TCSANOW, &slot.settings);
    }
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
  sigset_t only, before;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, &before);
  // Stopped here until continued.
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  handle_stop(signal_number);
  errno = saved_errno;
}

// Continued in the foreground (`fg`, also after a `bg` or a stop by
// SIGSTOP, whose shell may have put its own settings on the terminal): the
// changed settings are set again and the screen is drawn again. In the
// background the terminal is not the process's to set: the settings come
// back at the continue in the foreground.
extern "C" void on_continue(int) {
  const int saved_errno = errno;
  bool taken_back = false;
  for (auto& slot : g_terminals) {
    if (slot.state.load(std::memory_order_acquire) != Live ||
        !slot.reapply.load(std::memory_order_seq_cst) || !in_foreground(slot.fd)) {
      continue;
    }
    ::tcsetattr(slot.fd, TCSANOW, &slot.changed);
    // Given back meanwhile by its owner: its settings stay the saved ones.
    if (!slot.reapply.load(std::memory_order_seq_cst)) {
      ::tcsetattr(slot.fd, TCSANOW, &slot.settings);
    } else {
      taken_back = true;
    }
  }
  const int notice = g_continued_notice.load(std::memory_order_acquire);
  if (taken_back && notice >= 0) {
    [[maybe_unused]] auto n = ::write(notice, "c", 1);
  }
  errno = saved_errno;
}

// True when something other than this policy decides what `signal_number`
// does: ignored, or handled by another part of the process.
bool taken_elsewhere(int signal_number) {
  struct sigaction current {};
  if (::sigaction(signal_number, nullptr, &current) != 0) return true;
  // The two forms of a handler share one field.
  const bool ours = current.sa_sigaction == on_signal || current.sa_handler == on_stop ||
                    current.sa_handler == on_continue;
  return current.sa_handler != SIG_DFL && !ours;
}

// The signals that end the process, in the masks of the handlers: made once,
// before the first handler is set (a stop's handler sets itself again).
sigset_t g_exit_mask;

void handle(int signal_number, bool keep_if_taken) {
  // Started with it ignored (nohup, a background job of a shell without job
  // control) or handled by someone else (a profiler, a sanitizer): it stays
  // theirs.
  if (keep_if_taken && taken_elsewhere(signal_number)) return;
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  // While the handler runs, every other signal it handles waits: the first
  // one decides how vorn ends.
  action.sa_mask = g_exit_mask;
  sigaddset(&action.sa_mask, SIGPIPE);
  // A fault from a stack that overflowed is handled on the alternate stack.
  action.sa_flags = SA_RESTART | SA_SIGINFO | SA_ONSTACK;
  ::sigaction(signal_number, &action, nullptr);
}

// A stop or a continue: an end or another stop coming meanwhile waits, so
// a terminal's settings are set whole.
void handle_job_control(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = g_exit_mask;
  for (int stop : kStopSignals) sigaddset(&action.sa_mask, stop);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal_number, &action, nullptr);
}

void handle_stop(int signal_number) { handle_job_control(signal_number, on_stop); }

void give_this_thread_an_alternate_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  stack_t alternate{};
  alternate.ss_sp = g_alternate_stack;
  alternate.ss_size = sizeof g_alternate_stack;
  ::sigaltstack(&alternate, nullptr);
}

}  // namespace

void install_signal_policy() {
  g_exit_mask = exit_signals();
  give_this_thread_an_alternate_stack();
  for_each_fatal_signal([](int signal_number, SignalExit exit_by) {
    // A closed standard output ends vorn even when SIGPIPE came ignored.
    handle(signal_number, exit_by != SignalExit::Pipe);
  });
  for (int signal_number : kStopSignals) {
    if (!taken_elsewhere(signal_number)) handle_stop(signal_number);
  }
  if (!taken_elsewhere(SIGCONT)) handle_job_control(SIGCONT, on_continue);
}

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  for_each_fatal_signal([&](int signal_number, SignalExit exit_by) {
    if (exit_by != SignalExit::Pipe) sigaddset(&set, signal_number);
  });
  return set;
}

int continued_notice() {
  static const int read_end = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    g_continued_notice.store(fds[1], std::memory_order_release);
    return fds[0];
  }();
  return read_end;
}

namespace {

std::atomic<int> g_window_notice{-1};

extern "C" void on_window_change(int) {
  const int saved_errno = errno;
  const int notice = g_window_notice.load(std::memory_order_acquire);
  if (notice >= 0) {
    [[maybe_unused]] auto n = ::write(notice, "w", 1);
  }
  errno = saved_errno;
}

}  // namespace

int window_changed_notice() {
  static const int read_end = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    g_window_notice.store(fds[1], std::memory_order_release);
    // Ignored by default: handled from the first ask on, where nothing
    // else in the process handles it already.
    struct sigaction current {};
    if (::sigaction(SIGWINCH, nullptr, &current) == 0 &&
        (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
      struct sigaction action {};
      action.sa_handler = on_window_change;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      ::sigaction(SIGWINCH, &action, nullptr);
    }
    return fds[0];
  }();
  return read_end;
}

void keep_running_when_stdout_closes() {
  g_closed_stdout_ends_process.store(false, std::memory_order_relaxed);
}

void kill_started_children() { kill_children_for_exit(); }

bool process_exiting() { return g_exiting.load(std::memory_order_acquire); }

void end_without_destructors() { g_skip_destructors.store(true, std::memory_order_release); }

int exit_status(int status) {
  if (g_skip_destructors.load(std::memory_order_acquire)) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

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

// Claims a free slot of `table` and fills it with `fill` before the signal
// path may read it.
template <typename Table, typename Fill>
int claim_slot(Table& table, Fill fill) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto& slot = table[i];
    int expected = Free;
    if (slot.state.compare_exchange_strong(expected, Filling, std::memory_order_acq_rel)) {
      fill(slot);
      slot.state.store(Live, std::memory_order_release);
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A slot of `table` (the temporaries', the working folders' or the lock
// files') naming `path`.
template <std::size_t N>
int claim_path_slot(std::array<TemporarySlot, N>& table, int folder, const std::string& path,
                    int kept_open = -1) {
  if (path.empty() || path.size() >= PATH_MAX) return -1;
  return claim_slot(table, [&](TemporarySlot& slot) {
    slot.folder = folder;
    slot.kept_open = kept_open;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
  });
}

void free_temporary_slot(int slot) {
  g_temporaries[static_cast<std::size_t>(slot)].state.store(Free, std::memory_order_release);
}

void free_working_folder_slot(int slot) {
  g_working_folders[static_cast<std::size_t>(slot)].state.store(Free, std::memory_order_release);
}

void free_lock_file_slot(int slot) {
  g_lock_files[static_cast<std::size_t>(slot)].state.store(Free, std::memory_order_release);
}

int claim_final_record_slot(const std::string& path, const LiveFinalRecord::FreeNames* names) {
  if (path.empty() || path.size() + sizeof kFinalSuffix > PATH_MAX) return -1;
  if (names && (names->count == 0 || names->stem.size() >= sizeof FinalRecordSlot::stem ||
                names->suffix.size() >= sizeof FinalRecordSlot::suffix)) {
    return -1;
  }
  return claim_slot(g_final_records, [&](FinalRecordSlot& slot) {
    slot.size[0].store(0, std::memory_order_relaxed);
    slot.size[1].store(0, std::memory_order_relaxed);
    slot.current.store(0, std::memory_order_relaxed);
    slot.names = names ? names->count : 0;
    slot.first = names ? names->first % names->count : 0;
    std::memset(slot.stem, 0, sizeof slot.stem);
    std::memset(slot.suffix, 0, sizeof slot.suffix);
    if (names) {
      std::memcpy(slot.stem, names->stem.data(), names->stem.size());
      std::memcpy(slot.suffix, names->suffix.data(), names->suffix.size());
    }
  });
}

void free_final_record_slot(int slot) {
  g_final_records[static_cast<std::size_t>(slot)].state.store(Free, std::memory_order_release);
}

void free_terminal_slot(int slot) {
  g_terminals[static_cast<std::size_t>(slot)].state.store(Free, std::memory_order_release);
}

}  // namespace

LiveChild::LiveChild(pid_t pid, bool own_group)
    : LiveEntry(pid > 0 ? claim_child_slot(own_group ? -pid : pid) : -1, free_child_slot) {}

LiveTemporary::LiveTemporary(const std::filesystem::path& path)
    : LiveEntry(claim_path_slot(g_temporaries, AT_FDCWD, path.native()), free_temporary_slot) {}

LiveTemporary::LiveTemporary(int folder, const std::string& name)
    : LiveEntry(claim_path_slot(g_temporaries, folder, name), free_temporary_slot) {}

LiveWorkingFolder::LiveWorkingFolder(int folder, const std::string& name, int kept_open)
    : LiveEntry(claim_path_slot(g_working_folders, folder, name, kept_open), free_working_folder_slot) {}

LiveLockFile::LiveLockFile(int folder, const std::string& name)
    : LiveEntry(claim_path_slot(g_lock_files, folder, name), free_lock_file_slot) {}

bool LiveLockFile::take_back_removal() {
  // Not tracked (the table was full): the holder removes its file.
  if (slot() < 0) return true;
  auto& state = g_lock_files[static_cast<std::size_t>(slot())].state;
  int expected = Live;
  const bool ours = state.compare_exchange_strong(expected, Released, std::memory_order_acq_rel);
  if (!ours) {
    // The signal path is removing it and ends the process right after: the
    // lock must stay held until the name is gone.
    timespec pause{0, 1000000};
    while (state.load(std::memory_order_acquire) != Removed) ::nanosleep(&pause, nullptr);
  }
  release();
  return ours;
}

LiveFinalRecord::LiveFinalRecord(const std::filesystem::path& path)
    : LiveEntry(claim_final_record_slot(path.native(), nullptr), free_final_record_slot),
      path_(path.native()) {}

LiveFinalRecord::LiveFinalRecord(const std::filesystem::path& path, const FreeNames& names)
    : LiveEntry(claim_final_record_slot(path.native(), &names), free_final_record_slot),
      path_(path.native()) {}

void LiveFinalRecord::set(std::string_view text) {
  if (slot() < 0 || g_exiting.load(std::memory_order_seq_cst)) return;
  auto& slot_of = g_final_records[static_cast<std::size_t>(slot())];
  const int next = 1 - slot_of.current.load(std::memory_order_relaxed);
  const auto at = static_cast<std::size_t>(next);
  const std::size_t size = text.size() <= kMaxBytes ? text.size() : 0;
  char* record = slot_of.record[at];
  std::memcpy(record, path_.c_str(), path_.size() + 1);
  std::memcpy(record + path_.size() + 1, text.data(), size);
  slot_of.path_size[at].store(path_.size(), std::memory_order_relaxed);
  slot_of.size[at].store(size, std::memory_order_release);
  slot_of.current.store(next, std::memory_order_seq_cst);
}

LiveTerminalSettings::LiveTerminalSettings(int fd, const termios& saved)
    : LiveEntry(claim_slot(g_terminals,
                           [&](TerminalSlot& slot) {
                             slot.fd = fd;
                             slot.settings = saved;
                             slot.changed = saved;
                             slot.reapply.store(false, std::memory_order_relaxed);
                           }),
                free_terminal_slot) {}

LiveTerminalSettings::LiveTerminalSettings(int fd, const termios& saved, const termios& changed)
    : LiveEntry(claim_slot(g_terminals,
                           [&](TerminalSlot& slot) {
                             slot.fd = fd;
                             slot.settings = saved;
                             slot.changed = changed;
                             slot.reapply.store(true, std::memory_order_relaxed);
                           }),
                free_terminal_slot) {}

void LiveTerminalSettings::leave() {
  if (slot() < 0) return;
  g_terminals[static_cast<std::size_t>(slot())].reapply.store(false, std::memory_order_seq_cst);
}

ChildStart::ChildStart() {
  sigset_t exit_set = exit_signals();
  ::pthread_sigmask(SIG_BLOCK, &exit_set, &saved_mask_);
  g_starting.fetch_add(1, std::memory_order_seq_cst);
  allowed_ = !g_exiting.load(std::memory_order_seq_cst);
}

ChildStart::~ChildStart() {
  g_starting.fetch_sub(1, std::memory_order_seq_cst);
  ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

LiveEntryStart::LiveEntryStart() {
  sigset_t exit_set = exit_signals();
  ::pthread_sigmask(SIG_BLOCK, &exit_set, &saved_mask_);
  g_starting.fetch_add(1, std::memory_order_seq_cst);
  if (!g_removing.load(std::memory_order_seq_cst)) return;
  // The signal path, on another thread, is past its removals: what this
  // thread made now would stay. The process is about to end; wait for it.
  g_starting.fetch_sub(1, std::memory_order_seq_cst);
  while (true) ::pause();
}

LiveEntryStart::~LiveEntryStart() {
  g_starting.fetch_sub(1, std::memory_order_seq_cst);
  ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

}  // namespace vorn::platform
