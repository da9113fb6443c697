// The configuration directory that holds every per-user file of vorn, the
// paths of the two files kept directly in it, and the atomic file write.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vorn::config {

class ConfigDirError : public Error {
 public:
  enum class Kind { NoPlatformConfigDir, CreateDirFailed };

  static ConfigDirError no_platform_config_dir();
  // `source` is the text of the failed creation.
  static ConfigDirError create_dir_failed(const std::filesystem::path& path,
                                          const std::string& source);

  Kind kind() const { return kind_; }

 private:
  ConfigDirError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind_;
};

// $VORN_CONFIG_DIR verbatim when set (relative to the working directory when
// relative; empty means the working directory), else "vorn" in the roaming
// application-data folder. Creates nothing.
std::filesystem::path config_dir();

// config_dir, created with its missing parents (mode 0700) when nothing exists
// at that path.
std::filesystem::path ensure_config_dir();

std::filesystem::path config_file_path();
std::filesystem::path auth_file_path();

// Replaces `target` through platform::write_file_atomic: a reader sees the old
// or the new content, never a part; a link stays a link and the file it ends
// at is replaced. The new file has mode 0600. The folder of that file must
// exist. Throws platform::FsError.
void write_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vorn::config
