// The installers of downloaded tool packages, by package kind: archives are
// unpacked into the install directory, a bare executable is copied there.
// Each prints nothing itself; install_with_progress announces the install and
// its completion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "installer/install_step.hpp"

namespace vorn::installer {

enum class PackageKind : std::uint8_t { ZIP, TAR, DMG, PKG, MSI, NSIS, Binary };
std::string_view package_kind_text(PackageKind kind);

// By the name's ending, in any letter case: .zip, .tar.gz/.tgz/.tar.bz2/.tar.xz,
// .dmg, .pkg, .msi, .exe (NSIS); anything else, and names under 4 bytes, Binary.
PackageKind package_kind_from_name(std::string_view name);

// The fewest bytes a program can be: an executable format's magic number
// alone takes four (ELF, Mach-O; a PE or an APK is far longer), and a script
// needs "#!" and its interpreter's path ("#!/x"). A shorter file is no
// program: an empty answer, or a word a server sent in its place. A floor
// any higher would refuse real programs: a launcher script is a few dozen
// bytes.
inline constexpr std::uint64_t kSmallestProgram = 4;

// A package to install: its path (its name gives the installed program's
// name, and messages show it) and, when `fd` is not -1, a descriptor of the
// very file whose checksum was checked. The installers vorn runs itself (a
// program, a ZIP, a tarball) then read that descriptor from its start, never
// the name again; the platforms' own installers (DMG, PKG, MSI, NSIS) are
// other programs, given the path.
struct PackageFile {
  PackageFile(std::filesystem::path path, int fd = -1) : path(std::move(path)), fd(fd) {}

  std::filesystem::path path;
  int fd;
};

// Runs the kind's installer; returns how many files or items it placed.
// An empty package, a program under kSmallestProgram bytes and an archive
// that unpacks to no file are refused ("Cannot install N: ..."): they would
// install nothing. Throws the installer's error (InstallError, causes nested).
std::uint64_t install_package(const PackageFile& file, const std::filesystem::path& install_dir,
                              PackageKind kind, bool elevate);
// True for the kinds whose whole install is what this program writes below
// the install directory (ZIP, TAR, Binary, DMG): they are installed through a
// staging folder. The platform installers (MSI, NSIS, PKG) are given the
// install directory itself, since they record it with the system.
bool installs_through_staging(PackageKind kind);

// install_package into a private staging folder beside `install_dir`
// (".<name>.vorn_staging.<pid>.<hex>"), swapped into place only once the
// installer succeeded: `install_dir` holds the previous install or the whole
// new one, never a part. The previous install is removed after the swap; a
// failed install removes its staging folder, and leftovers of runs that are
// gone are removed first. Throws the installer's error, or InstallError.
std::uint64_t install_staged(const PackageFile& file, const std::filesystem::path& install_dir,
                             PackageKind kind, bool elevate);
// The staging folder's name for `install_dir` and a process.
bool is_staging_name_of(std::string_view name, const std::filesystem::path& install_dir);

// install_package (install_staged for the staged kinds) between a start line
// and a completion line on standard output.
std::uint64_t install_with_progress(const PackageFile& file,
                                    const std::filesystem::path& install_dir,
                                    const std::string& display_name, PackageKind kind, bool elevate);

// Copies the executable into the directory under its own name, executable.
std::uint64_t binary_direct(const PackageFile& source, const std::filesystem::path& install_dir);

// tar_unpack into the install directory, then flatten_single_wrapper; the
// files found below it (collect_extracted_files).
std::vector<std::filesystem::path> tar_extract(const PackageFile& archive,
                                               const std::filesystem::path& install_dir);
// Lifts the contents of a single real wrapper directory (never a link) into
// `dir`. Throws InstallError.
void flatten_single_wrapper(const std::filesystem::path& dir);
// Every entry below `dir` that is not a directory, depth first; links are
// listed, not followed. Empty when `dir` cannot be inspected.
std::vector<std::filesystem::path> collect_extracted_files(const std::filesystem::path& dir);

}  // namespace vorn::installer
