// The installers of Windows packages: an MSI package through `msiexec`, and
// an NSIS setup program (or a ZIP archive holding one) run silently, with a
// retry through PowerShell's elevation prompt when the setup program demands
// administrator rights and the caller allows it. Each leaves a receipt in the
// install directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace vorn::installer {

// How the installers start programs: the child runner, unless a test puts a
// runner of its own in its place (to report a start failure only Windows
// produces, such as error 740).
using ProgramRunner = std::function<platform::ProcessResult(const platform::ProcessOptions&)>;

// Windows' ERROR_ELEVATION_REQUIRED, reported when a program cannot start
// without administrator rights.
inline constexpr int kElevationRequired = 740;

// Returns 1. Throws InstallError.
std::uint64_t msi_install(const std::filesystem::path& msi, const std::filesystem::path& install_dir,
                          const ProgramRunner& run = {});
// Returns 1. Throws InstallError (causes nested).
std::uint64_t nsis_install(const std::filesystem::path& source, const std::filesystem::path& install_dir,
                           bool elevate, const ProgramRunner& run = {});

// The first regular file ending in ".exe" (ASCII case ignored) directly in
// `dir`, else the first found in its subfolders, in listing order.
std::optional<std::filesystem::path> find_nsis_installer(const std::filesystem::path& dir);
// The first entry directly in `dir` whose lower-cased name ends in ".exe" and
// contains "uninst".
std::optional<std::filesystem::path> find_uninstaller(const std::filesystem::path& dir);

// A text inside a PowerShell single-quoted string: every single quote,
// typographic ones (U+2018 to U+201B) included, doubled; PowerShell ends the
// string at any of them.
std::string powershell_single_quoted(std::string_view text);
// The script that starts the setup program through the elevation prompt.
std::string elevated_setup_script(std::string_view setup_program, std::string_view install_dir);

}  // namespace vorn::installer
