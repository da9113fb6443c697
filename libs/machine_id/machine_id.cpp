#include "machine_id/machine_id.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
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
  // Opened without following a link, and without waiting on a FIFO.
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (create) flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  platform::FileHandle file(::open(path.c_str(), flags, mode));
  if (file.get() < 0) {
    if (errno != ENOENT) {
      log::warn(kTarget, "Cannot make private path={} error={}", path.string(), std::strerror(errno));
    }
    return;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 07777) != mode && ::fchmod(file.get(), mode) != 0) {
    log::warn(kTarget, "Cannot make private path={} error={}", path.string(), std::strerror(errno));
  }
}

std::optional<std::string> get() {
  return std::nullopt;
}

std::string get_or_create_device_id(const std::optional<fs::path>& base) {
  const fs::path dir = device_data_dir_for(base);
  const fs::path file = dir / "device_id.txt";

  make_private(dir, kPrivateDirMode);
  std::optional<std::string> text;
  try {
    text = platform::read_small_file(file, platform::kSmallFileLimit);
  } catch (const std::exception&) {
    // Missing or unreadable: a new id is made below, without a word.
  }
  if (text && util::is_valid_utf8(*text)) {
    std::string trimmed(trim_unicode(*text));
    if (util::is_uuid_text(trimmed)) {
      make_private(file, kPrivateFileMode);
      return trimmed;
    }
    log::warn(kTarget, "Invalid device_id.txt, regenerating");
  }

  std::string id = util::new_uuid_v4();
  try {
    platform::create_directories(dir, kPrivateDirMode);
  } catch (const std::exception&) {
    std::throw_with_nested(MachineIdError(fmt::format("failed to create directory: {}", dir.string())));
  }
  make_private(dir, kPrivateDirMode);
  try {
    platform::replace_shared_file(file, id, kPrivateFileMode);
  } catch (const std::exception&) {
    std::throw_with_nested(
        MachineIdError(fmt::format("failed to write device_id.txt: {}", file.string())));
  }
  // An invalid file that was replaced kept its old mode.
  make_private(file, kPrivateFileMode);
  log::info(kTarget, "Generated new device ID");
  return id;
}

}  // namespace vorn::machine_id
