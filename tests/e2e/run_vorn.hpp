// Runs the built vorn as a child process in a clean environment: a private
// HOME and configuration folder, telemetry off.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/timed_run.hpp"

namespace vorn::test {

// Timings vary: "in 0.0s" becomes "in X.Xs".
inline std::string steady(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(in [0-9]+\.[0-9]s)"), "in X.Xs");
}

using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline EnvList vorn_env(const EnvList& extra_env) {
  static TempDir home;
  EnvList env = {{"HOME", home.path().string()},
                 {"VORN_CONFIG_DIR", (home.path() / "config").string()},
                 {"XDG_CONFIG_HOME", (home.path() / "xdg").string()},
                 {"VORN_DISABLE_TELEMETRY", "1"},
                 {"VORN_DEVICE", std::nullopt},
                 {"ANDROID_SERIAL", std::nullopt},
                 {"SPDLOG_LEVEL", std::nullopt},
                 {"NO_COLOR", std::nullopt}};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return env;
}

inline platform::ProcessResult run_vorn(const std::vector<std::string>& args,
                                        const EnvList& extra_env = {}) {
  platform::ProcessOptions o;
  o.argv = {VORN_BINARY};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = vorn_env(extra_env);
  o.timeout = std::chrono::seconds(60);
  return run_within_time_limit(o);
}

// As run_vorn, with standard output (or, with `on_terminal` 2, standard
// error) on a terminal of its own: a pty that passes the bytes on as written
// (no "\r" added before "\n"); the other stream is a pipe. `out` and `err`
// are what each received. With `on_terminal` 0, standard input is the
// terminal, never written to, and both outputs go to the pipe (`out`). A run
// that outlives 60 s is killed and fails the test.
inline platform::ProcessResult run_vorn_on_terminal(const std::vector<std::string>& args,
                                                    const EnvList& extra_env = {},
                                                    int on_terminal = STDOUT_FILENO) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) vars[std::string(entry.substr(0, eq))] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : vorn_env(extra_env)) {
    if (value) vars[name] = *value; else vars.erase(name);
  }
  std::vector<std::string> texts;
  for (const auto& [name, value] : vars) texts.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& t : texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = {VORN_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  platform::ProcessResult result;
  termios raw{};
  ::cfmakeraw(&raw);
  int terminal = -1, terminal_peer = -1, other[2] = {-1, -1};
  if (::openpty(&terminal, &terminal_peer, nullptr, &raw, nullptr) != 0 || ::pipe(other) != 0) {
    ADD_FAILURE() << "no pty or pipe";
    return result;
  }
  const bool err_on_terminal = on_terminal == STDERR_FILENO;
  const bool in_on_terminal = on_terminal == STDIN_FILENO;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(in_on_terminal ? terminal_peer : null, 0);
    ::dup2(err_on_terminal || in_on_terminal ? other[1] : terminal_peer, 1);
    ::dup2(err_on_terminal ? terminal_peer : other[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(terminal_peer);
  ::close(other[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fds[2] = {{terminal, POLLIN, 0}, {other[0], POLLIN, 0}};
  std::string* into[2] = {err_on_terminal || in_on_terminal ? &result.err : &result.out,
                          err_on_terminal || in_on_terminal ? &result.out : &result.err};
  int open_fds = 2;
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else {  // the end, or EIO once the child has gone
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (const auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (open_fds > 0) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "vorn on a terminal did not end within 60 s; it wrote:\n" << result.out;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace vorn::test
