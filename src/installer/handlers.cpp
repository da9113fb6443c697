/*
 * Installs one package file into a directory and returns a count of files. install_with_progress
 * prints the messages and picks the route: kinds that can be staged go through install_staged,
 * which has install_package fill a new sibling folder and then swaps that folder into place, while
 * the others run install_package on the real directory. install_package refuses hollow packages,
 * then dispatches by PackageKind, following a ZIP whose one file is a .dmg or .pkg into that
 * file's installer. Staging folders carry the process id in their name, which lets a later install
 * recognise and remove those whose process is gone.
 */
#include "installer/handlers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "installer/installers_macos.hpp"
#include "installer/installers_windows.hpp"
#include "installer/progress.hpp"
#include "installer/zip.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHandlersLog = "vorn_lib::core::tools::handlers";

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The code a change by path failed with; none when it was made.
std::error_code failure_of(const std::function<void()>& change) {
  // An FsError becomes a code, so callers can choose by it what to try next; other exceptions pass
  // through.
  try {
    change();
  } catch (const platform::FsError& e) {
    return e.code();
  }
  return {};
}

// Adds the files under dir to out, descending into subdirectories. Links are recorded and not
// entered, so a link to a directory can lead neither out of the tree nor into a loop. A directory
// leaves no entry of its own, so an empty one does not show in the list.
void collect(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) fail_with_code(fmt::format("Failed to read extracted directory {}", dir.string()), "read directory", dir, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      fail_with_code(fmt::format("Failed to read directory entry under {}", dir.string()),
                     "read directory", dir, ec);
    }
    const fs::path p = dir / it->path().filename();
    auto st = fs::symlink_status(p, ec);
    if (ec) {
      fail_with_code(fmt::format("Failed to read file type for extracted path {}", p.string()),
                     "read file type of", p, ec);
    }
    if (fs::is_directory(st) && !fs::is_symlink(st)) {
      collect(p, out);
    } else {
      out.push_back(p);
    }
  }
  // A failing increment turns the iterator into the end iterator, which stops the loop, so the
  // error is seen here; without this check a partial list would pass for a whole one.
  if (ec) fail_with_code(fmt::format("Failed to read directory entry under {}", dir.string()), "read directory", dir, ec);
}

}  // namespace

std::string_view package_kind_text(PackageKind kind) {
  switch (kind) {
    case PackageKind::ZIP: return "ZIP";
    case PackageKind::TAR: return "TAR";
    case PackageKind::DMG: return "DMG";
    case PackageKind::PKG: return "PKG";
    case PackageKind::MSI: return "MSI";
    case PackageKind::NSIS: return "NSIS";
    case PackageKind::Binary: return "Binary";
  }
  return "Binary";
}

// Case is ignored: "Tool.TAR.GZ" is TAR. A name with no listed ending is a Binary, "tool.gz"
// included. No ending in the table is the tail of another, so their order does not matter.
PackageKind package_kind_from_name(std::string_view name) {
  const std::string n = unicode_lower(name);
  if (n.size() < 4) return PackageKind::Binary;
  const std::pair<std::string_view, PackageKind> endings[] = {
      {".zip", PackageKind::ZIP},     {".tar.gz", PackageKind::TAR}, {".tgz", PackageKind::TAR},
      {".tar.bz2", PackageKind::TAR}, {".tar.xz", PackageKind::TAR}, {".dmg", PackageKind::DMG},
      {".pkg", PackageKind::PKG},     {".msi", PackageKind::MSI},    {".exe", PackageKind::NSIS},
  };
  for (const auto& [tail, kind] : endings) {
    if (ends_with(n, tail)) return kind;
  }
  return PackageKind::Binary;
}

