// Three ways a program is started here, one for each kind of child; a new
// caller takes the first that fits:
// - Spawner::launch, behind run_process, Child::spawn and spawn_piped: a child
//   vorn waits for or ends (adb, a server, a helper). A clone that shares
//   vorn's memory until its exec, made on the thread that lives as long as
//   the process, and known to the signal path, which ends it with vorn.
// - spawn_detached: a program that outlives vorn and is never asked how it
//   ended (the telemetry uploader). A clone of a clone: no copy of vorn's
//   memory, and nothing of vorn's waits for it once it runs.
// - start_detached, behind spawn_detached_and_wait: a program that outlives
//   vorn, whose end is wanted for a moment (a desktop's opener of links). Its
//   intermediate waits for the program beside vorn, which code on vorn's own
//   memory may not do, so both are forked.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "util/debug_text.hpp"

extern char** environ;

namespace vorn::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Without a descriptor that reports the child's end, the wait looks this often.
constexpr int kExitPollMs = 20;
// Read per pipe before the time limit and the child are looked at again.
constexpr std::size_t kReadBudget = 1 << 20;

struct Pipe {
  FileHandle read, write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw ProcessError(fmt::format("failed to create a pipe: {}", std::strerror(errno)));
  }
  return Pipe{FileHandle(fds[0]), FileHandle(fds[1])};
}

struct IoCounts {
  std::uint64_t read = 0;
  std::uint64_t written = 0;
};

