/*
 * Finds the configuration folder, makes it on request and names the files in it. The other path
 * functions all go through config_dir, so the variable and the fallback are handled in one place.
 * Asking for a path creates nothing; a writer needs ensure_config_dir first, since write_atomic
 * expects the folder to exist.
 */
#include "config/config_dir.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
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
  // A set variable skips the folder lookup, so a missing roaming folder is then no error.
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
  // Any failure of stat leads here, not just a missing path.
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
  platform::write_file_atomic(target, bytes, 0600);
}

}  // namespace vorn::config