std::uint64_t binary_direct(const PackageFile& package, const fs::path& install_dir) {
  const fs::path& source = package.path;
  if (!source.has_filename()) throw InstallError("Binary path has no filename");
  const fs::path target = install_dir / source.filename();
  log::info(kHandlersLog, "Installing binary: {} -> {}", source.string(), target.string());
  create_install_dir(install_dir);
  // A download arrives without execute bits; the installed program needs them
  // wherever it may be read.
  struct stat st {};
  mode_t mode = 0755;
  if ((package.fd >= 0 ? ::fstat(package.fd, &st) : ::stat(source.c_str(), &st)) == 0) {
    // Keeps the permission bits and drops setuid, setgid and sticky. Then each read bit, moved
    // down two places, sets the matching execute bit: 0644 gives 0444 >> 2 = 0111, so 0755, and
    // 0600 gives 0700. If the file cannot be examined, mode stays 0755.
    mode = st.st_mode & 0777;
    mode |= (mode & 0444) >> 2;
  }
  try {
    if (package.fd >= 0) {
      platform::copy_file(package.fd, source, target, mode);
    } else {
      platform::copy_file(source, target, mode);
    }
  } catch (const platform::FsError& e) {
    try {
      throw platform::FsError(fmt::format("failed to copy file from {} to {}: {}", source.string(),
                                          target.string(), e.code().message()),
                              e.code());
    } catch (...) {
      fail_with_cause(fmt::format("Failed to copy binary from {} to {}", source.string(), target.string()));
    }
  }
  log::info(kHandlersLog, "Binary installed: {}", target.string());
  return 1;
}

std::vector<fs::path> collect_extracted_files(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) return {};
  std::vector<fs::path> out;
  collect(dir, out);
  return out;
}

// With tool-1.2/bin and tool-1.2/README alone in dir, the result is dir/bin and dir/README. An
// empty dir, a single file, or two or more entries are left as they are. One level is removed, so
// a wrapper inside the wrapper stays.
void flatten_single_wrapper(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) fail_with_code("Failed to read install directory after extraction", "read directory", dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (entries.size() != 1) return;
  // Only a real folder: a link to somewhere else must never have that
  // place's contents moved in here.
  auto st = fs::symlink_status(entries.front(), ec);
  if (ec || !fs::is_directory(st) || fs::is_symlink(st)) return;
  const fs::path wrapper = entries.front();
  log::info(kHandlersLog, "Flattening single wrapper directory: {}", wrapper.filename().string());
  fs::directory_iterator inner(wrapper, ec);
  if (ec) fail_with_code("Failed to read wrapper directory", "read directory", wrapper, ec);
  // The whole listing is read before anything moves, since renaming entries out of a directory
  // while iterating over it may skip some.
  std::vector<fs::path> items;
  for (; inner != fs::directory_iterator(); inner.increment(ec)) {
    if (ec) fail_with_code("Failed to read wrapper directory entry", "read directory", wrapper, ec);
    items.push_back(inner->path());
  }
  if (ec) fail_with_code("Failed to read wrapper directory entry", "read directory", wrapper, ec);
  for (const auto& item : items) {
    const fs::path to = dir / item.filename();
    ec = failure_of([&] { platform::rename_entry(item, to); });
    if (ec) {
      fail_with_code(fmt::format("Failed to move {} to {}", item.string(), to.string()), "rename", item, ec);
    }
  }
  ec = failure_of([&] { (void)platform::remove_entry(wrapper); });
  if (ec) fail_with_code(fmt::format("Failed to remove wrapper directory {}", wrapper.string()), "remove directory", wrapper, ec);
}

std::vector<fs::path> tar_extract(const PackageFile& package, const fs::path& install_dir) {
  const fs::path& archive = package.path;
  create_install_dir(install_dir);
  log::info(kHandlersLog, "Extracting TAR archive {} to {}", archive.string(),
            install_dir.string());
  if (package.fd >= 0) {
    tar_unpack(package.fd, archive, install_dir);
  } else {
    tar_unpack(archive, install_dir);
  }
  // Comes before the listing, because flattening moves the files and the returned paths must show
  // where they ended up.
  flatten_single_wrapper(install_dir);
  auto files = collect_extracted_files(install_dir);
  log::info(kHandlersLog, "Extracted {} files", files.size());
  return files;
}

