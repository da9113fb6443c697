// An exclusive advisory lock (flock) on a lock file of its own, for state that
// several runs change: each run takes it before reading the state and keeps
// it until its change is saved, so no run saves over another's change. The
// kernel drops the lock with the process, however the process ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/signals.hpp"

namespace vorn::platform {

// A wait for a lock that may give up: called with the pause before the next
// try, it sleeps it (or what it allows of it) and says whether to try again.
using LockPause = std::function<bool(std::chrono::milliseconds)>;

// What a lock given a LockPause throws once the pause allows no more: another
// holder keeps the lock. Its code is EWOULDBLOCK.
class LockedElsewhere : public FsError {
 public:
  using FsError::FsError;
  // The text names the lock file and its holder's account.
  std::string_view kind_on_record() const noexcept override {
    return "failed to lock file: another process holds it";
  }
};

// Whether `error`, or a cause nested in it at any depth, is LockedElsewhere.
bool is_locked_elsewhere(const std::exception& error);

class FileLock {
 public:
  // Opens `lock_file` for reading, which is all a lock needs, and locks it,
  // waiting for the holder. A missing lock file is made the user's alone
  // (0600, whatever the umask), never through a link; made by root in a
  // folder of another user's, it is given to that user (still 0600), whose
  // runs then wait on it. One of the user's found with another mode is made
  // 0600. Anything but a regular file
  // is refused without waiting, and so is a lock file neither the user's nor
  // root's where others may change its folder (platform::planted_in), naming
  // its owner ("failed to lock file `x`: it belongs to another user (…), and
  // in a folder others may write to (`S`: …) vorn waits only on lock files
  // of its own user or of root; remove it (or have its owner remove it) and
  // try again"): its owner could hold it for ever. A lock held by a process
  // of an account neither the user's nor root's (as /proc/locks and /proc
  // name it) is not waited for either: LockedElsewhere, "failed to lock file
  // `x`: it is held by a process of nobody (uid 65534) (pid 4321), not by a
  // vorn run of yours; …". The lock file goes again when the lock is
  // released, and the signal path removes it while the lock is held, so a
  // run ended by a signal leaves none; a waiter that then holds a file no
  // longer named so takes the lock again on what stands there now, so the
  // lock stays one across runs. A lock the calling thread holds already is
  // refused (EDEADLK) instead of waited for, as that wait would never end.
  // Throws FsError; another user's lock file that cannot be opened is named
  // as one that may be left over.
  explicit FileLock(const std::filesystem::path& lock_file);
  // The same, for a wait the user should hear of: when another holder keeps
  // the lock for `patience`, `waiting` is called once and the wait goes on
  // (the holder is looked up first: another account's is refused instead).
  FileLock(const std::filesystem::path& lock_file, std::chrono::milliseconds patience,
           const std::function<void()>& waiting);
  // The same for a wait that is not the caller's to make at any cost: while
  // another holder keeps the lock it is tried again after each pause `pause`
  // allows, and once it allows none LockedElsewhere is thrown, without a
  // notice (an empty `pause` waits as the first form does).
  FileLock(const std::filesystem::path& lock_file, const LockPause& pause);
  // The same three for a lock file whose folder vorn holds already.
  FileLock(Place lock_file, std::chrono::milliseconds patience, const std::function<void()>& waiting)
      : FileLock(std::move(lock_file), patience, &waiting, nullptr) {}
  FileLock(Place lock_file, const LockPause& pause)
      : FileLock(std::move(lock_file), std::chrono::milliseconds::max(), nullptr,
                 pause ? &pause : nullptr) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // The lock moves with the object; the one moved from holds nothing.
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  FileLock(Place lock_file, std::chrono::milliseconds patience,
           const std::function<void()>* waiting, const LockPause* pause);
  void acquire(std::chrono::milliseconds patience, const std::function<void()>* waiting,
               const LockPause* pause);

  Place place_;
  std::filesystem::path path_;
  FileHandle fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // The lock file, for the signal path to remove while the lock is held.
  LiveLockFile removal_;
};

// The process a line of /proc/locks names as holding a flock on the file of
// `device` and `inode` ("1: FLOCK  ADVISORY  WRITE 4321 fe:01:123456 0 EOF");
// nothing for any other line, a waiter's ("1: -> FLOCK …") among them.
std::optional<pid_t> flock_holder_in(std::string_view line, dev_t device, ino_t inode);

// The lock file of `file`: "<name>.vorn_lock" beside it (the name shortened
// where the whole would be too long for the folder).
std::filesystem::path change_lock_path(const std::filesystem::path& file);

// The one lock convention of every file that several runs change (settings,
// auth.json, the assistants' files, the tools manifest, a tool's install
// record): held by a run while it reads, changes and replaces the file,
// through the FileLock of change_lock_path of the file the links of `file`
// end at, since that is the file replaced. A folder the user keeps (a
// project, an assistant's settings) is left as it was. A run kept waiting
// past kPatience (another may sit at a question for as long as its user
// likes) says so on standard error, once: "Waiting for another vorn run to
// finish changing <file>…". Throws FsError.
class FileChangeLock {
 public:
  static constexpr std::chrono::milliseconds kPatience{1000};

  explicit FileChangeLock(const std::filesystem::path& file);
  // The same for the file at a place found already (the end of its links),
  // its lock file beside it in the open folder.
  explicit FileChangeLock(const Place& file);
  // The same lock for a wait that may give up (FileLock's LockPause form):
  // LockedElsewhere once `pause` allows no more, and no notice.
  FileChangeLock(const std::filesystem::path& file, const LockPause& pause);

 private:
  FileLock lock_;
};

}  // namespace vorn::platform
