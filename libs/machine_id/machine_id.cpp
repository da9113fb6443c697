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
constexpr std::string_view kMachineIdLog = "machine_id";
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

void make_private(const platform::Folder& folder, std::string_view name, mode_t mode, bool create) {
  // A user may keep the id, the store or their folder elsewhere and link
  // them in: the caller follows the link, and the file it ends at is made
  // private through its own descriptor. The entry is looked at first, so
  // that no device is ever opened; a FIFO that takes its place meanwhile is
  // opened without waiting and left alone, and a link put there meanwhile
  // is not opened at all.
  const fs::path shown = name == "." ? folder.path() : folder.shown(name);
  const auto warn = [&](int err) {
    log::warn(kMachineIdLog, "Cannot make private path={} error={}", shown.string(),
              std::strerror(err));
  };
  std::optional<struct stat> entry;
  try {
    entry = folder.entry(name);
  } catch (const platform::FsError& e) {
    warn(e.code().value());
    return;
  }
  if (!entry && !create) return;
  if (entry && !S_ISREG(entry->st_mode) && !S_ISDIR(entry->st_mode)) return;
  // Private already: nothing to open for (every run looks).
  if (entry && (entry->st_mode & 07777) == mode) return;
  const int flags = entry ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY;
  platform::FileHandle file;
  try {
    auto opened = folder.open_at(name, flags, mode);
    if (!opened) return;
    file = std::move(*opened);
  } catch (const platform::FsError& e) {
    warn(e.code().value());
    return;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 07777) != mode && ::fchmod(file.get(), mode) != 0) warn(errno);
}

void make_private(const platform::Folder& folder, mode_t mode) {
  make_private(folder, ".", mode);
}

std::optional<std::string> get() {
  return std::nullopt;
}

namespace {

enum class Found { Id, Invalid, Nothing };

// The id device_id.txt in `folder` holds, trimmed; Invalid for a file that
// holds something else, Nothing for one that is missing or not UTF-8. A file
// that is there and cannot be read (another user's, one made private, one
// past the size limit) may hold the id the maker's other tools use, and is
// never replaced: it throws MachineIdError. `place`: where the file is, its
// links followed under the shared-folder rule.
std::pair<Found, std::string> read_device_id(const platform::Folder& folder, const fs::path& file,
                                             std::optional<platform::Place>& place) {
  std::optional<std::string> text;
  try {
    place = platform::locate_at(folder, "device_id.txt", platform::FinalLink::Follow,
                                "failed to open file");
    std::optional<platform::FileHandle> opened;
    try {
      opened = place->folder.open_at(place->name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    } catch (const platform::FsError& e) {
      throw platform::fs_error(fmt::format("failed to open file {}", platform::quoted_path(file)),
                               e.code().value());
    }
    if (!opened) return {Found::Nothing, {}};
    text = platform::read_open_file(std::move(*opened), file, platform::kSmallFileLimit);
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

// The folder of device_id.txt, walked under the shared-folder rule; nothing
// when it is missing. Throws MachineIdError.
std::optional<platform::Folder> existing_folder(const fs::path& dir, const fs::path& file) {
  try {
    return platform::Folder::open(dir);
  } catch (const platform::FsError& e) {
    if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory) {
      return std::nullopt;
    }
    std::throw_with_nested(
        MachineIdError(fmt::format("failed to read device_id.txt: {}", file.string())));
  }
}

}  // namespace

std::string get_or_create_device_id(const std::optional<fs::path>& base,
                                    const platform::LockPause& pause) {
  const fs::path dir = device_data_dir_for(base);
  const fs::path file = dir / "device_id.txt";

  std::optional<platform::Place> place;
  if (auto folder = existing_folder(dir, file)) {
    make_private(*folder, kPrivateDirMode);
    auto [found, existing] = read_device_id(*folder, file, place);
    if (found == Found::Id) {
      make_private(place->folder, place->name, kPrivateFileMode);
      return existing;
    }
    if (found == Found::Invalid) log::warn(kMachineIdLog, "Invalid device_id.txt, regenerating");
  }

  platform::Folder folder;
  try {
    folder = platform::Folder::open_or_make(dir, kPrivateDirMode);
  } catch (const std::exception&) {
    std::throw_with_nested(MachineIdError(fmt::format("failed to create directory: {}", dir.string())));
  }
  make_private(folder, kPrivateDirMode);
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
  auto [found, existing] = read_device_id(folder, file, place);
  if (found == Found::Id) return existing;
  std::string id = util::new_uuid_v4();
  try {
    platform::replace_shared_file(file, id, kPrivateFileMode);
    // An invalid file that was replaced kept its old mode.
    const platform::Place written =
        platform::locate_at(folder, "device_id.txt", platform::FinalLink::Follow, "failed to open file");
    make_private(written.folder, written.name, kPrivateFileMode);
  } catch (const std::exception&) {
    fail();
  }
  log::info(kMachineIdLog, "Generated new device ID");
  return id;
}

}  // namespace vorn::machine_id
