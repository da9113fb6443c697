#include "devtelemetry/background.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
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

// How long an uploader tries for the lock while it is held: a run looking
// whether an uploader is at work holds it shared for microseconds, an
// uploader at work for as long as it works.
constexpr int kLockTries = 20;
constexpr auto kLockTryPause = std::chrono::milliseconds(1);

// The holder's pid in the lock file, written through a descriptor of its
// own: the lock's is open for reading only. Only the holder writes it, and
// nobody else removes or replaces the file while it is held.
void write_pid(const platform::Place& place) {
  try {
    auto file = place.folder.open_at(place.name, O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) return;
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(file->get(), 0) == 0) (void)!::write(file->get(), pid.data(), pid.size());
  } catch (const platform::FsError& e) {
    log::debug(kBackgroundLog, "Cannot write the pid into the upload lock error={}", e.what());
  }
}

}  // namespace

fs::path upload_lock_path(const fs::path& db_path) {
  fs::path lock = db_path;
  lock.replace_extension("db.upload.lock");
  return lock;
}

bool upload_lock_held(const platform::Folder& folder, const fs::path& db_name) {
  try {
    const std::string name = upload_lock_path(db_name.filename()).string();
    // Looked at first, so that no device is ever opened.
    const auto entry = folder.entry(name);
    if (!entry || !S_ISREG(entry->st_mode)) return false;
    auto file = folder.open_at(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) return false;
    // Anything but a lock file (a folder, a FIFO put there since the look)
    // is no uploader's: the uploader this run starts sets it aside.
    struct stat st {};
    if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Free: its holder is gone (or it is being taken); the lock file is no
    // sign of an uploader at work.
    if (::flock(file->get(), LOCK_SH | LOCK_NB) == 0) return false;
    return errno == EWOULDBLOCK;
  } catch (const platform::FsError&) {
    return false;
  }
}

std::optional<UploadLock> acquire_upload_lock(const fs::path& db_path) {
  try {
    platform::Place place =
        platform::locate(upload_lock_path(db_path), platform::FinalLink::Keep, "failed to lock file");
    const fs::path shown = place.shown();
    // What is no lock file of the user's would refuse every uploader for
    // good, while every run, finding no lock held, starts one: set aside.
    if (!set_aside_unless_own_file(place.folder, place.name)) {
      log::debug(kBackgroundLog, "Something that is no lock file stays at the upload lock's name");
      return std::nullopt;
    }
    platform::Place pid_place{place.folder.duplicate(), place.name};
    int tries = 0;
    platform::FileLock lock(std::move(place), [&](std::chrono::milliseconds) {
      if (++tries >= kLockTries) return false;
      std::this_thread::sleep_for(kLockTryPause);
      return true;
    });
    write_pid(pid_place);
    return UploadLock(std::move(lock), shown);
  } catch (const platform::LockedElsewhere&) {
    return std::nullopt;
  } catch (const platform::FsError& e) {
    log::debug(kBackgroundLog, "Cannot take the upload lock error={}", e.what());
    return std::nullopt;
  }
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
    // Looked at first, so that no device is ever opened; anything but a file
    // counts as none (the uploader sets it aside).
    const auto entry = folder.entry(name);
    if (!entry || !S_ISREG(entry->st_mode)) return std::nullopt;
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
  // A folder (anything but a file of the user's) at the name would keep
  // every outage from backing off.
  if (!set_aside_unless_own_file(folder, name)) return;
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
    const std::string name = backoff_name(db_name);
    if (set_aside_unless_own_file(folder, name)) (void)folder.remove(name);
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
  // The uploader stands in `/`: the store, and every folder it finds from
  // the environment (its ids, the consent, the data folder), are named to it
  // as they are from here. XDG_CONFIG_HOME and XDG_DATA_HOME count only when
  // absolute, here and there alike.
  const auto from_here = [](const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) {
      throw platform::SpawnError(fmt::format("failed to start the uploader: cannot name {} from `/`: {}",
                                             path.string(), ec.message()),
                                 ec.value());
    }
    return absolute;
  };
  platform::ProcessOptions options;
  options.argv = {exe.string(), "--devtelemetry-upload", from_here(db_path).string()};
  options.env = {{"DEVTELEMETRY_SPAWN_DETECT", "1"}};
  for (const char* name : {"DEVTELEMETRY_DATA_DIR", "HOME"}) {
    if (const char* value = std::getenv(name); value && *value && !fs::path(value).is_absolute()) {
      options.env.emplace_back(name, from_here(value).string());
    }
  }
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
