/*
 * Installs macOS disk images and packages by running the system's own tools (hdiutil, cp,
 * installer, pkgutil) and reading their exit status and output. A disk image is mounted under the
 * user's private temporary folder, its top-level .app bundles are copied to the install directory,
 * and DmgMount detaches the volume on success and on error alike. A package goes where the system
 * installer puts it, so its contents are found afterwards by comparing the receipt lists from
 * before and after. Bundles found that way are linked into the install directory and noted in a
 * receipt file. Both installs return a count of at least 1 when they succeed.
 */
#include "installer/installers_macos.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "installer/install_step.hpp"
#include "platform/atomic_file.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/output.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMacosLog = "vorn_lib::core::tools::handlers";

// Callers meet two kinds of failure: a ProcessError, which they report as a failure to run the
// command, and a result whose success() is false, which they must test themselves.
platform::ProcessResult run(std::vector<std::string> argv) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  return platform::run_process(o);
}

// Best effort: the error is dropped. Call it only after a detach, or the removal would walk into
// the mounted volume.
void remove_mount_point(const fs::path& p) {
  std::error_code ec;
  platform::remove_tree(p, ec);
}

// Swallows exceptions and ignores the exit status, since ~DmgMount calls it and an exception
// leaving a destructor would end the program. It may also be called on a folder where nothing is
// mounted.
void force_detach(const fs::path& mount_point) {
  try {
    run({"hdiutil", "detach", "-force", "-quiet", mount_point.string()});
  } catch (const std::exception&) {
  }
}

// On an error part way, the entries gathered so far are still returned, so the caller has to check
// `ec` rather than an empty result.
std::vector<fs::path> readable_entries(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::path> out;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  return out;
}

// Goes into an error message, so a volume that cannot be read gives a placeholder line instead of
// a second error.
std::string volume_description(const fs::path& mount_point) {
  std::error_code ec;
  auto entries = readable_entries(mount_point, ec);
  if (ec) return "  (unable to list contents)";
  std::vector<std::string> lines;
  for (const auto& e : entries) lines.push_back("  - " + text_of(e.filename()));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::vector<std::string> output_lines(const std::string& out) {
  const std::string text = util::utf8_lossy(out);
  std::vector<std::string> lines;
  for (auto line : split_lines(text)) lines.emplace_back(line);
  return lines;
}

// Compares whole path components, not characters: /a/bc is not inside /a/b, while /a/b itself
// counts as inside. Purely lexical; links are not resolved.
bool inside(const fs::path& p, const fs::path& dir) {
  auto [d, q] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
  return d == dir.end();
}

// The bundle a listed file belongs to, joined with the package's volume.
std::optional<fs::path> bundle_of(const std::string& file, const std::string& volume) {
  const bool candidate = ascii_lower(fs::path(file).extension().string()) == ".app" ||
                         unicode_lower(file).find(".app/") != std::string::npos;
  if (!candidate) return std::nullopt;
  const auto at = file.find(".app");
  if (at == std::string::npos) return std::nullopt;
  // Cuts just after the first ".app", so a file deep in a bundle names the outermost one. With
  // volume "/", "Applications/Foo.app/Contents/Info.plist" has the match at 16, keeps 20
  // characters and gives /Applications/Foo.app.
  return fs::path(volume) / file.substr(0, at + 4);
}

// Puts a link to the discovered bundle in the install directory, where the
// user looks for the tool; whatever stood there is cleared first.
void link_into_install_dir(const fs::path& link, const fs::path& target) {
  log::info(kMacosLog, "Creating symlink: {} -> {}", text_of(link), text_of(target));
  std::error_code ec;
  // Looks at the link itself, not its target, so a link whose target is gone is still seen and
  // cleared.
  const auto st = fs::symlink_status(link, ec);
  if (fs::exists(st) || fs::is_symlink(st)) {
    // A link or plain file is removed as a single entry; anything else, such as a bundle copied
    // here earlier, goes as a tree.
    if (fs::is_symlink(st) || fs::is_regular_file(st)) {
      try {
        (void)platform::remove_entry(link);
      } catch (const platform::FsError& e) {
        ec = e.code();
      }
    } else {
      platform::remove_tree(link, ec);
    }
    if (ec) {
      // Failures here are only logged: the package is already installed, and a missing link does
      // not undo that.
      log::warn(kMacosLog, "Failed to remove existing {}: {}", text_of(link), ec.message());
      return;
    }
  }
  try {
    platform::make_link(link, target);
  } catch (const platform::FsError& e) {
    ec = e.code();
  }
  if (ec) log::warn(kMacosLog, "Failed to create symlink {}: {}", text_of(link), ec.message());
}

}  // namespace

