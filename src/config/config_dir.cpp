#include "config/config_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"

namespace vorn::config {

namespace fs = std::filesystem;

ConfigDirError ConfigDirError::no_platform_config_dir() {
  return ConfigDirError(Kind::NoPlatformConfigDir, "Could not determine config directory");
}

ConfigDirError ConfigDirError::create_dir_failed(const fs::path& path, const std::string& source) {
  return ConfigDirError(
      Kind::CreateDirFailed,
      fmt::format("Failed to create config directory {}: {}", path.string(), source));
}

fs::path config_dir() {
  if (auto dir = platform::env_text("VORN_CONFIG_DIR")) return fs::path(*dir);
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) throw ConfigDirError::no_platform_config_dir();
  return *roaming / "vorn";
}

fs::path ensure_config_dir() {
  fs::path dir = config_dir();
  struct stat st {};
  // Anything already there (even a plain file) is taken as it is; later file
  // operations report their own errors.
  if (::stat(dir.c_str(), &st) == 0) return dir;
  try {
    platform::create_directories(dir, 0700);
  } catch (const platform::FsError& e) {
    throw ConfigDirError::create_dir_failed(dir, e.what());
  }
  return dir;
}

fs::path config_file_path() {
  return config_dir() / "config.json";
}

fs::path auth_file_path() {
  return config_dir() / "auth.json";
}

void write_atomic(const fs::path& target, std::string_view bytes) {
  std::string name = target.has_filename() ? target.filename().string() : std::string();
  name += ".vorn_tmp";
  fs::path temp = target.has_parent_path() ? target.parent_path() / name : fs::path(name);

  // A stale temporary file of an earlier crash is in the way of O_EXCL.
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    if (err != EEXIST) ::unlink(temp.c_str());
    throw platform::fs_error(fmt::format("failed to open file {}", platform::quoted_path(temp)),
                             err);
  }
  auto fail = [&](const platform::FsError& e) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw e;
  };
  try {
    platform::write_all(fd, bytes, temp);
  } catch (const platform::FsError& e) {
    fail(e);
  }
  if (::fsync(fd) != 0) {
    fail(platform::fs_error(fmt::format("failed to sync file {}", platform::quoted_path(temp)),
                            errno));
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw platform::fs_error(
        fmt::format("failed to rename file from {} to {}", temp.string(), target.string()), err);
  }
}

}  // namespace vorn::config