// What a process has read and written in all (files, pipes, sockets), or
// none when its counters cannot be read.
std::optional<IoCounts> io_counts(pid_t pid) {
  int fd = ::open(fmt::format("/proc/{}/io", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FileHandle file(fd);
  char text[512];
  ssize_t n;
  do {
    n = ::read(file.get(), text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string_view view(text, static_cast<std::size_t>(n));
  text[n] = '\0';
  IoCounts counts;
  for (auto [key, count] : {std::pair{std::string_view("rchar: "), &counts.read},
                            std::pair{std::string_view("wchar: "), &counts.written}}) {
    auto at = view.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    *count = std::strtoull(text + at + key.size(), nullptr, 10);
  }
  return counts;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}


// A descriptor that becomes readable when the child ends (close-on-exec from
// the start); -1 where the kernel has none.
int open_exit_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#else
  (void)pid;
#endif
  return -1;
}

std::size_t bytes_waiting(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

// The child's environment: this process's variables in their order, each
// name once (its first value), with the options' changes: a name's last
// change decides, a value standing where the variable stood (or, for a new
// name, where its first value came), none removing it. Unchanged variables
// are this process's own strings, not copies.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const ProcessOptions& options) {
    made_.reserve(options.env.size());
    std::vector<std::string_view> seen;
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view name = entry.substr(0, eq);
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      if (const auto* change = last_change(options, name)) {
        if (*change) add(name, **change);
      } else {
        pointers_.push_back(*e);
      }
    }
    for (const auto& [name, value] : options.env) {
      if (!value || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      if (const auto& last = *last_change(options, name)) add(name, *last);
    }
    pointers_.push_back(nullptr);
  }

  char** pointers() { return pointers_.data(); }

 private:
  static const std::optional<std::string>* last_change(const ProcessOptions& options,
                                                       std::string_view name) {
    const std::optional<std::string>* found = nullptr;
    for (const auto& [changed, value] : options.env) {
      if (changed == name) found = &value;
    }
    return found;
  }

  // Room for every change was reserved, so the strings never move.
  void add(std::string_view name, const std::string& value) {
    made_.push_back(fmt::format("{}={}", name, value));
    pointers_.push_back(made_.back().data());
  }

  std::vector<std::string> made_;
  std::vector<char*> pointers_;
};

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

// The system reads the program, its arguments, its variables and its folder
// up to their first NUL: a text holding one would reach the child as another
// text than the one asked for (a setting "/bin/sh\0x" runs /bin/sh). Such a
// run is refused whole, never started cut.
std::optional<std::string> nul_problem(const ProcessOptions& options) {
  auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  const std::string& program = options.argv.front();
  if (holds_nul(program)) {
    return fmt::format("cannot run {}: the program's path holds a NUL character",
                       util::debug_quote(program));
  }
  for (std::size_t i = 1; i < options.argv.size(); ++i) {
    if (holds_nul(options.argv[i])) {
      return fmt::format("cannot run `{}`: its argument {} holds a NUL character", program, i);
    }
  }
  for (const auto& [name, value] : options.env) {
    if (holds_nul(name) || (value && holds_nul(*value))) {
      return fmt::format("cannot run `{}`: the variable {} holds a NUL character", program,
                         util::debug_quote(name));
    }
  }
  if (options.cwd && holds_nul(*options.cwd)) {
    return fmt::format("cannot run `{}`: its working folder holds a NUL character", program);
  }
  return std::nullopt;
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

ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  int err = errno;
  if (n < 0 && err == EPIPE && !already_pending) {
    const timespec no_wait{};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = err;
  return n;
}

namespace {

// What a child does between its start and its program. It runs on a stack of
// its own and shares this process's memory until the exec, while the thread
// that started it waits: every step is async-signal-safe and nothing is
// allocated.
struct Launch {
  enum class From { Keep, Null, Fd };
  struct Stream {
    From from = From::Keep;
    int fd = -1;
  };
  const char* path = nullptr;
  // The program open as a descriptor, run in place of `path` (-1: none).
  int program_fd = -1;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  Stream streams[3];
  const char* cwd = nullptr;
  bool own_group = false;
  pid_t parent = 0;
  // Set by the child when a step or the exec fails.
  int error = 0;
};

// System calls made without the C library's wrappers, which set errno on a
// failure: a child cloned with CLONE_VM runs on its caller's thread-local
// storage until its exec, so a wrapper's errno would be the caller's errno,
// written while the caller may be deciding on EINTR. The kernel's answer is
// returned as it is: a negative error number on a failure.
__attribute__((always_inline)) inline long raw_call(long number, long a = 0, long b = 0,
                                                    long c = 0, long d = 0) {
#if defined(__x86_64__)
  long result;
  register long r10 asm("r10") = d;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
               : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#else
#error "raw_call: no system call sequence for this architecture"
#endif
}

// The kernel's struct sigaction (the C library's differs): the same layout on
// x86-64 and AArch64.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

long raw_sigaction(int number, const KernelSigaction* act, KernelSigaction* old) {
  return raw_call(SYS_rt_sigaction, number, reinterpret_cast<long>(act),
                  reinterpret_cast<long>(old), sizeof(unsigned long));
}

// A handler of this process must never run in a child: every handled signal
// goes back to its default, and SIGPIPE, SIGINT and SIGTERM also when
// ignored, so the program starts with the defaults whatever vorn does. The C
// library's own two signals are among them: they are no other process's, and
// the exec gives them their defaults in any case.
void default_signal_handlers() {
  const KernelSigaction defaults{};  // SIG_DFL, no flags, an empty mask
  for (int number = 1; number <= 64; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;
    KernelSigaction current{};
    if (raw_sigaction(number, nullptr, &current) != 0) continue;
    const bool always = number == SIGPIPE || number == SIGINT || number == SIGTERM;
    if (current.handler == SIG_DFL || (current.handler == SIG_IGN && !always)) continue;
    (void)raw_sigaction(number, &defaults, nullptr);
  }
}

// A program started to live on alone holds nothing of the process that
// started it beyond its standard streams: every other descriptor it was
// given (a pipe a caller reads vorn's output from, a terminal) closes at its
// exec, so that a reader of vorn's output sees its end when vorn ends.
void close_others_on_exec() {
  constexpr unsigned kCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC, Linux 5.11
  if (raw_call(SYS_close_range, 3, ~0U, kCloexec) == 0) return;
  struct rlimit limit {};
  long last = 65536;
  if (raw_call(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit)) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    last = static_cast<long>(limit.rlim_cur);
  }
  for (long fd = 3; fd < last; ++fd) {
    const long flags = raw_call(SYS_fcntl, fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)raw_call(SYS_fcntl, fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

bool take_stream(const Launch::Stream& stream, int target) {
  switch (stream.from) {
    case Launch::From::Keep:
      return true;
    case Launch::From::Null: {
      const int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) return false;
      if (fd == target) return true;
      const bool moved = ::dup2(fd, target) == target;
      ::close(fd);
      return moved;
    }
    case Launch::From::Fd:
      // Onto itself dup2 would keep close-on-exec.
      if (stream.fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
      return ::dup2(stream.fd, target) == target;
  }
  return false;
}

__attribute__((no_sanitize_address)) int launch_child(void* argument) {
  Launch& launch = *static_cast<Launch*>(argument);
  default_signal_handlers();
  // The child dies with vorn however vorn ends, SIGKILL and crashes too: the
  // system kills it when the thread that started it ends, and that thread
  // lives as long as the process. A parent already gone ends it here.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != launch.parent) ::_exit(127);
  const bool ready = (!launch.own_group || ::setpgid(0, 0) == 0) &&
                     take_stream(launch.streams[0], 0) && take_stream(launch.streams[1], 1) &&
                     take_stream(launch.streams[2], 2) &&
                     (launch.cwd == nullptr || ::chdir(launch.cwd) == 0);
  if (ready) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (launch.program_fd >= 0) {
      // Open in this child only: the interpreter of a script reads it by
      // the descriptor's number.
      if (::fcntl(launch.program_fd, F_SETFD, 0) == 0) {
        ::execveat(launch.program_fd, "", launch.argv, launch.envp, AT_EMPTY_PATH);
      }
    } else {
      ::execve(launch.path, launch.argv, launch.envp);
    }
  }
  launch.error = errno;
  ::_exit(127);
}

}  // namespace

namespace detail {

struct Started {
  Child child;
  FileHandle in, out, err;
};

struct Spawner {
  struct Request {
    Launch* launch = nullptr;
    Child child;
    int error = 0;
    bool refused = false;  // the process is exiting
    bool done = false;
  };
  static Started start(const ProcessOptions& options, bool background);
  // On a thread that lives as long as the process: the child and its place
  // in the signal path's table, as one step.
  static void launch(Request& request);
};

namespace {

// The thread that starts the children other threads ask for. The system
// kills a child told to die with its parent when the thread that started it
// ends; this one lives as long as the process, as the main thread does,
// while the threads that ask (a call of the assistant server, a pool's
// worker) may end long before their children should. It blocks every
// signal: the handlers run on other threads.
class StartingThread {
 public:
  static StartingThread& of_this_process() {
    static std::mutex making;
    static StartingThread* current = nullptr;
    const pid_t self = ::getpid();
    std::lock_guard lock(making);
    // A copy of the process made by fork has no such thread yet.
    if (current == nullptr || current->owner_ != self) {
      // Never freed: the thread waits on it until the process ends.
      auto fresh = std::unique_ptr<StartingThread>(new StartingThread(self));
      fresh->begin();
      current = fresh.release();
    }
    return *current;
  }

  void run(Spawner::Request& request) {
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    work_.notify_one();
    done_.wait(lock, [&] { return request.done; });
  }

 private:
  explicit StartingThread(pid_t owner) : owner_(owner) {}

  void begin() {
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error& e) {
      ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
      throw ProcessError(fmt::format("failed to start the thread that starts children: {}", e.what()));
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  [[noreturn]] void serve() {
    while (true) {
      Spawner::Request* request = nullptr;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return !queue_.empty(); });
        request = queue_.front();
        queue_.pop_front();
      }
      Spawner::launch(*request);
      {
        std::lock_guard lock(mutex_);
        request->done = true;
      }
      done_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<Spawner::Request*> queue_;
};

}  // namespace

void Spawner::launch(Request& request) {
  // The child's stack until its exec, while this thread waits for it.
  alignas(64) char stack[32 * 1024];
  ChildStart window;
  if (!window.allowed()) {
    request.refused = true;
    return;
  }
  // No handler may run in the child before it has set them all back to
  // their defaults: it shares this process's memory.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid =
      ::clone(launch_child, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, request.launch);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    request.error = clone_error;
    return;
  }
  if (request.launch->error != 0) {
    // It has ended already: the exec or a step before it failed.
    request.error = request.launch->error;
    wait_pid(pid);
    return;
  }
  request.child = Child(pid, request.launch->own_group);
}

Started Spawner::start(const ProcessOptions& options, bool background) {
  if (options.argv.empty()) throw ProcessError("no program to run");
  if (auto problem = nul_problem(options)) throw ProcessError(*problem);
  const std::string& program = options.argv.front();
  // A path is started as given, so that a failure is the system's own reason
  // (a folder or a file without the execute bit: "Permission denied"); only
  // a bare name is looked up, and a program held open is no name at all.
  auto resolved = program.find('/') != std::string::npos || options.program_fd >= 0
                      ? std::optional<std::string>(program)
                      : lookup_path(program, effective_path_var(options));
  if (!resolved) {
    throw ProcessError(fmt::format("failed to run `{}`: {}", program, std::strerror(ENOENT)));
  }

  Launch launch;
  Pipe in_pipe, out_pipe, err_pipe;
  switch (options.stdin_mode) {
    case StdinMode::Null:
      launch.streams[0].from = Launch::From::Null;
      break;
    case StdinMode::Data:
      in_pipe = make_pipe();
      launch.streams[0] = {Launch::From::Fd, in_pipe.read.get()};
      break;
    case StdinMode::Inherit:
      break;
  }
  auto wire_output = [&](OutputMode mode, int target, Pipe& pipe) {
    if (background && mode == OutputMode::Capture) mode = OutputMode::Null;
    switch (mode) {
      case OutputMode::Capture:
        pipe = make_pipe();
        launch.streams[target] = {Launch::From::Fd, pipe.write.get()};
        break;
      case OutputMode::Null:
        launch.streams[target].from = Launch::From::Null;
        break;
      case OutputMode::Inherit:
        break;
    }
  };
  wire_output(options.stdout_mode, 1, out_pipe);
  wire_output(options.stderr_mode, 2, err_pipe);
  if (options.cwd) launch.cwd = options.cwd->c_str();

  // A child reading the terminal stays in vorn's process group (a background
  // group could not read it); any other child (one that reads vorn's input
  // from a pipe or a file too) leads a group of its own, so that ending it
  // also ends whatever it started.
  launch.own_group = options.stdin_mode != StdinMode::Inherit || ::isatty(STDIN_FILENO) != 1;

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ChildEnvironment environment(options);
  launch.path = resolved->c_str();
  launch.program_fd = options.program_fd;
  launch.argv = argv.data();
  launch.envp = environment.pointers();
  launch.parent = ::getpid();

  // The child is started and made known to the signal path as one step: a
  // signal that ends vorn meanwhile waits for it, and once vorn is exiting
  // nothing starts.
  Request request;
  request.launch = &launch;
  if (::gettid() == ::getpid()) {
    // The main thread lives as long as the process.
    Spawner::launch(request);
  } else {
    StartingThread::of_this_process().run(request);
  }
  if (request.refused) {
    throw SpawnError(fmt::format("failed to run `{}`: the program is ending", program), ECANCELED);
  }
  if (request.error != 0) {
    throw SpawnError(fmt::format("failed to run `{}`: {}", program, std::strerror(request.error)),
                     request.error);
  }
  Started started;
  started.child = std::move(request.child);
  started.in = std::move(in_pipe.write);
  started.out = std::move(out_pipe.read);
  started.err = std::move(err_pipe.read);
  return started;
}

}  // namespace detail

ProcessResult run_process(const ProcessOptions& options) {
  // A stop request wakes the wait through this pipe; it is made before the
  // child, and the child is owned from its start, so no failure leaves it
  // running unreaped.
  Pipe wake = make_pipe();
  set_nonblocking(wake.write.get());
  set_nonblocking(wake.read.get());
  detail::Started started = detail::Spawner::start(options, false);
  Child& child = started.child;
  FileHandle exit_fd(open_exit_descriptor(child.pid()));
  ProcessResult result;

  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (options.stop.stop_possible()) {
    int wfd = wake.write.get();
    on_stop.emplace(options.stop, std::function<void()>([wfd] {
                      char c = 1;
                      [[maybe_unused]] auto n = ::write(wfd, &c, 1);
                    }));
  }

  std::string_view pending_in = options.stdin_data;
  if (started.in.get() >= 0) {
    set_nonblocking(started.in.get());
    if (pending_in.empty()) started.in.close();
  }
  if (started.out.get() >= 0) set_nonblocking(started.out.get());
  if (started.err.get() >= 0) set_nonblocking(started.err.get());

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  // The silence watch: the last time the child was seen to move, and when to
  // look at its counters next. A progress shown is looked at more often.
  auto last_moved = Clock::now();
  std::chrono::milliseconds look_every{1000};
  if (options.silence_limit) {
    look_every = std::clamp(*options.silence_limit / 10, std::chrono::milliseconds(1), look_every);
  }
  const auto silence_told_every = look_every;
  const bool looks = options.silence_limit || options.on_written;
  if (options.on_written) look_every = std::min(look_every, std::chrono::milliseconds(200));
  auto next_look = last_moved + look_every;
  auto next_silence_told = last_moved + silence_told_every;
  std::optional<std::uint64_t> last_count;
  std::optional<std::uint64_t> last_written;

  // A callback that throws, or output past the capture limit, ends the child,
  // which is still reaped before the failure goes on to the caller.
  std::exception_ptr callback_failure;
  // Left unfilled: the pages a child's few lines never reach are never
  // touched.
  constexpr std::size_t kReadSize = 64 * 1024;
  const auto buf = std::make_unique_for_overwrite<char[]>(kReadSize);
  auto read_some = [&](FileHandle& fd, std::string& sink,
                       const std::function<void(std::string_view)>& cb, std::size_t budget) {
    while (budget > 0 && fd.get() >= 0 && !callback_failure) {
      ssize_t n = ::read(fd.get(), buf.get(), std::min(kReadSize, budget));
      if (n > 0) {
        std::string_view chunk(buf.get(), static_cast<std::size_t>(n));
        last_moved = Clock::now();
        budget -= chunk.size();
        if (cb) {
          try {
            cb(chunk);
          } catch (...) {
            callback_failure = std::current_exception();
            child.kill_all(SIGKILL);
          }
        }
        if (cb && options.stream_only && &sink == &result.out) continue;
        (&sink == &result.out ? result.out_written : result.err_written) += chunk.size();
        if (options.keep_limit) {
          // Made once at its full size (pages are used only as written), so
          // that growing never holds two copies.
          if (sink.capacity() < *options.keep_limit) sink.reserve(*options.keep_limit);
          const std::size_t room = *options.keep_limit - std::min(sink.size(), *options.keep_limit);
          sink.append(chunk.substr(0, room));
          continue;
        }
        if (chunk.size() > options.capture_limit - std::min(sink.size(), options.capture_limit)) {
          if (!callback_failure) {
            callback_failure = std::make_exception_ptr(CaptureLimitError(
                fmt::format("`{}` wrote more than {} bytes of output", options.argv.front(),
                            options.capture_limit)));
            child.kill_all(SIGKILL);
          }
          continue;
        }
        sink.append(chunk);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.close();  // end of file or error
    }
  };

  while (!callback_failure) {
    if (child.exited()) {
      // What the child wrote before it ended is in the pipes now. A
      // grandchild that still holds them open is not waited for.
      if (started.out.get() >= 0) {
        read_some(started.out, result.out, options.on_stdout, bytes_waiting(started.out.get()));
      }
      if (started.err.get() >= 0) {
        read_some(started.err, result.err, options.on_stderr, bytes_waiting(started.err.get()));
      }
      break;
    }
    if (deadline && Clock::now() >= *deadline) {
      result.timed_out = true;
      child.kill_all(SIGKILL);
      break;
    }
    if (options.stop.stop_requested()) {
      result.stopped = true;
      child.kill_all(SIGKILL);
      break;
    }
    if (looks && Clock::now() >= next_look) {
      auto now = Clock::now();
      const auto counts = io_counts(child.pid());
      std::optional<std::uint64_t> count;
      if (counts) count = counts->read + counts->written;
      if (!count || count != last_count) last_moved = now;
      last_count = count;
      next_look = now + look_every;
      try {
        if (options.on_written && counts && counts->written != last_written) {
          last_written = counts->written;
          options.on_written(counts->written);
        }
        if (options.silence_limit) {
          auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_moved);
          if (silent >= *options.silence_limit) {
            result.silent = true;
            child.kill_all(SIGKILL);
            break;
          }
          if (options.on_silence && silent >= silence_told_every && now >= next_silence_told) {
            next_silence_told = now + silence_told_every;
            options.on_silence(silent);
          }
        }
      } catch (...) {
        callback_failure = std::current_exception();
        child.kill_all(SIGKILL);
        break;
      }
    }
    std::vector<pollfd> fds;
    fds.push_back({wake.read.get(), POLLIN, 0});
    if (exit_fd.get() >= 0) fds.push_back({exit_fd.get(), POLLIN, 0});
    if (started.out.get() >= 0) fds.push_back({started.out.get(), POLLIN, 0});
    if (started.err.get() >= 0) fds.push_back({started.err.get(), POLLIN, 0});
    if (started.in.get() >= 0) fds.push_back({started.in.get(), POLLOUT, 0});
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    if (looks) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next_look - Clock::now());
      int until_look = static_cast<int>(std::max<long long>(left.count(), 0));
      if (wait_ms < 0 || wait_ms > until_look) wait_ms = until_look;
    }
    if (exit_fd.get() < 0 && (wait_ms < 0 || wait_ms > kExitPollMs)) wait_ms = kExitPollMs;
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
      throw ProcessError(fmt::format("failed to wait for `{}`: {}", options.argv.front(),
                                     std::strerror(errno)));
    }
    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == started.out.get()) {
        read_some(started.out, result.out, options.on_stdout, kReadBudget);
      } else if (p.fd == started.err.get()) {
        read_some(started.err, result.err, options.on_stderr, kReadBudget);
      } else if (p.fd == started.in.get()) {
        ssize_t n = write_without_sigpipe(started.in.get(), pending_in);
        if (n > 0) pending_in.remove_prefix(static_cast<std::size_t>(n));
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending_in.empty()) {
          started.in.close();
        }
      }
    }
  }
  started.in.close();
  started.out.close();
  started.err.close();
  fill_exit(result, child.reap());
  if (callback_failure) std::rethrow_exception(callback_failure);
  return result;
}