// The fallback for exits by exception: it forces the volume off unless detach() was called before.
DmgMount::~DmgMount() {
  if (detached_) return;
  detached_ = true;
  force_detach(mount_point_);
}

void DmgMount::detach() {
  if (detached_) return;
  // Set before the command runs, so a detach that throws is not repeated by the destructor.
  detached_ = true;
  platform::ProcessResult r;
  try {
    r = run({"hdiutil", "detach", "-quiet", mount_point_.string()});
  } catch (const platform::ProcessError&) {
    fail_with_cause("Failed to run hdiutil detach");
  }
  if (r.success()) return;
  // A plain detach can fail while something still uses the volume; only the forced attempt's
  // failure is an error.
  log::warn(kMacosLog, "Normal detach failed, attempting force detach: {}",
            util::utf8_lossy(r.err));
  try {
    r = run({"hdiutil", "detach", "-force", "-quiet", mount_point_.string()});
  } catch (const platform::ProcessError&) {
    fail_with_cause("Failed to run hdiutil detach -force");
  }
  if (!r.success()) {
    throw InstallError(fmt::format("Failed to detach DMG (even with -force): {}", util::utf8_lossy(r.err)));
  }
}

// The name is unique per process and thread, so parallel installs do not share a mount point.
// Threads are numbered from 1 as they first call this: process 4242 gets
// vorn_dmg_4242_ThreadId(1), and the same thread gets the same path on every call.
fs::path dmg_mount_point() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t thread_number = next.fetch_add(1);
  return installer_temp_base() / fmt::format("vorn_dmg_{}_ThreadId({})", ::getpid(), thread_number);
}

std::uint64_t dmg_install(const fs::path& dmg, const fs::path& install_dir) {
  const fs::path mount_point = dmg_mount_point();
  std::error_code ec;
  // A folder may remain from an earlier install under the same name. Detach comes first, so that
  // the removal meets an empty folder and not a mounted image.
  if (fs::exists(fs::symlink_status(mount_point, ec))) {
    force_detach(mount_point);
    remove_mount_point(mount_point);
  }
  try {
    platform::create_directories(mount_point, 0700);
  } catch (...) {
    fail_with_cause("Failed to create DMG mount point directory");
  }
  log::info(kMacosLog, "Mounting DMG: {}", text_of(dmg));
  platform::ProcessResult attach;
  try {
    // Naming the mount point here means the volume's location is known without parsing hdiutil's
    // output.
    attach = run({"hdiutil", "attach", "-nobrowse", "-readonly", "-noverify", "-noautoopen", "-mountpoint",
                  mount_point.string(), dmg.string()});
  } catch (const platform::ProcessError&) {
    fail_with_cause("Failed to run hdiutil attach");
  }
  if (!attach.success()) {
    const std::string err = util::utf8_lossy(attach.err);
    // The license case is told apart only by these phrases in hdiutil's error text, matched with
    // exact case.
    if (err.find("license agreement") != std::string::npos || err.find("Software License") != std::string::npos) {
      throw InstallError(fmt::format(
          "DMG requires accepting a license agreement, which cannot be done in non-interactive mode. Please "
          "mount the DMG manually:\n\n  open \"{}\"\n\nAccept the license, copy the app to the install "
          "directory, then unmount.",
          text_of(dmg)));
    }
    remove_mount_point(mount_point);
    throw InstallError(fmt::format("Failed to mount DMG: {}", err));
  }
  // Made only once the attach succeeded; from here on every way out detaches the volume.
  DmgMount mount(mount_point);
  auto entries = readable_entries(mount_point, ec);
  if (ec) fail_with_code("Failed to read mounted DMG contents", "read directory", mount_point, ec);
  std::vector<fs::path> bundles;
  for (const auto& e : entries) {
    if (ascii_lower(e.extension().string()) == ".app") bundles.push_back(e);
  }
  if (bundles.empty()) {
    // The listing has to be taken while the volume is still mounted. A failing detach is then
    // ignored, so that the missing bundle stays the error reported.
    const std::string description = volume_description(mount_point);
    try {
      mount.detach();
    } catch (const std::exception&) {
    }
    throw InstallError("No .app bundle found in DMG. Contents of mounted volume:\n" + description);
  }
  create_install_dir(install_dir);
  std::uint64_t count = 0;
  for (const auto& bundle : bundles) {
    const std::string name = text_of(bundle.filename());
    const fs::path target = install_dir / bundle.filename();
    log::info(kMacosLog, "Copying {} to {}", name, text_of(target));
    // The old bundle must go first: cp -R onto an existing directory copies into it, giving
    // Foo.app/Foo.app instead of a replacement.
    if (fs::exists(fs::symlink_status(target, ec))) {
      platform::remove_tree(target, ec);
      if (ec) fail_with_code(fmt::format("Failed to remove existing {} before reinstall", text_of(target)), "remove",
                           target, ec);
    }
    platform::ProcessResult copy;
    try {
      copy = run({"cp", "-R", bundle.string(), target.string()});
    } catch (const platform::ProcessError&) {
      fail_with_cause(fmt::format("Failed to run cp -R for {}", name));
    }
    if (!copy.success()) {
      try {
        mount.detach();
      } catch (const std::exception&) {
      }
      throw InstallError(fmt::format("Failed to copy {}: {}", name, util::utf8_lossy(copy.err)));
    }
    ++count;
    log::debug(kMacosLog, "Installed: {}", name);
  }
  // Unlike on the error paths above, a failed detach here fails the install, even though the
  // bundles are already copied.
  try {
    mount.detach();
  } catch (...) {
    fail_with_cause("Failed to detach DMG after installation");
  }
  remove_mount_point(mount_point);
  log::info(kMacosLog, "DMG installation complete: {} app bundle(s) installed", count);
  return count;
}