namespace {

// The name of the file being installed, as a message shows it.
std::string shown_name(const fs::path& file) {
  return util::utf8_lossy(file.filename().string());
}

// A package that cannot hold what its kind installs is refused before its
// installer runs, so that nothing is installed or recorded: an empty file is
// no archive, image or installer (a server may well answer with one), and a
// program shorter than kSmallestProgram is no program.
void refuse_hollow_package(const PackageFile& package, PackageKind kind) {
  const fs::path& file = package.path;
  struct stat st {};
  // One that cannot be read is its installer's to report.
  if ((package.fd >= 0 ? ::fstat(package.fd, &st) : ::stat(file.c_str(), &st)) != 0 ||
      !S_ISREG(st.st_mode)) {
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) throw InstallError(fmt::format("Cannot install {}: the file is empty", shown_name(file)));
  if (kind == PackageKind::Binary && size < kSmallestProgram) {
    throw InstallError(
        fmt::format("Cannot install {}: its {} bytes are too few for a program", shown_name(file), size));
  }
}

// An archive that unpacked to no file installs nothing.
std::vector<fs::path> refuse_empty_archive(std::vector<fs::path> files, const fs::path& archive) {
  if (files.empty()) {
    throw InstallError(fmt::format("Cannot install {}: the archive holds no files", shown_name(archive)));
  }
  return files;
}

// The installer of one kind. DMG, PKG, MSI and NSIS packages are handed to
// their platform's own installer programs.
std::vector<fs::path> unzip(const PackageFile& package, const fs::path& install_dir) {
  // An open descriptor is preferred, since it keeps naming the same file even if something else is
  // put at the path.
  return package.fd >= 0 ? zip_extract(package.fd, install_dir) : zip_extract(package.path, install_dir);
}

std::uint64_t run_installer(const PackageFile& package, const fs::path& install_dir, PackageKind kind,
                            bool elevate) {
  refuse_hollow_package(package, kind);
  const fs::path& file = package.path;
  switch (kind) {
    case PackageKind::Binary: return binary_direct(package, install_dir);
    case PackageKind::TAR: return refuse_empty_archive(tar_extract(package, install_dir), file).size();
    case PackageKind::ZIP: return refuse_empty_archive(unzip(package, install_dir), file).size();
    case PackageKind::DMG: return dmg_install(file, install_dir);
    case PackageKind::PKG: return pkg_install(file, install_dir);
    case PackageKind::MSI: return msi_install(file, install_dir);
    case PackageKind::NSIS: return nsis_install(file, install_dir, elevate);
  }
  throw InstallError(fmt::format("{} packages cannot be installed on this build", package_kind_text(kind)));
}

}  // namespace

std::uint64_t install_package(const PackageFile& file, const fs::path& install_dir, PackageKind kind,
                              bool elevate) {
  if (kind != PackageKind::ZIP) return run_installer(file, install_dir, kind, elevate);
  refuse_hollow_package(file, kind);
  const auto files = refuse_empty_archive(unzip(file, install_dir), file.path);
  if (files.size() != 1) return files.size();
  // A ZIP that only wraps a disk image or a package goes on to that installer.
  const std::string text = unicode_lower(util::utf8_lossy(files.front().string()));
  // Other single files, an .exe or .msi among them, count as the installed content and are not
  // run.
  if (!ends_with(text, ".dmg") && !ends_with(text, ".pkg")) return 1;
  const PackageKind nested = package_kind_from_name(text);
  log::info(kHandlersLog, "ZIP contained nested installer: {}; chaining to {} handler",
            files.front().string(), package_kind_text(nested));
  // The nested package lies in install_dir itself. It is discarded after its installer has
  // succeeded, so that it does not stay among the installed files, and the count returned is the
  // nested installer's.
  const std::uint64_t count = run_installer(files.front(), install_dir, nested, elevate);
  platform::discard_entry(files.front());
  return count;
}

