#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace vorn::platform {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw ProcessError(fmt::format("failed to create a pipe: {}", std::strerror(errno)));
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    if (::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(kv.substr(0, eq));
    if (vars.emplace(key, std::string(kv.substr(eq + 1))).second) order.push_back(key);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      bool known = std::find(order.begin(), order.end(), name) != order.end();
      vars.insert_or_assign(name, *value);
      if (!known) order.push_back(name);
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& key : order) {
    auto it = vars.find(key);
    if (it != vars.end()) out.push_back(key + "=" + it->second);
  }
  return out;
}

std::optional<std::string> lookup_path(std::string_view program, const std::string& path_var) {
  if (program.empty()) return std::nullopt;
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string_view::npos) {
    std::string p(program);
    return executable(p) ? std::optional<std::string>(p) : std::nullopt;
  }
  std::string_view rest(path_var);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate =
        dir.empty() ? std::string(program) : std::string(dir) + "/" + std::string(program);
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string effective_path_var(const ProcessOptions& options) {
  for (const auto& [name, value] : options.env) {
    if (name == "PATH") return value.value_or("");
  }
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/local/bin:/usr/bin:/bin";
}

struct Spawned {
  pid_t pid = -1;
  Fd in, out, err;
};

Spawned spawn_child(const ProcessOptions& options, bool background) {
  if (options.argv.empty()) throw ProcessError("no program to run");
  ignore_sigpipe_once();
  const std::string& program = options.argv.front();
  auto resolved = lookup_path(program, effective_path_var(options));
  if (!resolved) {
    throw ProcessError(fmt::format("failed to run `{}`: {}", program, std::strerror(ENOENT)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } guard{&actions};

  Spawned child;
  Pipe in_pipe, out_pipe, err_pipe;
  switch (options.stdin_mode) {
    case StdinMode::Null:
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      break;
    case StdinMode::Data:
      in_pipe = make_pipe();
      posix_spawn_file_actions_adddup2(&actions, in_pipe.read.get(), 0);
      break;
    case StdinMode::Inherit:
      break;
  }
  auto wire_output = [&](OutputMode mode, int target, Pipe& pipe) {
    if (background && mode == OutputMode::Capture) mode = OutputMode::Null;
    switch (mode) {
      case OutputMode::Capture:
        pipe = make_pipe();
        posix_spawn_file_actions_adddup2(&actions, pipe.write.get(), target);
        break;
      case OutputMode::Null:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
        break;
      case OutputMode::Inherit:
        break;
    }
  };
  wire_output(options.stdout_mode, 1, out_pipe);
  wire_output(options.stderr_mode, 2, err_pipe);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  // Restore default signal handling in the child: we may ignore SIGPIPE here.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto env_strings = build_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = ::posix_spawn(&child.pid, resolved->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    throw ProcessError(fmt::format("failed to run `{}`: {}", program, std::strerror(rc)));
  }
  child.in = std::move(in_pipe.write);
  child.out = std::move(out_pipe.read);
  child.err = std::move(err_pipe.read);
  return child;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int wait_pid(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

void fill_exit(ProcessResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.signal = WTERMSIG(status);
  }
}

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
  Spawned child = spawn_child(options, false);
  ProcessResult result;

  // A stop request wakes the poll loop through this pipe.
  Pipe wake = make_pipe();
  set_nonblocking(wake.write.get());
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (options.stop.stop_possible()) {
    int wfd = wake.write.get();
    on_stop.emplace(options.stop, std::function<void()>([wfd] {
                      char c = 1;
                      [[maybe_unused]] auto n = ::write(wfd, &c, 1);
                    }));
  }

  std::string_view pending_in = options.stdin_data;
  if (child.in.get() >= 0) {
    set_nonblocking(child.in.get());
    if (pending_in.empty()) child.in.reset();
  }
  if (child.out.get() >= 0) set_nonblocking(child.out.get());
  if (child.err.get() >= 0) set_nonblocking(child.err.get());

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  bool killed = false;
  auto kill_child = [&] {
    if (!killed) ::kill(child.pid, SIGKILL);
    killed = true;
  };

  // A callback that throws ends the child, which is still reaped before the
  // exception goes on to the caller.
  std::exception_ptr callback_failure;
  std::string buf(64 * 1024, '\0');
  auto drain = [&](Fd& fd, std::string& sink, const std::function<void(std::string_view)>& cb) {
    while (true) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        if (cb && !callback_failure) {
          try {
            cb(chunk);
          } catch (...) {
            callback_failure = std::current_exception();
            kill_child();
          }
        }
        if (!(cb && options.stream_only)) sink.append(chunk);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      fd.reset();  // end of file or error
      return;
    }
  };

  while (child.out.get() >= 0 || child.err.get() >= 0 || child.in.get() >= 0) {
    std::vector<pollfd> fds;
    fds.push_back({wake.read.get(), POLLIN, 0});
    if (child.out.get() >= 0) fds.push_back({child.out.get(), POLLIN, 0});
    if (child.err.get() >= 0) fds.push_back({child.err.get(), POLLIN, 0});
    if (child.in.get() >= 0) fds.push_back({child.in.get(), POLLOUT, 0});
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
    }
    int rc = ::poll(fds.data(), fds.size(), wait_ms);
    if (rc < 0 && errno != EINTR) break;
    if (deadline && Clock::now() >= *deadline) {
      result.timed_out = true;
      kill_child();
      break;
    }
    if (options.stop.stop_requested()) {
      result.stopped = true;
      kill_child();
      break;
    }
    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == child.out.get()) {
        drain(child.out, result.out, options.on_stdout);
      } else if (p.fd == child.err.get()) {
        drain(child.err, result.err, options.on_stderr);
      } else if (p.fd == child.in.get()) {
        ssize_t n = ::write(child.in.get(), pending_in.data(), pending_in.size());
        if (n > 0) pending_in.remove_prefix(static_cast<std::size_t>(n));
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending_in.empty()) child.in.reset();
      }
    }
  }
  child.in.reset();
  child.out.reset();
  child.err.reset();
  fill_exit(result, wait_pid(child.pid));
  if (callback_failure) std::rethrow_exception(callback_failure);
  return result;
}

Child Child::spawn(const ProcessOptions& options) {
  Spawned s = spawn_child(options, true);
  Child c;
  c.pid_ = s.pid;
  return c;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) terminate(std::chrono::milliseconds(0));
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) terminate(std::chrono::milliseconds(0));
}

bool Child::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    return false;
  }
  return r == 0;
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  if (!status_) status_ = wait_pid(pid_);
  ProcessResult r;
  fill_exit(r, *status_);
  return r.exit_code;
}

int Child::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (running()) {
    ::kill(pid_, grace.count() > 0 ? SIGTERM : SIGKILL);
    auto until = std::chrono::steady_clock::now() + grace;
    while (running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (running()) ::kill(pid_, SIGKILL);
  }
  return wait();
}

std::optional<std::string> find_in_path(std::string_view program) {
  const char* p = std::getenv("PATH");
  return lookup_path(program, p ? p : "/usr/local/bin:/usr/bin:/bin");
}

}  // namespace vorn::platform