// A failed listing reads as an empty one; callers cannot tell the two apart.
std::vector<std::string> list_installed_pkg_ids() {
  try {
    auto r = run({"pkgutil", "--pkgs"});
    if (r.success()) return output_lines(r.out);
  } catch (const std::exception&) {
  }
  return {};
}

void run_macos_installer(const fs::path& pkg, const std::string& target) {
  platform::ProcessResult r;
  try {
    r = run({"installer", "-pkg", pkg.string(), "-target", target});
  } catch (const platform::ProcessError&) {
    fail_with_cause("Failed to run macOS `installer` command");
  }
  const std::string out = util::utf8_lossy(r.out);
  const std::string err = util::utf8_lossy(r.err);
  if (!out.empty()) log::debug(kMacosLog, "installer stdout: {}", out);
  if (r.success()) return;
  // Both streams go into the message, as the reason may be in either. pkg_install searches this
  // text for "installer: Error", so rewording it changes when the system-wide attempt is made.
  const std::string detail = err.empty() ? out : out + "\n" + err;
  throw InstallError(fmt::format("installer: Error installing PKG (exit code {}): {}", r.exit_code, detail));
}

// Needs only one of the two fields and joins them with a single slash: volume "/" and location
// "Applications/Foo.app" give /Applications/Foo.app, as does an empty volume with the same
// location.
std::optional<PkgInfo> parse_pkg_info(const std::string& output) {
  std::string volume;
  std::string location;
  for (const auto& line : output_lines(output)) {
    if (line.size() <= 7) continue;
    if (line.starts_with("volume: ")) {
      volume = std::string(trim(std::string_view(line).substr(8)));
    } else if (line.size() >= 10 && line.starts_with("location: ")) {
      location = std::string(trim(std::string_view(line).substr(10)));
    }
  }
  if (volume.empty() && location.empty()) return std::nullopt;
  const std::string path = !volume.empty() && volume.back() == '/' ? volume + location : volume + "/" + location;
  return PkgInfo{volume, path};
}

