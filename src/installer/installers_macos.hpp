// The installers of macOS packages: a disk image, whose application bundles
// are copied out of a private read-only mount, and an installer package,
// installed for the current user or, when that is refused, system-wide, and
// then traced through the system's package receipts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::installer {

// An attached disk image. Detached on every way out: by detach() with a
// report, else silently and forcibly when the object goes.
class DmgMount {
 public:
  explicit DmgMount(std::filesystem::path mount_point) : mount_point_(std::move(mount_point)) {}
  DmgMount(const DmgMount&) = delete;
  DmgMount& operator=(const DmgMount&) = delete;
  ~DmgMount();
  // Throws InstallError when neither the normal nor the forced detach works.
  void detach();
  const std::filesystem::path& mount_point() const { return mount_point_; }

 private:
  std::filesystem::path mount_point_;
  bool detached_ = false;
};

// The mount point of this process and thread: "vorn_dmg_<pid>_ThreadId(<n>)".
std::filesystem::path dmg_mount_point();

// Returns the number of bundles copied. Throws InstallError (causes nested).
std::uint64_t dmg_install(const std::filesystem::path& dmg, const std::filesystem::path& install_dir);

struct PkgInfo {
  std::string volume;
  std::string location_path;
};

// Lines of `pkgutil --pkgs`; empty when it cannot run or fails.
std::vector<std::string> list_installed_pkg_ids();
// Throws InstallError.
void run_macos_installer(const std::filesystem::path& pkg, const std::string& target);
std::optional<PkgInfo> read_pkg_info(const std::string& id);
// The volume and location lines of `pkgutil --pkg-info` output.
std::optional<PkgInfo> parse_pkg_info(const std::string& output);
std::optional<std::vector<std::string>> list_pkg_files(const std::string& id);

// Returns the item count. Throws InstallError (causes nested).
std::uint64_t pkg_install(const std::filesystem::path& pkg, const std::filesystem::path& install_dir);

}  // namespace vorn::installer
