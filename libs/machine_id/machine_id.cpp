#include "machine_id/machine_id.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vorn::machine_id {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "machine_id";
}

std::optional<fs::path> telemetry_dir() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "VexaXR";
}

std::optional<fs::path> device_data_dir() {
  auto base = telemetry_dir();
  if (!base) return std::nullopt;
  return *base / "device_data";
}

fs::path device_data_dir_for(const std::optional<fs::path>& base) {
  if (base) return *base / "device_data";
  if (auto dir = device_data_dir()) return *dir;
  throw MachineIdError("could not determine VexaXR device_data directory");
}

void make_private(const fs::path& path, mode_t mode, bool create) {
  // A user may keep the id, the store or their folder elsewhere and link
  // them in: the link is followed, as every reader and SQLite follow it, and
  // the file it ends at is made private through its own descriptor. That end
  // is looked at first, so that no device is ever opened; a FIFO that takes
  // its place meanwhile is opened without waiting and left alone.
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && (errno != ENOENT || !create)) {
    if (errno != ENOENT) {
      log::warn(kTarget, "Cannot make private path={} error={}", path.string(), std::strerror(errno));
    }
    return;
  }
  if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!exists) flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  platform::FileHandle file(::open(path.c_str(), flags, mode));
  if (file.get() < 0) {
    if (errno != ENOENT) {
      log::warn(kTarget, "Cannot make private path={} error={}", path.string(), std::strerror(errno));
    }
    return;
  }
  if (::fstat(file.get(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 07777) != mode && ::fchmod(file.get(), mode) != 0) {
    log::warn(kTarget, "Cannot make private path={} error={}", path.string(), std::strerror(errno));
  }
}

std::optional<std::string> get() {
  return std::nullopt;
}

namespace {

enum class Found { Id, Invalid, Nothing };

// The id device_id.txt holds, trimmed; Invalid for a file that holds
// something else, Nothing for one that is missing or not UTF-8. A file that
// is there and cannot be read (another user's, one made private, one past
// the size limit) may hold the id the maker's other tools use, and is never
// replaced: it throws MachineIdError.
std::pair<Found, std::string> read_device_id(const fs::path& file) {
  std::optional<std::string> text;
  try {
    text = platform::read_small_file(file, platform::kSmallFileLimit);
  } catch (const platform::FsError& e) {
    // A folder missing on the way, or a file in its place, holds no id.
    if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory) {
      return {Found::Nothing, {}};
    }
    std::throw_with_nested(
        MachineIdError(fmt::format("failed to read device_id.txt: {}", file.string())));
  }
  if (!util::is_valid_utf8(*text)) return {Found::Nothing, {}};
  std::string trimmed(trim_unicode(*text));
  if (!util::is_uuid_text(trimmed)) return {Found::Invalid, {}};
  return {Found::Id, std::move(trimmed)};
}

}  // namespace

std::string get_or_create_device_id(const std::optional<fs::path>& base,
                                    const platform::LockPause& pause) {
  const fs::path dir = device_data_dir_for(base);
  const fs::path file = dir / "device_id.txt";

  make_private(dir, kPrivateDirMode);
  auto [found, existing] = read_device_id(file);
  if (found == Found::Id) {
    make_private(file, kPrivateFileMode);
    return existing;
  }
  if (found == Found::Invalid) log::warn(kTarget, "Invalid device_id.txt, regenerating");

  try {
    platform::create_directories(dir, kPrivateDirMode);
  } catch (const std::exception&) {
    std::throw_with_nested(MachineIdError(fmt::format("failed to create directory: {}", dir.string())));
  }
  make_private(dir, kPrivateDirMode);
  const auto fail = [&] {
    std::throw_with_nested(
        MachineIdError(fmt::format("failed to write device_id.txt: {}", file.string())));
  };
  // Runs that find no id at the same time take turns: the first makes it and
  // every later one reads it, so one machine keeps one id.
  std::optional<platform::FileChangeLock> lock;
  try {
    if (pause) {
      lock.emplace(file, pause);
    } else {
      lock.emplace(file);
    }
  } catch (const std::exception&) {
    fail();
  }
  std::tie(found, existing) = read_device_id(file);
  if (found == Found::Id) return existing;
  std::string id = util::new_uuid_v4();
  try {
    platform::replace_shared_file(file, id, kPrivateFileMode);
  } catch (const std::exception&) {
    fail();
  }
  // An invalid file that was replaced kept its old mode.
  make_private(file, kPrivateFileMode);
  log::info(kTarget, "Generated new device ID");
  return id;
}

}  // namespace vorn::machine_id
