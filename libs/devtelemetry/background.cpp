#include "devtelemetry/background.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "devtelemetry/handover.hpp"
#include "platform/atomic_file.hpp"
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
  // Removed by the signal path already when it ends the uploader meanwhile.
  if (removal_.take_back_removal()) remove_lock(place_);
  path_.clear();
}

namespace {

// How long ago the file `st` was last changed; a time in the future (a clock
// set back) counts as now.
std::int64_t age_seconds(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::max<std::int64_t>(
      0, now.tv_sec - st.st_mtim.tv_sec - (now.tv_nsec < st.st_mtim.tv_nsec ? 1 : 0));
}

}  // namespace

bool upload_lock_held(const platform::Folder& folder, const fs::path& db_name) {
  try {
    const auto st = folder.entry(upload_lock_path(db_name.filename()).string());
    return st && age_seconds(*st) <= kStaleLockAge.count();
  } catch (const platform::FsError&) {
    return false;
  }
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
    if (age_seconds(*st) <= kStaleLockAge.count()) return std::nullopt;
    remove_lock(place);
    file = create_lock(place);
    if (!file) return std::nullopt;
  }
  const std::string pid = std::to_string(::getpid());
  (void)!::write(file->get(), pid.data(), pid.size());
  return UploadLock(std::move(place));
}

std::string backoff_name(const fs::path& db_name) {
  fs::path name = db_name.filename();
  name.replace_extension("db.upload.backoff");
  return name.string();
}

std::chrono::seconds backoff_after(std::uint64_t failures) {
  if (failures == 0) return std::chrono::seconds::zero();
  // Doubling past an hour only overflows: the hour is reached at the 7th.
  const std::uint64_t doublings = std::min<std::uint64_t>(failures - 1, 16);
  return std::min(kLongestBackoff, kFirstBackoff * (std::int64_t{1} << doublings));
}

namespace {

// The failures in a row the back-off file counts, and when the last was;
// nothing when there is none. A file that holds no count counts one.
std::optional<std::pair<std::uint64_t, timespec>> read_backoff(const platform::Folder& folder,
                                                               const std::string& name) {
  try {
    auto file = folder.open_at(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) return std::nullopt;
    struct stat st {};
    if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    char digits[24] = {};
    const ssize_t got = ::read(file->get(), digits, sizeof digits - 1);
    std::uint64_t count = 0;
    for (ssize_t i = 0; i < got && digits[i] >= '0' && digits[i] <= '9' && count < 1000000; ++i)
      count = count * 10 + static_cast<std::uint64_t>(digits[i] - '0');
    return std::make_pair(std::max<std::uint64_t>(count, 1), st.st_mtim);
  } catch (const platform::FsError& e) {
    log::debug(kBackgroundLog, "Cannot read the upload back-off error={}", e.what());
    return std::nullopt;
  }
}

}  // namespace

bool uploads_backed_off(const platform::Folder& folder, const fs::path& db_name) {
  const auto found = read_backoff(folder, backoff_name(db_name));
  if (!found) return false;
  struct stat st {};
  st.st_mtim = found->second;
  return age_seconds(st) < backoff_after(found->first).count();
}

void note_failed_upload(const platform::Folder& folder, const fs::path& db_name) {
  const std::string name = backoff_name(db_name);
  const auto found = read_backoff(folder, name);
  const std::uint64_t failures = found ? found->first + 1 : 1;
  try {
    platform::AtomicFile file(folder, name, 0600);
    file.write(std::to_string(failures));
    file.commit();
  } catch (const std::exception& e) {
    log::debug(kBackgroundLog, "Cannot note the failed upload error={}", e.what());
  }
}

void clear_failed_uploads(const platform::Folder& folder, const fs::path& db_name) {
  try {
    (void)folder.remove(backoff_name(db_name));
  } catch (const platform::FsError& e) {
    log::debug(kBackgroundLog, "Cannot remove the upload back-off error={}", e.what());
  }
}

std::optional<std::string> reason_to_start_no_uploader(const platform::Folder& folder,
                                                       const fs::path& db_name) {
  if (uploads_backed_off(folder, db_name)) return "uploads back off after a failed one";
  if (upload_lock_held(folder, db_name)) return "an uploader is at work";
  return std::nullopt;
}

std::optional<std::string> reason_to_start_no_uploader(const fs::path& db_path) {
  try {
    return reason_to_start_no_uploader(store_folder(db_path), db_path);
  } catch (const platform::FsError& e) {
    log::debug(kBackgroundLog, "Cannot reach the store's folder error={}", e.what());
    return std::nullopt;
  }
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