// PKG, MSI and NSIS installers may record the directory they are given, and a staging path is gone
// after the swap, so these kinds work on the real directory.
bool installs_through_staging(PackageKind kind) {
  switch (kind) {
    case PackageKind::ZIP:
    case PackageKind::TAR:
    case PackageKind::Binary:
    case PackageKind::DMG: return true;
    case PackageKind::PKG:
    case PackageKind::MSI:
    case PackageKind::NSIS: return false;
  }
  return false;
}

namespace {

constexpr std::string_view kStagingMark = ".vorn_staging.";

// ".<name>.vorn_staging." for the install directory, the name shortened so
// that the whole stays a valid file name.
std::string staging_prefix(const fs::path& install_dir) {
  std::string name = install_dir.filename().string();
  // With a NAME_MAX of 255 this leaves 255 - 1 - 14 - 32 = 208 bytes for the name: 1 goes to the
  // leading dot, 14 to the mark, and 32 are kept for the process id, dot and eight hex digits that
  // callers append. Long names equal in their first 208 bytes share a prefix.
  const std::size_t room = NAME_MAX - 1 - kStagingMark.size() - 32;
  if (name.size() > room) name.resize(room);
  return "." + name + std::string(kStagingMark);
}

std::uint32_t random_suffix() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
  return static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// A fresh folder of this process beside the install directory, created
// exclusively under a name nobody could have planted.
fs::path make_staging_dir(const fs::path& install_dir) {
  // A sibling of install_dir is as a rule on the same file system, which the later exchange or
  // rename needs.
  const fs::path parent = install_dir.parent_path();
  create_install_dir(parent);
  try {
    const platform::Folder folder = platform::Folder::open(parent.empty() ? fs::path(".") : parent);
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Gives for example ".tool.vorn_staging.4242.0a1b2c3d" for an install_dir named tool.
      // is_staging_name_of reads this form back, so the two must change together.
      const std::string name =
          fmt::format("{}{}.{:08x}", staging_prefix(install_dir), ::getpid(), random_suffix());
      if (folder.make_new(name, 0755)) return parent / name;
    }
    throw platform::fs_error(fmt::format("failed to create directory {}", platform::quoted_path(parent)), EEXIST);
  } catch (...) {
    fail_with_cause("Failed to create install directory");
  }
}

// Staging folders of installs that were killed (their process is gone), and
// previous installs a killed swap left behind.
void remove_stale_staging(const fs::path& install_dir) {
  std::error_code ec;
  fs::directory_iterator it(install_dir.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_staging_name_of(name, install_dir)) continue;
    const std::string rest = name.substr(staging_prefix(install_dir).size());
    // stol cannot throw here and the value fits a pid_t: is_staging_name_of has let through just
    // names with one to nine digits before the dot.
    const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, rest.find('.'))));
    // Signal 0 sends nothing and just asks whether the process exists. ESRCH means it is gone; any
    // other error, such as EPERM for another user's process, leaves the folder alone. Folders with
    // this process's own id are skipped, as another thread may be using them.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    log::debug(kHandlersLog, "Removing the staging folder of an install that did not finish: {}",
               it->path().string());
    std::error_code ignored;
    platform::remove_tree(it->path(), ignored);
  }
}

// For clean-up once the outcome is settled: a failure is logged and neither turns a finished
// install into an error nor replaces the exception being thrown.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  platform::remove_tree(path, ec);
  if (ec) log::debug(kHandlersLog, "Failed to remove {}: {}", path.string(), ec.message());
}

