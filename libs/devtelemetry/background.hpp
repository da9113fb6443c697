// The detached uploader's start and the lock that lets one uploader at a time
// work on a store.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/folder.hpp"
#include "platform/signals.hpp"

namespace vorn::devtelemetry {

inline constexpr std::chrono::seconds kStaleLockAge{300};

// The store path with its extension replaced by "db.upload.lock":
// events.db → events.db.upload.lock, store.sqlite → store.db.upload.lock.
std::filesystem::path upload_lock_path(const std::filesystem::path& db_path);

// A taken lock: its file in the folder held since it was made, which goes
// when release() is called or the object goes, or with the signal that ends
// the uploader (its linger is long: a lock left behind would keep runs from
// starting another for kStaleLockAge).
class UploadLock {
 public:
  explicit UploadLock(platform::Place place)
      : place_(std::move(place)),
        path_(place_.shown()),
        removal_(place_.folder.fd(), place_.name) {}
  UploadLock(UploadLock&& other) noexcept
      : place_(std::move(other.place_)),
        path_(std::move(other.path_)),
        removal_(std::move(other.removal_)) {
    other.path_.clear();
  }
  UploadLock& operator=(UploadLock&&) = delete;
  UploadLock(const UploadLock&) = delete;
  ~UploadLock() { release(); }

  const std::filesystem::path& path() const { return path_; }
  // Marks the lock as in use now, so a long run is not taken for a dead one.
  void refresh() const;
  void release();

 private:
  platform::Place place_;
  std::filesystem::path path_;
  platform::LiveLockFile removal_;
};

// Whether an uploader holds the lock of the store `db_name` in `folder`, or
// held it within kStaleLockAge: it takes the runs' files handed over
// meanwhile, so no other need start.
bool upload_lock_held(const platform::Folder& folder, const std::filesystem::path& db_name);

// Takes the lock when no other uploader holds it (a lock older than 300 s is
// taken over); nothing otherwise, also when the folders on the way to it
// break the shared-folder rule (platform/folder.hpp). Never waits.
std::optional<UploadLock> acquire_upload_lock(const std::filesystem::path& db_path);

// After an upload failed, runs start no uploader for a while, so that a
// machine offline all day pays nothing per command: a minute after the first
// failure, twice as long after each further one, an hour at most. The count
// of failures in a row is kept beside the store, in "<store>.db.upload.backoff"
// (its time is that of the last failure), by the uploader that holds the lock;
// an upload that empties the store removes it.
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
