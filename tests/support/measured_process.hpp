// Runs a program to its end like platform::run_process, and also reports the
// peak resident memory of the program, for the runs against hostile peers
// that must stay within a memory bound. The peak is the high-water mark the
// system keeps for the program's own memory, read while it runs: wait4's
// figure would also count the pages of the test process that the child held
// between fork and exec.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/exec_vectors.hpp"

namespace vorn::test {

struct MeasuredRun {
  int exit_code = -1;  // -1 when ended by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
  long peak_rss_kib = 0;
};

// `env` sets (a value) or removes (nothing) variables of the test's own
// environment. A run past `limit` is killed and reported as timed out.
inline MeasuredRun run_measured(const std::vector<std::string>& argv,
                                const std::map<std::string, std::optional<std::string>>& env,
                                std::chrono::milliseconds limit) {
  const ExecVectors exec(argv, env);

  int out[2];
  int err[2];
  int exec_seen[2];  // closed by the exec itself
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(exec_seen, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(exec.argv()[0], exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(exec_seen[1]);
  MeasuredRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {exec_seen[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_pipes = 2;
  char buf[65536];
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  auto sample = [&] {
    if (fds[2].fd >= 0) return;  // not yet the program's own memory
    std::ifstream status(status_path);
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) {
        run.peak_rss_kib = std::max(run.peak_rss_kib, std::strtol(line.c_str() + 6, nullptr, 10));
      }
    }
  };
  while (open_pipes > 0) {
    sample();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      run.timed_out = true;
      break;
    }
    // Often enough that a growing program is seen growing.
    if (::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 10))) <= 0) continue;
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      ::close(fds[2].fd);
      fds[2].fd = -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

}  // namespace vorn::test