// Puts the complete staging folder where the install belongs. Where the
// previous install stands, the two trade places in one step, so the folder is
// never missing or half-made; the previous install then goes.
void swap_into_place(const fs::path& staging, const fs::path& install_dir) {
  // Throws from err, with both paths in the cause. The steps below count on it not returning.
  auto fail = [&](int err) {
    try {
      throw platform::fs_error(fmt::format("failed to rename {} to {}", platform::quoted_path(staging),
                                           platform::quoted_path(install_dir)),
                               err);
    } catch (...) {
      fail_with_cause(fmt::format("Failed to move the new install into place at {}", install_dir.string()));
    }
  };
  std::error_code ec = failure_of([&] { platform::exchange_entries(staging, install_dir); });
  if (!ec) {
    // After the exchange the staging path holds the previous install.
    remove_quietly(staging);
    return;
  }
  if (ec == std::errc::no_such_file_or_directory) {
    ec = failure_of([&] { platform::rename_entry(staging, install_dir); });
    if (ec) fail(ec.value());
    return;
  }
  // EINVAL and ENOSYS are taken to mean that the exchange is not supported; other errors are
  // final.
  if (ec != std::errc::invalid_argument && ec != std::errc::function_not_supported) fail(ec.value());
  // A file system that cannot exchange: the previous install steps aside
  // under a staging name (removed by a later install if this one is killed).
  const fs::path old = install_dir.parent_path() / fmt::format("{}{}.{:08x}", staging_prefix(install_dir),
                                                               ::getpid(), random_suffix());
  // Between the two renames install_dir is missing for a moment, which the exchange above avoids.
  ec = failure_of([&] { platform::rename_entry(install_dir, old); });
  if (ec) fail(ec.value());
  ec = failure_of([&] { platform::rename_entry(staging, install_dir); });
  if (ec) {
    // The previous install back in its place, as far as it goes.
    (void)failure_of([&] { platform::rename_entry(old, install_dir); });
    // ec still holds the error of the failed move; the result of moving the previous install back
    // was dropped.
    fail(ec.value());
  }
  remove_quietly(old);
}

}  // namespace

// Accepts the prefix, one to nine decimal digits, a dot and eight lower-case hex digits. For
// "4242.0a1b2c3d" after the prefix, dot is 4 and 13 - 4 - 1 = 8, so it passes; "4242.0A1B2C3D"
// does not. The check has to be strict because remove_stale_staging deletes folders by it.
bool is_staging_name_of(std::string_view name, const fs::path& install_dir) {
  const std::string prefix = staging_prefix(install_dir);
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  const auto dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 9 || rest.size() - dot - 1 != 8) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i == dot) continue;
    const char c = rest[i];
    const bool digit = c >= '0' && c <= '9';
    if (i < dot ? !digit : !(digit || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Order matters: old leftovers go first, then the new folder is filled, and install_dir itself is
// touched by the final swap alone, so a package that fails to unpack leaves the previous install
// as it was.
std::uint64_t install_staged(const PackageFile& file, const fs::path& install_dir, PackageKind kind,
                             bool elevate) {
  remove_stale_staging(install_dir);
  const fs::path staging = make_staging_dir(install_dir);
  std::uint64_t count = 0;
  try {
    count = install_package(file, staging, kind, elevate);
    swap_into_place(staging, install_dir);
  } catch (...) {
    // Covers a failed swap too: the staging folder is removed and the first exception goes on to
    // the caller.
    remove_quietly(staging);
    throw;
  }
  return count;
}

std::uint64_t install_with_progress(const PackageFile& file, const fs::path& install_dir,
                                    const std::string& display_name, PackageKind kind, bool elevate) {
  if (install_output_is_terminal()) {
    print_install_text(fmt::format("Installing {} to {}...\n", display_name, install_dir.string()));
  } else {
    print_install_text(fmt::format("[install] Extracting {} to {}\n", display_name, install_dir.string()));
  }
  const auto start = std::chrono::steady_clock::now();
  // If this throws, no closing line is printed and the exception passes straight to the caller.
  const std::uint64_t count = installs_through_staging(kind) ? install_staged(file, install_dir, kind, elevate)
                                                             : install_package(file, install_dir, kind, elevate);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (install_output_is_terminal()) {
    print_install_text(fmt::format("Extracted {} files in {:.1f}s.\n", count, secs));
  } else {
    print_install_text(fmt::format("[install] Complete: {} files in {:.1f}s\n", count, secs));
  }
  return count;
}

}  // namespace vorn::installer
