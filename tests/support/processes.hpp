// Which processes a test started (or its child started) still run, whether
// one has ended, the processes a run left behind under a mark in their
// environment, and a run whose standard output is a file descriptor the test
// chose.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vorn::test {

// The text of a process's file under /proc (its cmdline, its stat): empty
// when the process ended before it was read, and what had come when it ended
// while it was read (the read's error is the stream's, not an exception).
inline std::string proc_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

// The state letter /proc gives `pid` (R, S, T for stopped, Z ...); 0 once it
// is gone.
inline char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// Gone, or a zombie that nobody has reaped yet: either way no longer running.
inline bool ended(pid_t pid) {
  const char state = process_state(pid);
  return state == 0 || state == 'Z';
}

// Processes whose parent is `parent` (this one unless told) and that still run.
inline std::vector<pid_t> live_children(pid_t parent = ::getpid()) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) continue;
    char state = text[close + 2];
    pid_t ppid = std::atoi(text.c_str() + close + 4);
    if (ppid == parent && state != 'Z') out.push_back(std::atoi(entry.path().filename().c_str()));
  }
  return out;
}

inline bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs `argv` (argv[0] the program's path) in this process's environment,
// with standard input /dev/null, standard output `out_fd` and standard error
// into `err_file`; waits for it and gives its wait status, -1 when it did not
// start.
inline int run_with_stdout(std::vector<std::string> argv, int out_fd,
                           const std::filesystem::path& err_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> words;
  for (auto& w : argv) words.push_back(w.data());
  words.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, words[0], &actions, nullptr, words.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The processes still running whose environment holds `entry` ("NAME=VALUE")
// exactly: whatever a program started under that mark, also what outlived it
// and was taken over by init.
inline std::vector<pid_t> processes_marked(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(proc.path() / "environ", std::ios::binary);
    std::string variable;
    bool marked = false;
    while (std::getline(in, variable, '\0')) {
      if (variable == entry) {
        marked = true;
        break;
      }
    }
    const pid_t pid = std::stoi(name);
    if (marked && !ended(pid)) found.push_back(pid);
  }
  return found;
}

// For as long as it lives, the processes this one starts write no core file
// when a signal such as SIGQUIT ends them.
class NoCoreFiles {
 public:
  NoCoreFiles() {
    ::getrlimit(RLIMIT_CORE, &saved_);
    rlimit none{0, saved_.rlim_max};
    ::setrlimit(RLIMIT_CORE, &none);
  }
  ~NoCoreFiles() { ::setrlimit(RLIMIT_CORE, &saved_); }
  NoCoreFiles(const NoCoreFiles&) = delete;
  NoCoreFiles& operator=(const NoCoreFiles&) = delete;

 private:
  rlimit saved_{};
};

// A mark no other run carries, for processes_marked.
inline std::string unique_mark(const std::string& name) {
  static int count = 0;
  return name + "=" + std::to_string(::getpid()) + "-" + std::to_string(++count) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Waits up to `limit` for every process under the mark to end; those left.
inline std::vector<pid_t> marked_left_after(const std::string& entry,
                                            std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  auto left = processes_marked(entry);
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = processes_marked(entry);
  }
  return left;
}

// Kills what is left under the mark, so a failed test leaves nothing behind.
inline void kill_marked(const std::string& entry) {
  for (pid_t pid : processes_marked(entry)) ::kill(pid, SIGKILL);
}

}  // namespace vorn::test