Child Child::spawn(const ProcessOptions& options) {
  return std::move(detail::Spawner::start(options, true).child);
}

PipedChild spawn_piped(const ProcessOptions& options) {
  ProcessOptions piped = options;
  piped.stdin_mode = StdinMode::Data;
  piped.stdout_mode = OutputMode::Capture;
  if (piped.stderr_mode == OutputMode::Capture) piped.stderr_mode = OutputMode::Null;
  detail::Started started = detail::Spawner::start(piped, false);
  set_nonblocking(started.in.get());
  set_nonblocking(started.out.get());
  return PipedChild{std::move(started.child), std::move(started.in), std::move(started.out)};
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      status_(std::exchange(other.status_, std::nullopt)),
      live_(std::move(other.live_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) terminate(std::chrono::milliseconds(0));
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    status_ = std::exchange(other.status_, std::nullopt);
    live_ = std::move(other.live_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) terminate(std::chrono::milliseconds(0));
}

void Child::kill_all(int signal_number) {
  // Never after the reaping: the pid may belong to someone else by then.
  if (pid_ <= 0 || status_) return;
  ::kill(own_group_ ? -pid_ : pid_, signal_number);
}

bool Child::exited() {
  if (pid_ <= 0 || status_) return true;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid == pid_;
}

int Child::reap() {
  if (pid_ <= 0) return -1;
  if (!status_) {
    // Forgotten by the signal path first: once reaped, the pid is free again.
    live_.release();
    status_ = wait_pid(pid_);
  }
  return *status_;
}

bool Child::running() {
  if (pid_ <= 0 || status_) return false;
  if (!exited()) return true;
  reap();
  return false;
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  ProcessResult r;
  fill_exit(r, reap());
  return r.exit_code;
}

std::optional<int> Child::exit_signal() const {
  if (!status_) return std::nullopt;
  ProcessResult r;
  fill_exit(r, *status_);
  return r.signal;
}

int Child::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (running()) {
    kill_all(grace.count() > 0 ? SIGTERM : SIGKILL);
    auto until = Clock::now() + grace;
    while (running() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (running()) kill_all(SIGKILL);
  }
  return wait();
}

std::optional<std::string> find_in_path(std::string_view program) {
  const char* p = std::getenv("PATH");
  return lookup_path(program, p ? p : "/usr/local/bin:/usr/bin:/bin");
}

namespace {

// The status of a program the intermediate waited for, as it tells it: whether
// the program ended within the wait, and its wait status.
struct DetachedEnd {
  int ended = 0;
  int status = 0;
};

// What a detached start makes before it forks or clones (after which only
// async-signal-safe calls are allowed in this multi-threaded process): the
// checked command's environment and its words as execve takes them.
struct DetachedCommand {
  explicit DetachedCommand(const ProcessOptions& options)
      : environment(checked(options)), args(options.argv) {
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  DetachedCommand(const DetachedCommand&) = delete;
  DetachedCommand& operator=(const DetachedCommand&) = delete;

  const std::string& program() const { return args.front(); }

  ChildEnvironment environment;
  std::vector<std::string> args;
  std::vector<char*> argv;

 private:
  static const ProcessOptions& checked(const ProcessOptions& options) {
    if (options.argv.empty()) throw SpawnError("no program to start", EINVAL);
    if (auto problem = nul_problem(options)) throw SpawnError(*problem, EINVAL);
    return options;
  }
};

// spawn_detached_and_wait: a forked intermediate, which waits `wait` for the
// program before it ends, and tells how the program ended in `ended`.
pid_t start_detached(const ProcessOptions& options, std::optional<std::chrono::milliseconds> wait,
                     std::optional<int>* ended) {
  DetachedCommand command(options);
  auto& environment = command.environment;
  const auto& argv = command.argv;
  const std::string& program = command.program();
  const long long wait_ns = wait ? static_cast<long long>(wait->count()) * 1000000 : 0;

  // The grandchild reports its pid, then either an exec error number or
  // nothing (the pipe closes on a successful exec). The intermediate tells
  // how the program ended through `end`, when asked to wait.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    throw SpawnError(fmt::format("failed to start `{}`: {}", program, std::strerror(err)), err);
  }
  int end[2] = {-1, -1};
  if (wait && ::pipe2(end, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw SpawnError(fmt::format("failed to start `{}`: {}", program, std::strerror(err)), err);
  }
  auto close_end = [&] {
    for (int fd : end) {
      if (fd >= 0) ::close(fd);
    }
  };
  // vorn's handlers of the exit signals must not run in the intermediate
  // (the opener of a browser, the uploader...): they stay blocked there, and
  // the grandchild sets them back to their defaults before it clears its mask.
  // Neither is told to die with vorn: the program outlives it.
  sigset_t exit_set = exit_signals(), old_mask;
  ::pthread_sigmask(SIG_BLOCK, &exit_set, &old_mask);
  pid_t middle = ::fork();
  if (middle != 0) ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (middle < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    close_end();
    throw SpawnError(fmt::format("failed to start `{}`: {}", program, std::strerror(err)), err);
  }
  if (middle == 0) {
    ::close(report[0]);
    if (end[0] >= 0) ::close(end[0]);
    pid_t child = ::fork();
    if (child < 0) _exit(1);
    if (child > 0) {
      if (end[1] >= 0) {
        // Polled, as only async-signal-safe calls may be made here; what is
        // still running at the end of the wait goes on alone.
        DetachedEnd told;
        timespec start{}, now{};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
          int status = 0;
          pid_t got = ::waitpid(child, &status, WNOHANG);
          if (got == child) {
            told = {1, status};
            break;
          }
          if (got < 0 && errno != EINTR) break;
          ::clock_gettime(CLOCK_MONOTONIC, &now);
          if ((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec) >=
              wait_ns) {
            break;
          }
          timespec pause{0, 10000000};
          ::nanosleep(&pause, nullptr);
        }
        (void)!::write(end[1], &told, sizeof told);
      }
      _exit(0);
    }
    // The program leads a session of its own: no terminal and no signal of
    // vorn's group reaches it.
    ::setsid();
    default_signal_handlers();
    ::signal(SIGHUP, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    close_others_on_exec();
    // It outlives whoever started it: a folder it stood in could not be
    // unmounted while it runs.
    (void)!::chdir("/");
    pid_t self = ::getpid();
    (void)!::write(report[1], &self, sizeof self);
    ::execve(argv[0], argv.data(), environment.pointers());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    _exit(127);
  }
  ::close(report[1]);
  if (end[1] >= 0) {
    ::close(end[1]);
    end[1] = -1;
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  auto read_all = [](int fd, void* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(fd, static_cast<char*>(into) + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got == size;
  };
  pid_t pid = -1;
  int err = 0;
  const bool started = read_all(report[0], &pid, sizeof pid);
  const bool failed = started && read_all(report[0], &err, sizeof err);
  ::close(report[0]);
  DetachedEnd told;
  if (end[0] >= 0 && !read_all(end[0], &told, sizeof told)) told = {};
  close_end();
  if (!started) {
    throw SpawnError(fmt::format("failed to start `{}`: could not fork", program), EAGAIN);
  }
  if (failed) {
    throw SpawnError(fmt::format("failed to start `{}`: {}", program, std::strerror(err)), err);
  }
  if (ended && told.ended) {
    *ended = WIFEXITED(told.status) ? WEXITSTATUS(told.status) : -1;
  }
  return pid;
}

}  // namespace

namespace {

// What the two steps of a detached start share with the caller, whose memory
// both use until the program runs: every step is async-signal-safe and
// nothing is allocated.
struct DetachedLaunch {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int report = -1;  // written with the exec's error; closes at the exec
  char* program_stack = nullptr;
  pid_t pid = -1;  // the program's, set by the intermediate
  int error = 0;   // the intermediate's failure to start it
};

// The program's first steps, on a stack of the caller's until its exec: a
// session of its own (no terminal, no signal of vorn's group), the defaults
// of every signal, the streams on /dev/null, no other descriptor of vorn's,
// and `/` for its working folder (it outlives whoever started it: a folder it
// stood in could not be unmounted while it runs).
//
// NOTE: this child shares vorn's memory and runs on the caller thread's
// thread-local storage (errno included) until its exec, while that thread
// goes on reading `report`. It may touch only: `launch` (read; `report`
// written), the stack it was given, and the kernel through raw_call. No C
// library call (errno, locks, malloc), no C++ object, nothing else of vorn's.
__attribute__((no_sanitize_address)) int detached_program(void* argument) {
  auto& launch = *static_cast<DetachedLaunch*>(argument);
  (void)raw_call(SYS_setsid);
  default_signal_handlers();
  const KernelSigaction hangup{};  // SIGHUP's default, also where vorn ignores it
  (void)raw_sigaction(SIGHUP, &hangup, nullptr);
  const long null_fd = raw_call(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDWR);
  if (null_fd >= 0) {
    for (long target = 0; target < 3; ++target) {
      if (null_fd != target) (void)raw_call(SYS_dup3, null_fd, target, 0);
    }
    if (null_fd > 2) (void)raw_call(SYS_close, null_fd);
  }
  close_others_on_exec();
  (void)raw_call(SYS_chdir, reinterpret_cast<long>("/"));
  const unsigned long none = 0;
  (void)raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0,
                 sizeof none);
  const long failed = raw_call(SYS_execve, reinterpret_cast<long>(launch.path),
                               reinterpret_cast<long>(launch.argv),
                               reinterpret_cast<long>(launch.envp));
  const int err = static_cast<int>(-failed);
  (void)raw_call(SYS_write, launch.report, reinterpret_cast<long>(&err), sizeof err);
  (void)raw_call(SYS_exit_group, 127);
  __builtin_unreachable();
}

// The intermediate: starts the program as its own child and ends at once, so
// that the program is nobody's child of vorn's (the system reaps it) and no
// copy of vorn's memory is made for either. Its caller waits (CLONE_VFORK)
// until it has ended, so what it writes of the caller's (errno, in the C
// library's clone) is written before the caller looks.
__attribute__((no_sanitize_address)) int detached_intermediate(void* argument) {
  auto& launch = *static_cast<DetachedLaunch*>(argument);
  const pid_t pid = ::clone(detached_program, launch.program_stack, CLONE_VM | SIGCHLD, argument);
  if (pid < 0) {
    launch.error = errno;
  } else {
    launch.pid = pid;
  }
  ::_exit(0);
}

}  // namespace

pid_t spawn_detached(const ProcessOptions& options) {
  DetachedCommand command(options);
  const auto& argv = command.argv;
  const std::string& program = command.program();
  const auto failed = [&](int err) {
    return SpawnError(fmt::format("failed to start `{}`: {}", program, std::strerror(err)), err);
  };

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw failed(errno);
  // Both stacks stay in this frame until the program has run: this thread
  // waits for the report's end, which comes with the exec.
  alignas(64) char intermediate_stack[16 * 1024];
  alignas(64) char program_stack[32 * 1024];
  DetachedLaunch launch;
  launch.path = argv[0];
  launch.argv = argv.data();
  launch.envp = command.environment.pointers();
  launch.report = report[1];
  launch.program_stack = program_stack + sizeof program_stack;
  // No handler may run in either before the program has set them back to
  // their defaults: they share this process's memory.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t middle =
      ::clone(detached_intermediate, intermediate_stack + sizeof intermediate_stack,
              CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (middle < 0) {
    ::close(report[0]);
    throw failed(clone_error);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (launch.pid < 0) {
    ::close(report[0]);
    throw failed(launch.error ? launch.error : EAGAIN);
  }
  // Read to the report's end, which comes with the exec or with the end of
  // the program that could not run: until then it runs on the stack in this
  // frame, and a return from here would hand that stack to the caller while
  // the program still steps on it.
  int err = 0;
  std::size_t got = 0;
  for (;;) {
    char byte[sizeof err];
    const ssize_t n = ::read(report[0], byte, sizeof byte);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && got < sizeof err; ++i, ++got) {
      reinterpret_cast<char*>(&err)[got] = byte[i];
    }
  }
  ::close(report[0]);
  if (got == sizeof err) throw failed(err);
  return launch.pid;
}

std::optional<int> spawn_detached_and_wait(const ProcessOptions& options,
                                           std::chrono::milliseconds wait) {
  std::optional<int> ended;
  start_detached(options, wait, &ended);
  return ended;
}

}  // namespace vorn::platform
