// How vorn ends when something outside ends it: SIGINT or SIGTERM sent to vorn
// alone, or a closed standard output. Either way the children it started (with
// their process groups) are killed and its live temporary files removed before
// it dies of that same signal, so the caller sees the status such a signal
// gives (130, 143 or 141 in a shell) and nothing is left behind.
//
// The policy for SIGPIPE is decided once, at start-up, for the whole process:
// a write to a pipe or socket whose reader went away fails with EPIPE where it
// happened (a child that stopped reading its input, a server that hung up),
// except when that pipe is standard output. A closed standard output ends vorn
// quietly, as SIGPIPE would end any filter in a pipeline, whether or not a
// child was started before.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace vorn::platform {

// Installs the handlers of SIGINT, SIGTERM and SIGPIPE. Called once by
// start-up, before anything is started.
void install_signal_policy();

// True when standard output is a pipe or socket that nobody reads any more.
bool stdout_closed();

// A child that the signal path kills: its process group when it leads one,
// else the process. Released before the child is reaped, so a pid that the
// system hands out again is never hit.
class LiveChild {
 public:
  LiveChild() = default;
  LiveChild(pid_t pid, bool own_group);
  LiveChild(LiveChild&& other) noexcept;
  LiveChild& operator=(LiveChild&& other) noexcept;
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;
  ~LiveChild() { release(); }
  void release();

 private:
  int slot_ = -1;
};

// A temporary file that the signal path removes.
class LiveTemporary {
 public:
  LiveTemporary() = default;
  explicit LiveTemporary(const std::filesystem::path& path);
  LiveTemporary(LiveTemporary&& other) noexcept;
  LiveTemporary& operator=(LiveTemporary&& other) noexcept;
  LiveTemporary(const LiveTemporary&) = delete;
  LiveTemporary& operator=(const LiveTemporary&) = delete;
  ~LiveTemporary() { release(); }
  void release();

 private:
  int slot_ = -1;
};

}  // namespace vorn::platform
