// How vorn ends when something ends it: any signal whose default is to end a
// process (SIGINT, SIGTERM, SIGHUP of a closing terminal, SIGQUIT, SIGUSR1,
// SIGPROF, a real-time signal, ...), sent to vorn alone, a fault of its own
// (SIGSEGV, SIGABRT, ...) or a closed standard output. Whichever it is, the
// children it started (with their process groups) are killed, its live
// temporary files removed, the final records of its work written and a
// terminal it had switched to raw or silent mode given back its settings
// before it dies of that same signal, so the caller sees the status such a
// signal gives (130, 143, 129 or 141 in a shell; a fault keeps its core file)
// and nothing is left behind. A signal that was ignored when vorn started
// (nohup, a background job of a shell without job control), or that something
// else in the process handled already (a profiler, a sanitizer), stays so.
// Where no handler can run (SIGKILL), the system ends the children: each is
// told to die with vorn (platform/process.hpp).
//
// Once the process is exiting no further child starts, and a child whose start
// was under way when the signal came is waited for and killed with the rest.
//
// A stop (the terminal's suspend key, SIGTSTP) gives a terminal in raw or
// silent mode its settings back before the process stops, and sets vorn's
// again once it continues in the foreground, however it was stopped (also by
// SIGSTOP, which no handler sees, or continued first in the background). A
// terminal's settings put back on the way out are put back from the
// background too: a background job that is ended is not stopped by it.
//
// The policy for SIGPIPE is decided once, at start-up, for the whole process:
// a write to a pipe or socket whose reader went away fails with EPIPE where it
// happened (a child that stopped reading its input, a server that hung up),
// except when that pipe is standard output. A closed standard output ends vorn
// quietly, as SIGPIPE would end any filter in a pipeline, whether or not a
// child was started before; the assistant server, whose standard output is
// its protocol stream, opts out of that and goes on to its end of input.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::platform {

// Installs the handlers of the exit signals, SIGPIPE and the stops. Called
// once by start-up on the main thread, before anything is started.
void install_signal_policy();

// The signals that end vorn through the signal path (not SIGPIPE, whose end
// depends on the pipe).
sigset_t exit_signals();

// A descriptor (non-blocking, close-on-exec) that becomes readable each time
// the process continues after a stop and has set a terminal's changed
// settings again: whoever draws on that terminal drains it and draws again.
// Made on the first call; -1 when it cannot be.
int continued_notice();

// A descriptor (non-blocking, close-on-exec) that becomes readable each time
// the terminal's window changes size (SIGWINCH), for a program that tells
// another (a headset's shell) the size: drain it and look again. The signal
// is handled from the first call on; -1 when the descriptor cannot be made.
int window_changed_notice();

// True when standard output is a pipe or socket that nobody reads any more.
bool stdout_closed();

// For a program whose standard output carries a protocol stream: a closed
// standard output fails that stream's writes with EPIPE, like any other pipe,
// instead of ending the process. Call at start-up, before any thread starts.
void keep_running_when_stdout_closes();

// Kills every child still running that this process started (each with its
// process group), as the signal path does, for a server whose session ends
// while calls may still hold children; from then on no child starts (a start
// fails with SpawnError), so a call left running cannot put a new one in the
// place of one that was killed. The children are reaped by whoever holds
// them, or by the system once this process has ended. Detached programs
// (spawn_detached) are not children in this sense and may still start.
void kill_started_children();

// Whether the process is exiting: a signal is ending it, or
// kill_started_children() was called.
bool process_exiting();

// For a server whose session ended with calls still running: the process ends
// without running static destructors, whose objects those calls may still
// use. It still ends with the status it ends with.
void end_without_destructors();

// The last step of a program's main: when end_without_destructors() was
// called, ends the process at once with `status` (standard streams flushed);
// otherwise gives `status` back for main to return.
int exit_status(int status);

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
  // `name` in the folder open at `folder`, which stays open while this lives.
  LiveTemporary(int folder, const std::string& name);
};

