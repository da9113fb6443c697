// The detached uploader's start, the lock that lets one uploader at a time
// work on a store, and the back-off after a failed upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_lock.hpp"
#include "platform/folder.hpp"

namespace vorn::devtelemetry {

// The store path with its extension replaced by "db.upload.lock":
// events.db → events.db.upload.lock, store.sqlite → store.db.upload.lock.
std::filesystem::path upload_lock_path(const std::filesystem::path& db_path);

// The upload lock: its file beside the store, held (platform::FileLock's
// flock) by the uploader at work for as long as it works, and holding its
// pid. The kernel lets go of it with the process however that ends, SIGKILL
// too, so a lock whose holder is gone is free at once; and the file is
// removed only by its holder, while it holds it (also by the signal path
// when a signal ends the uploader), never by a run or uploader that found it
// free: what it would remove by the name might be another's lock by then.
class UploadLock {
 public:
  UploadLock(platform::FileLock lock, std::filesystem::path path)
      : lock_(std::move(lock)), path_(std::move(path)) {}
  UploadLock(UploadLock&&) noexcept = default;
  UploadLock& operator=(UploadLock&&) = delete;
  UploadLock(const UploadLock&) = delete;
  ~UploadLock() = default;

  const std::filesystem::path& path() const { return path_; }
  void release() { lock_.reset(); }

 private:
  std::optional<platform::FileLock> lock_;
  std::filesystem::path path_;
};

// Whether an uploader holds the lock of the store `db_name` in `folder`: it
// takes the runs' records handed over meanwhile, so no other need start.
// Where no lock file is there this costs a run one look at the name; where
// one is, an open, a fstat, a shared flock tried and a close (a few
// microseconds). Anything but a regular file at the name is no uploader at
// work: the uploader the run starts sets it aside.
//
// A run looks only once its record is written: an uploader looks for runs
// once more after it lets go of the lock, so either it takes the record or
// the run finds the lock free and starts another.
bool upload_lock_held(const platform::Folder& folder, const std::filesystem::path& db_name);

// Takes the lock when no other uploader holds it (a lock file whose holder
// is gone is taken at once), and writes this process's pid into it; what is
// no lock file of the user's or root's at its name (a folder, a FIFO, a link,
// another user's file) is set aside first (set_aside_unless_own_file,
// handover.hpp) and the lock made anew, so that nothing there stops every
// uploader for good; nothing
// otherwise, also when the folders on the way to it break the shared-folder
// rule (platform/folder.hpp). Waits for nobody but a run looking at the lock
// (microseconds).
std::optional<UploadLock> acquire_upload_lock(const std::filesystem::path& db_path);

// After an upload failed, runs start no uploader for a while, so that a
// machine offline all day pays nothing per command: a minute after the first
// failure, twice as long after each further one, an hour at most. The count
// of failures in a row is kept beside the store, in "<store>.db.upload.backoff"
// (its time is that of the last failure), by the uploader that holds the lock;
// an upload that empties the store removes it. Anything but a file at its name
// counts as no back-off, and the uploader sets it aside before it writes.
inline constexpr std::chrono::seconds kFirstBackoff{60};
inline constexpr std::chrono::seconds kLongestBackoff{3600};

// The back-off's file name for the store named `db_name` (events.db →
// events.db.upload.backoff).
std::string backoff_name(const std::filesystem::path& db_name);
// How long runs wait after `failures` failed uploads in a row.
std::chrono::seconds backoff_after(std::uint64_t failures);
// Whether runs are to start no uploader now for the store `db_name` in
// `folder`.
bool uploads_backed_off(const platform::Folder& folder, const std::filesystem::path& db_name);
// The uploader's records of an upload that failed and of one that emptied
// the store. Failures are only logged: the worst is an uploader started
// sooner or later than it would be.
void note_failed_upload(const platform::Folder& folder, const std::filesystem::path& db_name);
void clear_failed_uploads(const platform::Folder& folder, const std::filesystem::path& db_name);

// Why a run that ends is to start no uploader for the store at `db_path`:
// uploads back off, or an uploader holds the lock; nothing when it is to
// start one.
std::optional<std::string> reason_to_start_no_uploader(const std::filesystem::path& db_path);
// The same in the store's folder, held already.
std::optional<std::string> reason_to_start_no_uploader(const platform::Folder& folder,
                                                       const std::filesystem::path& db_name);

// Starts `exe --devtelemetry-upload <db_path>` detached, with
// DEVTELEMETRY_SPAWN_DETECT=1. Throws platform::SpawnError.
void spawn_background_uploader(const std::filesystem::path& exe,
                               const std::filesystem::path& db_path);
// The same with the running executable.
void spawn_embedded_uploader(const std::filesystem::path& db_path);

}  // namespace vorn::devtelemetry
