// Child processes: started from an argument vector (never through a shell),
// standard input from /dev/null unless the caller feeds it, output captured,
// streamed or inherited, and a time limit or stop request that really ends
// the child (it is killed and reaped).
//
// A child that does not share the terminal's input leads a process group of
// its own, and ending it ends the group: what it started itself goes too.
// Every child is known to the signal path (platform/signals.hpp), which kills
// it when vorn is ended from outside; once vorn is exiting, no child starts
// (the start fails with SpawnError). Where no handler runs (SIGKILL), the
// system kills the child when vorn ends: each child is started by a thread
// that lives as long as the process (the main thread, or for the others one
// thread that starts their children). What a child starts itself is not told
// so (an adb server outlives the adb that started it).
#pragma once

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/signals.hpp"
#include "util/error.hpp"

namespace vorn::platform {

class ProcessError : public Error {
 public:
  using Error::Error;
};

// A captured output that grew past ProcessOptions::capture_limit: the child
// was killed and reaped.
class CaptureLimitError : public ProcessError {
 public:
  using ProcessError::ProcessError;
};

// The most a captured output holds unless the caller sets another limit.
inline constexpr std::size_t kDefaultCaptureLimit = 256u << 20;

enum class StdinMode { Null, Data, Inherit };
enum class OutputMode { Capture, Inherit, Null };

struct ProcessOptions {
  // argv[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> argv;
  // When set (>= 0), the program run is the file open as this descriptor
  // (an OpenedProgram's), never a name resolved again; argv[0] is then only
  // what the program is told its name is. The descriptor stays open across
  // the exec in the child alone, as a script's interpreter reads the script
  // through it (/dev/fd/N).
  int program_fd = -1;
  // Variables to set (name, value) or, with std::nullopt, to remove.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::string> cwd;
  StdinMode stdin_mode = StdinMode::Null;
  std::string stdin_data;  // written then closed, for StdinMode::Data
  OutputMode stdout_mode = OutputMode::Capture;
  OutputMode stderr_mode = OutputMode::Capture;
  // Called with each chunk as it arrives. Standard output is still captured
  // unless `on_stdout` is set and `stream_only` is true; standard error is
  // always captured.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  bool stream_only = false;
  std::optional<std::chrono::milliseconds> timeout;
  std::stop_token stop;  // a stop request kills the child like a timeout
  // Kills the child (result.silent) once it has, for this long, written no
  // output and neither read nor written anything else (its counters in
  // /proc/<pid>/io): a transfer that stalls ends, one that is only slow goes
  // on. A child whose counters cannot be read counts as busy.
  std::optional<std::chrono::milliseconds> silence_limit;
  // While the child is silent: called about once a second (a tenth of the
  // limit when that is shorter) with how long it has been silent.
  std::function<void(std::chrono::milliseconds)> on_silence;
  // While the child runs: called about every 200 ms with what it has written
  // in all (files, pipes, sockets: its counter in /proc/<pid>/io) when that
  // grew, for showing how far a transfer it makes has come.
  std::function<void(std::uint64_t)> on_written;
  // The most a captured output may hold: a child (or a headset behind it)
  // that writes more is killed and the run fails with ProcessError, rather
  // than this process growing without bound (CaptureLimitError). Streamed-only
  // output is not held and not limited.
  std::size_t capture_limit = kDefaultCaptureLimit;
  // When set, each captured output keeps at most its first `keep_limit`
  // bytes and the rest is read and counted, not held: the child runs to its
  // end however much it writes (ProcessResult's counts say how much that
  // was), and the capture limit does not apply.
  std::optional<std::size_t> keep_limit;
};

struct ProcessResult {
  int exit_code = -1;         // -1 when ended by a signal
  std::optional<int> signal;  // the signal that ended it
  bool timed_out = false;     // killed because of the time limit
  bool stopped = false;       // killed because of a stop request
  bool silent = false;        // killed because of the silence limit
  std::string out;
  std::string err;
  // Bytes the child wrote to each captured output, kept or not.
  std::size_t out_written = 0;
  std::size_t err_written = 0;

  bool success() const { return exit_code == 0; }
};

// Runs a child to its end. Throws ProcessError when it cannot be started
// (the message names the program and the system's reason). The run is over
// when the child has ended: output that a grandchild still holding the pipes
// writes later is not waited for.
ProcessResult run_process(const ProcessOptions& options);

namespace detail {
struct Spawner;
}

// A child that outlives one call, for servers and peers the caller ends later.
class Child {
 public:
  // Output of a background child is inherited or discarded, never captured.
  static Child spawn(const ProcessOptions& options);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }
  bool running();
  // Sends SIGTERM (to the child's process group when it leads one), waits up
  // to `grace`, then SIGKILL; always reaps.
  int terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // The exit code, -1 when a signal ended it.
  int wait();
  // The signal that ended the child, once it has been reaped.
  std::optional<int> exit_signal() const;

 private:
  friend struct detail::Spawner;
  friend ProcessResult run_process(const ProcessOptions& options);
  Child(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group), live_(pid, own_group) {}
  // True once the child has ended; looking does not reap it.
  bool exited();
  int reap();
  void kill_all(int signal_number);

  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<int> status_;
  LiveChild live_;
};

// A child that outlives one call and that the caller talks to through its
// standard input and output, for a helper that serves many requests. Takes
// options.argv, env and cwd; standard error goes where options.stderr_mode
// says (Capture counts as Null). Throws ProcessError like run_process.
struct PipedChild {
  Child child;
  FileHandle in;   // the child's standard input, non-blocking
  FileHandle out;  // the child's standard output, non-blocking
};
PipedChild spawn_piped(const ProcessOptions& options);

// A failed start, with the system's error number.
class SpawnError : public ProcessError {
 public:
  SpawnError(const std::string& message, int os_error) : ProcessError(message), os_error_(os_error) {}
  int os_error() const { return os_error_; }

 private:
  int os_error_;
};

// Starts a program that outlives vorn and is never waited for: a session of
// its own (so no terminal and no signal of vorn's group reaches it), all
// three standard streams on /dev/null, `/` for its working folder (so that it
// holds no folder of the caller's: a disk the user ran vorn on can be
// unmounted while it runs), and no zombie left behind (it is the child of a
// short-lived intermediate that vorn reaps at once). Uses options.argv
// (argv[0] a path; a relative path among its arguments means nothing from
// `/`) and options.env; the other options are not used. Returns the
// program's pid once it runs; throws SpawnError when it cannot be started.
pid_t spawn_detached(const ProcessOptions& options);

// As spawn_detached, then waits up to `wait` for the program to end: its exit
// code (-1 when a signal ended it), or nothing when it still runs after that
// (it goes on alone, and nothing waits for it). For a program that answers at
// once whether it did its work, such as a desktop's opener of links.
std::optional<int> spawn_detached_and_wait(const ProcessOptions& options,
                                           std::chrono::milliseconds wait);

// One write(2) that fails with EPIPE instead of raising SIGPIPE when the
// reader went away, whatever the process does with that signal: the signal is
// blocked for the write and, when the write raised it, taken back.
ssize_t write_without_sigpipe(int fd, std::string_view bytes);

// The absolute path of a program found in PATH (or the given path when it
// contains a slash and is executable).
std::optional<std::string> find_in_path(std::string_view program);

}  // namespace vorn::platform
