#include "devtelemetry/background.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "platform/executable.hpp"
#include "platform/process.hpp"
#include "util/log.hpp"

namespace vorn::devtelemetry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackgroundLog = "devtelemetry::background";

// The new lock file, never through a link; nothing when it exists or cannot
// be made.
std::optional<platform::FileHandle> create_lock(const platform::Place& place) {
  try {
    return place.folder.open_at(place.name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  } catch (const platform::FsError& e) {
    log::debug(kBackgroundLog, "Cannot make the upload lock error={}", e.what());
    return std::nullopt;
  }
}

// Removes the lock file; one that cannot be removed ages, and the next run
// takes it once it is stale.
void remove_lock(const platform::Place& place) {
  try {
    (void)place.folder.remove(place.name);
  } catch (const platform::FsError& e) {
    log::debug(kBackgroundLog, "Cannot remove the upload lock error={}", e.what());
  }
}

}  // namespace

fs::path upload_lock_path(const fs::path& db_path) {
  fs::path lock = db_path;
  lock.replace_extension("db.upload.lock");
  return lock;
}

void UploadLock::refresh() const {
  if (path_.empty()) return;
  try {
    place_.folder.touch(place_.name);
  } catch (const platform::FsError&) {
    // An older time only lets another run take the lock sooner.
  }
}

void UploadLock::release() {
  if (path_.empty()) return;
  remove_lock(place_);
  path_.clear();
}

std::optional<UploadLock> acquire_upload_lock(const fs::path& db_path) {
  platform::Place place;
  try {
    place = platform::locate(upload_lock_path(db_path), platform::FinalLink::Keep, "failed to create file");
  } catch (const platform::FsError& e) {
    log::debug(kBackgroundLog, "Cannot reach the upload lock error={}", e.what());
    return std::nullopt;
  }
  std::optional<platform::FileHandle> file = create_lock(place);
  if (!file) {
    std::optional<struct stat> st;
    try {
      st = place.folder.entry(place.name);
    } catch (const platform::FsError&) {
    }
    if (!st) return std::nullopt;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A time in the future counts as age 0: the lock is fresh.
    const auto age = now.tv_sec - st->st_mtim.tv_sec -
                     (now.tv_nsec < st->st_mtim.tv_nsec ? 1 : 0);
    if (age <= kStaleLockAge.count()) return std::nullopt;
    remove_lock(place);
    file = create_lock(place);
    if (!file) return std::nullopt;
  }
  const std::string pid = std::to_string(::getpid());
  (void)!::write(file->get(), pid.data(), pid.size());
  return UploadLock(std::move(place));
}

void spawn_background_uploader(const fs::path& exe, const fs::path& db_path) {
  log::debug(kBackgroundLog, "Spawning background uploader exe={} db_path={}", exe.string(),
             db_path.string());
  platform::ProcessOptions options;
  options.argv = {exe.string(), "--devtelemetry-upload", db_path.string()};
  options.env = {{"DEVTELEMETRY_SPAWN_DETECT", "1"}};
  pid_t pid = 0;
  try {
    pid = platform::spawn_detached(options);
  } catch (const platform::SpawnError& e) {
    log::warn(kBackgroundLog, "Failed to spawn background uploader error={}", e.what());
    throw;
  }
  log::debug(kBackgroundLog, "Background uploader spawned pid={}", pid);
}

void spawn_embedded_uploader(const fs::path& db_path) {
  auto exe = platform::current_executable();
  if (!exe) {
    const int err = errno ? errno : ENOENT;
    platform::SpawnError error(
        fmt::format("failed to find the running executable: {}", std::strerror(err)), err);
    log::warn(kBackgroundLog, "Failed to get current exe for embedded uploader error={}",
              error.what());
    throw error;
  }
  spawn_background_uploader(*exe, db_path);
}

}  // namespace vorn::devtelemetry
