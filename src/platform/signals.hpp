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
// child was started before; the assistant server, whose standard output is
// its protocol stream, opts out of that and goes on to its end of input.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace vorn::platform {

// Installs the handlers of SIGINT, SIGTERM and SIGPIPE. Called once by
// start-up, before anything is started.
void install_signal_policy();

// True when standard output is a pipe or socket that nobody reads any more.
bool stdout_closed();

// For a program whose standard output carries a protocol stream: a closed
// standard output fails that stream's writes with EPIPE, like any other pipe,
// instead of ending the process. Call at start-up, before any thread starts.
void keep_running_when_stdout_closes();

// Kills every child still running that this process started (each with its
// process group), as the signal path does, for a server whose session ends
// while calls may still hold children. The children are reaped by whoever
// holds them, or by the system once this process has ended.
void end_started_children();

// A place in one of the tables that the signal path reads, given back when
// the object goes (or on release).
class LiveEntry {
 public:
  LiveEntry(LiveEntry&& other) noexcept;
  LiveEntry& operator=(LiveEntry&& other) noexcept;
  LiveEntry(const LiveEntry&) = delete;
  LiveEntry& operator=(const LiveEntry&) = delete;
  ~LiveEntry() { release(); }
  void release();

 protected:
  using Free = void (*)(int slot);
  LiveEntry() = default;
  LiveEntry(int slot, Free free) : slot_(slot), free_(free) {}
  int slot() const { return slot_; }

 private:
  int slot_ = -1;
  Free free_ = nullptr;
};

// A child that the signal path kills: its process group when it leads one,
// else the process. Released before the child is reaped, so a pid that the
// system hands out again is never hit.
class LiveChild : public LiveEntry {
 public:
  LiveChild() = default;
  LiveChild(pid_t pid, bool own_group);
};

// A temporary file that the signal path removes.
class LiveTemporary : public LiveEntry {
 public:
  LiveTemporary() = default;
  explicit LiveTemporary(const std::filesystem::path& path);
};

// A small file that the signal path writes as vorn dies: the record of work
// that other programs follow (a tool install's progress), so that it says the
// work ended instead of showing the step it was at. The handler writes the
// text last given to "<path>.vorn_tmp.final" (mode 0600, never through a
// link) and renames that over the file. Nothing is written while the text
// is empty, nor once the object is gone.
class LiveFinalRecord : public LiveEntry {
 public:
  static constexpr std::size_t kMaxBytes = 4096;

  LiveFinalRecord() = default;
  explicit LiveFinalRecord(const std::filesystem::path& path);
  // The text to write, in place of the one before; empty (or longer than
  // kMaxBytes) for none. Calls on one record must not overlap.
  void set(std::string_view text);
};

}  // namespace vorn::platform
