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

constexpr std::string_view kTarget = "devtelemetry::background";

// The new lock file, or -1 when it exists or cannot be made.
int create_lock(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

}  // namespace

fs::path upload_lock_path(const fs::path& db_path) {
  fs::path lock = db_path;
  lock.replace_extension("db.upload.lock");
  return lock;
}

void UploadLock::refresh() const {
  if (!path_.empty()) ::utimensat(AT_FDCWD, path_.c_str(), nullptr, 0);
}

void UploadLock::release() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

std::optional<UploadLock> acquire_upload_lock(const fs::path& db_path) {
  const fs::path path = upload_lock_path(db_path);
  int fd = create_lock(path);
  if (fd < 0) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A time in the future counts as age 0: the lock is fresh.
    const auto age = now.tv_sec - st.st_mtim.tv_sec -
                     (now.tv_nsec < st.st_mtim.tv_nsec ? 1 : 0);
    if (age <= kStaleLockAge.count()) return std::nullopt;
    ::unlink(path.c_str());
    fd = create_lock(path);
    if (fd < 0) return std::nullopt;
  }
  const std::string pid = std::to_string(::getpid());
  (void)!::write(fd, pid.data(), pid.size());
  ::close(fd);
  return UploadLock(path);
}

void spawn_background_uploader(const fs::path& exe, const fs::path& db_path) {
  log::debug(kTarget, "Spawning background uploader exe={} db_path={}", exe.string(),
             db_path.string());
  platform::ProcessOptions options;
  options.argv = {exe.string(), "--devtelemetry-upload", db_path.string()};
  options.env = {{"DEVTELEMETRY_SPAWN_DETECT", "1"}};
  pid_t pid = 0;
  try {
    pid = platform::spawn_detached(options);
  } catch (const platform::SpawnError& e) {
    log::warn(kTarget, "Failed to spawn background uploader error={}", e.what());
    throw;
  }
  log::debug(kTarget, "Background uploader spawned pid={}", pid);
}

void spawn_embedded_uploader(const fs::path& db_path) {
  auto exe = platform::current_executable();
  if (!exe) {
    const int err = errno ? errno : ENOENT;
    platform::SpawnError error(
        fmt::format("failed to find the running executable: {}", std::strerror(err)), err);
    log::warn(kTarget, "Failed to get current exe for embedded uploader error={}", error.what());
    throw error;
  }
  spawn_background_uploader(*exe, db_path);
}

}  // namespace vorn::devtelemetry