// A working folder that the signal path removes with all it holds.
class LiveWorkingFolder : public LiveEntry {
 public:
  LiveWorkingFolder() = default;
  // `name` in the folder open at `folder`, which stays open while this lives.
  // With `kept_open` (the folder's own descriptor, open for reading as long as
  // this lives), what it holds is removed through that (remove_open_folder);
  // without, by the name, which only where no other user may change `folder`
  // is sure to lead to what was made there.
  LiveWorkingFolder(int folder, const std::string& name, int kept_open = -1);
};

// The lock file of a lock this process holds, which the signal path removes
// while the lock is still held, so that a run ended by a signal leaves no lock
// file behind. The holder lets go of the lock on a thread of its own, maybe
// while the signal path is at work on another: whichever of the two comes
// first removes the file, and the holder lets go of the lock only once the
// removal is over, never before. A lock file is only ever removed by a holder
// of its lock: removed by name after the lock went, it could be one that
// another run has made and locked by then.
class LiveLockFile : public LiveEntry {
 public:
  LiveLockFile() = default;
  // `name` in the folder open at `folder`, which stays open while this lives.
  LiveLockFile(int folder, const std::string& name);
  // Called by the holder before it lets go of the lock: true when the
  // removal is the holder's to make, false when the signal path has made it
  // (this waits until it is over; the process is exiting then). The entry is
  // given back either way.
  bool take_back_removal();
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

  // Where a record that replaces nothing goes: the first free of `count`
  // names "<stem><n><suffix>" in the folder of its path, n counted from
  // `first` round to it again. Every run that writes one takes a name of
  // its own, and no more than `count` of them wait.
  struct FreeNames {
    std::string_view stem;    // at most 31 bytes
    std::string_view suffix;  // at most 15 bytes
    unsigned count = 0;
    unsigned first = 0;
  };

  LiveFinalRecord() = default;
  explicit LiveFinalRecord(const std::filesystem::path& path);
  // A record that never replaces a file: written whole to an unnamed file
  // in the folder of `path` (or, where the folder's file system has none,
  // to "<path>.vorn_tmp.final"), then linked to the first of `names` that
  // is free; dropped when none is.
  LiveFinalRecord(const std::filesystem::path& path, const FreeNames& names);
  // The text to write, in place of the one before; empty (or longer than
  // kMaxBytes) for none. Calls on one record must not overlap.
  void set(std::string_view text);

 private:
  std::string path_;
};

// A terminal's settings from before vorn changed them, which the signal path
// puts back. Made before the change, released once the settings are back.
// Given the changed settings too, a stop puts the saved ones back until the
// process continues, then the changed ones again.
class LiveTerminalSettings : public LiveEntry {
 public:
  LiveTerminalSettings() = default;
  LiveTerminalSettings(int fd, const termios& saved);
  LiveTerminalSettings(int fd, const termios& saved, const termios& changed);
  // Called before the saved settings are put back for good: a continue no
  // longer sets the changed ones.
  void leave();
};

// Held by the thread that starts a child, from just before the start until
// the child is a LiveChild: the exit signals wait for this thread meanwhile,
// and the signal path, running on another thread, waits for the start to be
// over before it kills the children, so the new one is among them. Not
// allowed once the process is exiting: then no child may start.
class ChildStart {
 public:
  ChildStart();
  ~ChildStart();
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;
  bool allowed() const { return allowed_; }

 private:
  sigset_t saved_mask_;
  bool allowed_ = false;
};

// Held by a thread from just before it makes a file or folder that the
// signal path removes until that is a Live entry: the exit signals wait for
// this thread meanwhile, and the signal path waits for the making to be over
// before it removes what is live, so that the new entry is among them. Once
// the signal path has begun, the thread waits for the end instead.
class LiveEntryStart {
 public:
  LiveEntryStart();
  ~LiveEntryStart();
  LiveEntryStart(const LiveEntryStart&) = delete;
  LiveEntryStart& operator=(const LiveEntryStart&) = delete;

 private:
  sigset_t saved_mask_;
};

}  // namespace vorn::platform