std::optional<PkgInfo> read_pkg_info(const std::string& id) {
  try {
    auto r = run({"pkgutil", "--pkg-info", id});
    if (r.success()) return parse_pkg_info(r.out);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> list_pkg_files(const std::string& id) {
  try {
    auto r = run({"pkgutil", "--files", id});
    if (r.success()) return output_lines(r.out);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::uint64_t pkg_install(const fs::path& pkg, const fs::path& install_dir) {
  // Taken before the installer runs, since only the difference between the two lists shows what
  // this package added.
  const auto before = list_installed_pkg_ids();
  log::info(kMacosLog, "Installing PKG: {}", text_of(pkg));
  std::string target = "CurrentUserHomeDirectory";
  try {
    run_macos_installer(pkg, target);
  } catch (const InstallError& e) {
    const std::string message = e.what();
    // Every nonzero exit carries "installer: Error" from run_macos_installer and so leads to the
    // system-wide attempt. An installer that could not be run at all matches none of the phrases
    // and is rethrown.
    if (message.find("installer: Error") == std::string::npos && message.find("target volume") == std::string::npos &&
        message.find("not compatible") == std::string::npos) {
      throw;
    }
    log::warn(kMacosLog, "User-space install failed, attempting system-wide install: {}", message);
    target = "/";
    try {
      run_macos_installer(pkg, target);
    } catch (...) {
      // The nested cause is the second attempt's error; the first one appears only in the log.
      fail_with_cause("System-wide PKG install also failed");
    }
  }
  log::info(kMacosLog, "PKG installed successfully to {}",
            target == "/" ? "system-wide (/)" : "user space (CurrentUserHomeDirectory)");
  // With {a, b} before and {a, b, c} after, only c is new. Reinstalling a package whose ID was
  // already listed leaves this empty.
  std::vector<std::string> fresh;
  for (const auto& id : list_installed_pkg_ids()) {
    if (std::find(before.begin(), before.end(), id) == before.end()) fresh.push_back(id);
  }
  log::debug(kMacosLog, "Newly installed package IDs: {}", util::debug_list(fresh));

  std::vector<fs::path> discovered;
  std::error_code ec;
  for (const auto& id : fresh) {
    auto info = read_pkg_info(id);
    if (info && fs::exists(fs::status(info->location_path, ec))) discovered.emplace_back(info->location_path);
    const std::string volume = info ? info->volume : "/";
    auto files = list_pkg_files(id);
    if (!files) continue;
    for (const auto& file : *files) {
      auto bundle = bundle_of(file, volume);
      if (!bundle || !fs::exists(fs::status(*bundle, ec))) continue;
      // Many files of one bundle lead to the same path, which is kept once so that the count is of
      // bundles, not files.
      if (std::find(discovered.begin(), discovered.end(), *bundle) == discovered.end()) discovered.push_back(*bundle);
    }
  }
  try {
    platform::create_directories(install_dir, 0755);
  } catch (...) {
    fail_with_cause("Failed to create install directory for PKG");
  }
  std::uint64_t count = 0;
  // The installer has succeeded by now, so finding nothing new is taken as an update in place and
  // counts as 1. New IDs without a known location are counted by ID instead.
  if (discovered.empty() && fresh.empty()) {
    log::info(kMacosLog,
              "No new package receipts detected; installer succeeded with in-place update");
    count = 1;
  } else if (discovered.empty()) {
    log::info(kMacosLog, "Installed {} new package(s) but could not determine file locations: {}",
              fresh.size(), util::debug_list(fresh));
    count = fresh.size();
  } else {
    count = discovered.size();
    for (const auto& p : discovered) {
      const fs::path link = install_dir / (p.has_filename() ? p.filename() : fs::path("unknown"));
      // Must be tested before linking: for a bundle directly in the install directory the link
      // path is the bundle itself, and clearing the way for the link would delete it.
      if (inside(p, install_dir)) {
        log::info(kMacosLog, "Already in install dir: {}", text_of(p));
      } else if (p.extension() == ".app") {
        link_into_install_dir(link, p);
      } else {
        log::info(kMacosLog, "Discovered install path: {}", text_of(p));
      }
    }
  }
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& p : discovered) paths.push_back(text_of(p));
  try {
    // Records the target actually used, "/" after the system-wide attempt. A receipt that cannot
    // be written does not fail the finished install.
    platform::write_file_atomic(install_dir / ".pkg_receipt.json",
                                to_pretty_json(nlohmann::json{{"discovered_paths", paths},
                                                              {"install_target", target},
                                                              {"package_ids", fresh}}),
                                0644);
  } catch (const std::exception&) {
  }
  log::info(kMacosLog, "PKG installation complete: {} item(s) installed", count);
  return count;
}

}  // namespace vorn::installer
