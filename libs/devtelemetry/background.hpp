// The detached uploader's start and the lock that lets one uploader at a time
// work on a store.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/folder.hpp"

namespace vorn::devtelemetry {

inline constexpr std::chrono::seconds kStaleLockAge{300};

// The store path with its extension replaced by "db.upload.lock":
// events.db → events.db.upload.lock, store.sqlite → store.db.upload.lock.
std::filesystem::path upload_lock_path(const std::filesystem::path& db_path);

// A taken lock: its file in the folder held since it was made, which goes
// when release() is called or the object goes.
class UploadLock {
 public:
  explicit UploadLock(platform::Place place) : place_(std::move(place)), path_(place_.shown()) {}
  UploadLock(UploadLock&& other) noexcept
      : place_(std::move(other.place_)), path_(std::move(other.path_)) {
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
};

// Takes the lock when no other uploader holds it (a lock older than 300 s is
// taken over); nothing otherwise, also when the folders on the way to it
// break the shared-folder rule (platform/folder.hpp). Never waits.
std::optional<UploadLock> acquire_upload_lock(const std::filesystem::path& db_path);

// Starts `exe --devtelemetry-upload <db_path>` detached, with
// DEVTELEMETRY_SPAWN_DETECT=1. Throws platform::SpawnError.
void spawn_background_uploader(const std::filesystem::path& exe,
                               const std::filesystem::path& db_path);
// The same with the running executable.
void spawn_embedded_uploader(const std::filesystem::path& db_path);

}  // namespace vorn::devtelemetry
