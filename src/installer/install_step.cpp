#include "installer/install_step.hpp"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "installer/manifest.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/owner.hpp"
#include "util/utf8.hpp"

namespace vorn::installer {

namespace fs = std::filesystem;

[[noreturn]] void fail_with_cause(std::string message) {
  std::throw_with_nested(InstallError(std::move(message)));
}

[[noreturn]] void fail_with_code(std::string message, std::string_view what, const fs::path& path,
                                 const std::error_code& ec) {
  try {
    throw platform::FsError(
        fmt::format("failed to {} {}: {}", what, platform::quoted_path(path), ec.message()), ec);
  } catch (...) {
    fail_with_cause(std::move(message));
  }
}

void create_install_dir(const fs::path& dir) {
  try {
    platform::create_directories(dir, 0755);
  } catch (...) {
    fail_with_cause("Failed to create install directory");
  }
}

fs::path installer_temp_base() {
  // The installers' folders have fixed names; in a shared temporary folder
  // another user could plant one in advance (or a link in its place), so they
  // live in a folder only this user can enter.
  const fs::path base = fs::temp_directory_path() / fmt::format("vorn-{}", ::getuid());
  // The folder as the walk made or found it, not whatever its name leads to
  // when looked at again.
  const platform::Folder made =
      platform::Folder::open(base.parent_path()).make_sub(base.filename().string(), 0700);
  if (!platform::is_users_private_folder(made.status())) {
    throw InstallError(fmt::format("Refusing to use {}: it is not a private folder of this user", base.string()));
  }
  return base;
}

std::string install_time_now() {
  std::string text = format_utc_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  text.pop_back();  // "Z"
  return text + "+00:00";
}

std::string text_of(const fs::path& p) {
  return util::utf8_lossy(p.string());
}

}  // namespace vorn::installer
