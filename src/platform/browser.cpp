#include "platform/browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.hpp"

extern char** environ;

namespace vorn::platform {

namespace {

constexpr const char* kOpener = "xdg-open";

[[noreturn]] void fail(int error) {
  throw ProcessError(fmt::format("failed to run `{}`: {}", kOpener, std::strerror(error)));
}

// Between fork and exec only async-signal-safe calls are made: vorn may have
// other threads whose locks the child's copy would never see released.
[[noreturn]] void exec_opener(const char* program, char* const argv[], int report_fd) {
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (null_fd > 2) ::close(null_fd);
  }
  ::setsid();
  // vorn's own handlers and mask must not reach the opener.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s : {SIGINT, SIGTERM, SIGPIPE}) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, environ);
  int error = errno;
  [[maybe_unused]] auto n = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

void open_url(const std::string& url) {
  auto program = find_in_path(kOpener);
  if (!program) fail(ENOENT);

  std::vector<char*> argv{const_cast<char*>(kOpener), const_cast<char*>(url.c_str()), nullptr};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail(errno);
  FileHandle report_read(fds[0]);
  FileHandle report_write(fds[1]);

  // The opener is a grandchild: its parent ends at once and is reaped here, so
  // the opener belongs to init and nobody has to wait for it. Its failure to
  // start comes back through the pipe, which closes by itself on a good exec.
  sigset_t ending, old_mask;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &ending, &old_mask);
  pid_t middle = ::fork();
  if (middle == 0) {
    pid_t opener = ::fork();
    if (opener == 0) exec_opener(program->c_str(), argv.data(), report_write.get());
    if (opener < 0) {
      int error = errno;
      [[maybe_unused]] auto n = ::write(report_write.get(), &error, sizeof error);
    }
    ::_exit(0);
  }
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (middle < 0) fail(fork_error);
  report_write.close();

  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  while ((got = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof error)) fail(error);
}

}  // namespace vorn::platform
