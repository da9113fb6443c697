/*
 * Runs a program on a pseudo-terminal and lets a test act as the person in front of it. The
 * constructor forks: the child takes the slave side as its terminal and execs, the parent keeps
 * the master side. The waiting methods all read through read_some(), which gathers output in
 * screen_, so what one wait reads is still there for a later wait_for(). Once status_ is set, the
 * child has been reaped and is neither waited for nor killed again.
 */
#include "support/pty_session.hpp"

#include "support/exec_vectors.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vorn::test {

namespace {

using Clock = std::chrono::steady_clock;

// Exit code 3 gives 3; death by SIGKILL (9) gives 137, as a shell reports it, so a plain exit with
// 137 looks the same.
int status_of(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

PtySession::PtySession(const std::vector<std::string>& argv, const Env& env, unsigned short rows,
                       unsigned short cols, const std::optional<std::string>& cwd,
                       const PtyStdin& input) {
  if (argv.empty()) throw std::invalid_argument("PtySession: no program");
  // Built before the fork, because a child forked from a threaded process may be unable to
  // allocate before its exec.
  const ExecVectors exec(argv, env);
  int piped[2] = {-1, -1};
  if (input.from == PtyStdin::From::Pipe && ::pipe2(piped, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  }

  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  int slave = -1;
  if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) {
    throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::tcgetattr(master_, &first_mode_);
  const char* dir = cwd ? cwd->c_str() : nullptr;
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(slave);
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  }
  // setsid comes first, as only a session leader without a terminal can take one by TIOCSCTTY.
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    if (input.from == PtyStdin::From::Pipe) {
      ::dup2(piped[0], 0);
    } else if (input.from == PtyStdin::From::Null) {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    } else {
      ::dup2(slave, 0);
    }
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    // The test's own handlers and mask are not the program's.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An exec resets handlers but leaves ignored signals ignored, hence the explicit defaults.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGWINCH, SIGTSTP}) {
      ::signal(s, SIG_DFL);
    }
    // 126 tells of a failed chdir, 127 of a failed execve; _exit keeps the child from running the
    // test's own exit handlers.
    if (dir && ::chdir(dir) != 0) ::_exit(126);
    ::execve(exec.argv()[0], exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(slave);
  if (input.from == PtyStdin::From::Pipe) {
    ::close(piped[0]);
    // A program that reads none of it may have closed the pipe already (-n
    // puts /dev/null there): that must not end the test with SIGPIPE, so the
    // signal is held for this thread and taken back before it is let go.
    sigset_t pipe_only;
    sigset_t held;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &held);
    // What a pipe holds at once is enough for the few lines a test gives.
    std::string_view rest = input.bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(piped[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(piped[1]);
    // A zero timeout takes a pending SIGPIPE without waiting; if it were still pending when
    // unblocked, it would be delivered.
    const timespec now{};
    while (::sigtimedwait(&pipe_only, nullptr, &now) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &held, nullptr);
  }
}

PtySession::~PtySession() {
  // After the child is reaped its number may belong to another process, so no signal may be sent
  // to it then.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  if (master_ >= 0) ::close(master_);
}

void PtySession::type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

// False means that no more output can come; a timeout gives true, so true does not promise new
// text.
bool PtySession::read_some(std::chrono::milliseconds timeout) {
  pollfd ready{master_, POLLIN, 0};
  const int got = ::poll(&ready, 1, static_cast<int>(timeout.count()));
  if (got <= 0) return true;
  char buffer[4096];
  const ssize_t n = ::read(master_, buffer, sizeof buffer);
  // EIO: every holder of the terminal's other side has closed it.
  if (n <= 0) return n < 0 && errno == EINTR;
  screen_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool PtySession::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (true) {
    // Searching from seen_ keeps one piece of output from answering two waits: in "ab ab", the
    // first wait for "ab" sets seen_ to 2, the second finds it at 3 and sets 5.
    const auto at = screen_.find(text, seen_);
    if (at != std::string::npos) {
      seen_ = at + text.size();
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    if (!read_some(std::min(left, std::chrono::milliseconds(100)))) {
      // Nothing more can come.
      return screen_.find(text, seen_) != std::string::npos;
    }
  }
}

void PtySession::resize(unsigned short rows, unsigned short cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  ::ioctl(master_, TIOCSWINSZ, &size);
}

pid_t PtySession::foreground_group() const { return ::tcgetpgrp(master_); }

termios PtySession::mode() const {
  termios now{};
  ::tcgetattr(master_, &now);
  return now;
}

std::optional<int> PtySession::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto until = Clock::now() + timeout;
  // Output is read while waiting, since a child blocked on a full terminal would not exit. Once
  // the other side is closed a read fails at once, so the loop sleeps instead of spinning.
  bool open = true;
  while (Clock::now() < until) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = status_of(raw);
      // What it wrote last is still to be read.
      while (open && read_some(std::chrono::milliseconds(20))) {
        // Draining stops when nothing is waiting, since a process left behind may hold the
        // terminal open.
        pollfd ready{master_, POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0) break;
      }
      return status_;
    }
    if (open) {
      open = read_some(std::chrono::milliseconds(50));
    } else {
      ::usleep(20000);
    }
  }
  return std::nullopt;
}

// Unlike wait_exit(), this also waits for whatever else holds the terminal open, and it does not
// reap the child.
bool PtySession::wait_closed(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (!read_some(std::chrono::milliseconds(50))) return true;
  }
  return false;
}

// Compared field by field, so that the line discipline, the separate speed fields and any padding
// play no part.
bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace vorn::test
