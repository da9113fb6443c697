/*
 * Runs Windows installers without user dialogs, judges them by their exit codes and reports
 * failures as InstallError. Both entry points take the same path: prepare the target directory,
 * start the program through run_program, check the exit code, then delete the source and leave a
 * receipt. Failing to delete the source or to write the receipt does not fail the install. The
 * setup program path has two extra stages, unpacking a ZIP source first and a second start through
 * PowerShell when Windows answers that elevation is required.
 */
#include "installer/installers_windows.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "installer/install_step.hpp"
#include "installer/zip.hpp"
#include "platform/atomic_file.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "util/log.hpp"
#include "util/output.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWindowsLog = "vorn_lib::core::tools::handlers";

// An empty runner selects the real child process. Exceptions from either are left to the callers,
// which treat a failed start differently from other process errors.
platform::ProcessResult run_program(const ProgramRunner& run, std::vector<std::string> argv) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  return run ? run(o) : platform::run_process(o);
}

// The directory as one command-line argument needs it: valid Unicode.
std::string install_dir_text(const fs::path& dir) {
  // The path is refused rather than converted with replacement characters, because a changed name
  // would send the installation to a different folder.
  const std::string text = dir.string();
  if (!util::is_valid_utf8(text)) throw InstallError("Install directory path contains invalid UTF-8");
  return text;
}

// Receipts are a courtesy to the user: a failure to write one is ignored.
void write_receipt(const fs::path& dir, const char* name, const nlohmann::json& receipt) {
  try {
    platform::write_file_atomic(dir / name, to_pretty_json(receipt), 0644);
  } catch (const std::exception&) {
  }
}

std::string fs_failure(std::string_view what, const fs::path& p, const std::error_code& ec) {
  return fmt::format("failed to {} {}: {}", what, platform::quoted_path(p), ec.message());
}

// Why the file could not be removed; nothing when it was. A file that was
// already gone was not removed either.
std::optional<std::error_code> removal_failure(const fs::path& file) {
  try {
    if (platform::remove_entry(file)) return std::nullopt;
    return std::make_error_code(std::errc::no_such_file_or_directory);
  } catch (const platform::FsError& e) {
    return e.code();
  }
}

bool has_exe_extension(const fs::path& p) {
  // Only the last extension counts: "Setup.EXE" matches, "setup.exe.bak" does not.
  return ascii_lower(p.extension().string()) == ".exe";
}

// `ok` tells only whether the directory could be opened. An error during the walk ends it early,
// and the entries read so far are returned with `ok` still true.
std::vector<fs::directory_entry> listing(const fs::path& dir, bool& ok) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  ok = !ec;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
  return out;
}

std::string out_text(const platform::ProcessResult& r) {
  return util::utf8_lossy(r.out);
}
std::string err_text(const platform::ProcessResult& r) {
  return util::utf8_lossy(r.err);
}

// Returns for 0 and 3010 and throws for every other code. 3010 counts as success because the
// package is installed; the restart is left to the user, since msi_install passes /norestart.
void check_msiexec_code(const platform::ProcessResult& r) {
  switch (r.exit_code) {
    case 0:
      log::info(kWindowsLog, "MSI installation completed successfully");
      return;
    case 3010:
      log::warn(kWindowsLog, "MSI installation completed successfully, but a restart is required");
      return;
    case 1259:
      throw InstallError(fmt::format(
          "MSI installation requires administrator privileges. Please run vorn as administrator and try "
          "again.\nExit code: {}\nstdout: {}\nstderr: {}",
          r.exit_code, out_text(r), err_text(r)));
    case 1603:
      throw InstallError(fmt::format(
          "MSI installation failed (exit code 1603). This usually indicates the installer encountered an "
          "error. Check the Windows Event Viewer for more details.\nstdout: {}\nstderr: {}",
          out_text(r), err_text(r)));
    case 1618:
      throw InstallError(
          "Another installation is already in progress. Please wait for it to complete and try again.");
    case 1619:
      throw InstallError(
          "Failed to open the MSI package. The file may be corrupted or not a valid MSI installer.");
    case 1620:
      throw InstallError("Invalid MSI package. The installer may be corrupted or incompatible with this system.");
    case 1633:
      throw InstallError(
          "This MSI package is not supported on this platform. It may require a different version of "
          "Windows or processor architecture.");
    default:
      throw InstallError(fmt::format("MSI installation failed with exit code {}\nstdout: {}\nstderr: {}",
                                     r.exit_code, out_text(r), err_text(r)));
  }
}

// Returns only for 0. The result may come from the setup program itself or from the PowerShell
// script of run_elevated, which passes the setup program's exit code on.
void check_setup_code(const platform::ProcessResult& r) {
  switch (r.exit_code) {
    case 0:
      log::info(kWindowsLog, "NSIS installation completed successfully");
      return;
    case 1:
      throw InstallError(fmt::format(
          "NSIS installation failed (exit code 1). The installer may have encountered an error or was "
          "cancelled.\nstdout: {}\nstderr: {}",
          out_text(r), err_text(r)));
    case 2:
      throw InstallError(
          "NSIS installation was aborted (exit code 2). The installer's script may have encountered a "
          "critical error.");
    // Here 740 is an exit code: elevated_setup_script exits with it when Start-Process fails, for
    // example because the prompt was declined. A setup program that cannot start for lack of
    // rights shows up as a SpawnError instead, which nsis_install handles.
    case kElevationRequired:
      throw InstallError(fmt::format(
          "Installation was cancelled \u2014 administrator privileges were not granted.\nYou can also "
          "install by running vorn as administrator.\nstderr: {}",
          err_text(r)));
    default:
      throw InstallError(fmt::format("NSIS installation failed with exit code {}\nstdout: {}\nstderr: {}",
                                     r.exit_code, out_text(r), err_text(r)));
  }
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The notice goes out before PowerShell starts, so the user knows why a prompt appears. A
// PowerShell that cannot be started becomes an InstallError here; a declined prompt returns
// normally and is judged by check_setup_code.
platform::ProcessResult run_elevated(const ProgramRunner& run, const fs::path& setup, const std::string& dir) {
  write_stderr("\n*** Requesting administrator privileges ***\n");
  write_stderr("Depending on your UAC settings, a Windows UAC dialog may appear.\n");
  write_stderr("If prompted, please accept it to continue the installation.\n");
  write_stderr("If no dialog appears, elevation was granted automatically.\n\n");
  try {
    return run_program(run, {"powershell", "-NoProfile", "-Command", elevated_setup_script(text_of(setup), dir)});
  } catch (const platform::ProcessError&) {
    fail_with_cause(
        "Failed to launch elevated installer via PowerShell. You may need to run vorn as administrator instead.");
  }
}

// Unpacks a ZIP source into the extraction folder and finds the setup
// program in it.
fs::path setup_from_zip(const fs::path& source, const fs::path& folder) {
  log::info(kWindowsLog, "Source is a ZIP archive, extracting to find NSIS installer: {}",
            text_of(source));
  std::error_code ec;
  // A folder left by an earlier process with the same pid could hold an old .exe that
  // find_nsis_installer would pick up. symlink_status looks at the entry itself, so a dangling
  // link is noticed too.
  if (fs::exists(fs::symlink_status(folder, ec))) platform::remove_tree(folder, ec);
  try {
    platform::create_directories(folder, 0700);
  } catch (...) {
    fail_with_cause("Failed to create temp directory for NSIS extraction");
  }
  zip_extract(source, folder);
  auto setup = find_nsis_installer(folder);
  if (!setup) throw InstallError(fmt::format("No .exe installer found inside ZIP archive: {}", text_of(source)));
  log::info(kWindowsLog, "Found NSIS installer in ZIP: {}", text_of(*setup));
  return *setup;
}

}  // namespace

std::string powershell_single_quoted(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_decode(text, i, cp);
    // A byte that does not decode is copied alone, which also keeps the loop moving forward.
    if (n == 0) n = 1;
    const std::string_view piece = text.substr(i, n);
    out.append(piece);
    // The whole encoded character is repeated, not one byte of it: "it's" becomes "it''s", and the
    // three bytes of U+2019 are appended twice.
    if (cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B)) out.append(piece);
    i += n;
  }
  return out;
}

// Doubled braces are fmt's escape for literal ones. -ErrorAction Stop turns a failed start into an
// exception that the catch block maps to exit code 740, while -Wait and -PassThru make the setup
// program's own exit code available in $p. Both texts sit inside single quotes, hence the quoting
// of each.
std::string elevated_setup_script(std::string_view setup_program, std::string_view install_dir) {
  return fmt::format(
      "try {{ $p = Start-Process -FilePath '{}' -ArgumentList '/S','/D={}' -Verb RunAs -Wait -PassThru "
      "-ErrorAction Stop; exit $p.ExitCode }} catch {{ Write-Error $_.Exception.Message; exit 740 }}",
      powershell_single_quoted(setup_program), powershell_single_quoted(install_dir));
}

std::optional<fs::path> find_nsis_installer(const fs::path& dir) {
  bool ok = false;
  auto entries = listing(dir, ok);
  if (!ok) return std::nullopt;
  std::error_code ec;
  // Files of this level win over anything deeper: with "a/tool.exe" and "setup.exe" the result is
  // "setup.exe". The descent below is depth-first, so the first subfolder that yields a match ends
  // the search.
  for (const auto& e : entries) {
    if (fs::is_regular_file(e.path(), ec) && has_exe_extension(e.path())) return e.path();
  }
  for (const auto& e : listing(dir, ok)) {
    if (!fs::is_directory(e.path(), ec)) continue;
    if (auto found = find_nsis_installer(e.path())) return found;
  }
  return std::nullopt;
}

// The name test is by substring: "Uninstall.exe" matches, "unins000.exe" does not. A directory
// that cannot be listed gives the same empty result as one without a match.
std::optional<fs::path> find_uninstaller(const fs::path& dir) {
  bool ok = false;
  for (const auto& e : listing(dir, ok)) {
    const std::string name = unicode_lower(util::utf8_lossy(e.path().filename().string()));
    if (name.size() >= 4 && name.ends_with(".exe") && name.find("uninst") != std::string::npos) return e.path();
  }
  return std::nullopt;
}

std::uint64_t msi_install(const fs::path& msi, const fs::path& install_dir, const ProgramRunner& run) {
  create_install_dir(install_dir);
  const std::string dir = install_dir_text(install_dir);
  log::info(kWindowsLog, "Installing MSI: {}", text_of(msi));
  log::info(kWindowsLog, "Install directory: {}", dir);
  platform::ProcessResult r;
  try {
    // /passive shows progress without asking questions. INSTALLDIR is a property handed to the
    // package, and it is up to the package to use it.
    r = run_program(run, {"msiexec", "/i", msi.string(), "/passive", "/norestart", "INSTALLDIR=" + dir});
  } catch (const platform::ProcessError&) {
    fail_with_cause("Failed to run msiexec");
  }
  check_msiexec_code(r);
  // Reached only when check_msiexec_code accepted the result, so a failed installation leaves the
  // package in place for another try.
  if (const auto ec = removal_failure(msi)) {
    log::warn(kWindowsLog, "Failed to delete MSI file after installation: {}. Error: {}",
              text_of(msi), fs_failure("remove file", msi, *ec));
  } else {
    log::debug(kWindowsLog, "Deleted MSI file: {}", text_of(msi));
  }
  write_receipt(install_dir, ".msi_receipt.json",
                {{"install_dir", text_of(install_dir)}, {"installed_at", install_time_now()}, {"msi_path", text_of(msi)}});
  log::info(kWindowsLog, "MSI installation complete");
  return 1;
}

std::uint64_t nsis_install(const fs::path& source, const fs::path& install_dir, bool elevate,
                           const ProgramRunner& run) {
  std::optional<fs::path> folder;
  fs::path setup = source;
  if (source.extension() == ".zip") {
    // The pid keeps the folders of processes running at the same time apart. A set `folder` also
    // marks that there is something to remove at the end.
    folder = installer_temp_base() / fmt::format("vorn_nsis_extract_{}", ::getpid());
    setup = setup_from_zip(source, *folder);
  }
  try {
    platform::create_directories(install_dir, 0755);
  } catch (...) {
    // An elevated setup program may create the folder itself.
    if (!elevate) fail_with_cause("Failed to create install directory");
  }
  const std::string dir = install_dir_text(install_dir);
  log::info(kWindowsLog, "Installing NSIS package: {}", text_of(setup));
  log::info(kWindowsLog, "Install directory: {}", dir);
  platform::ProcessResult r;
  try {
    // /D= has to stay the last argument, because an NSIS program takes the rest of the command
    // line as the directory.
    r = run_program(run, {setup.string(), "/S", "/D=" + dir});
  } catch (const platform::SpawnError& e) {
    // Only the elevation error leads to a second attempt; any other start failure ends the install
    // with its cause nested.
    if (e.os_error() != kElevationRequired) fail_with_cause("Failed to run NSIS installer");
    if (!elevate) {
      throw InstallError(
          "The installer requires administrator privileges (OS error 740).\n\nRe-run your command with "
          "--elevate to retry with elevation.\n\nThis may trigger a Windows UAC prompt requiring user "
          "interaction (depending on your UAC settings, the prompt may be skipped automatically). Do not "
          "use --elevate in unattended or automated environments without ensuring a user is present to "
          "accept a potential prompt.");
    }
    // This runs inside the handler, so the ProcessError handler below does not see what it throws;
    // run_elevated does its own conversion.
    r = run_elevated(run, setup, dir);
  } catch (const platform::ProcessError&) {
    fail_with_cause("Failed to run NSIS installer");
  }
  check_setup_code(r);
  // Searched for after the setup program has finished, since that program is what puts the
  // uninstaller there.
  const auto uninstaller = find_uninstaller(install_dir);
  write_receipt(install_dir, ".nsis_receipt.json",
                {{"exe_path", text_of(setup)},
                 {"install_dir", text_of(install_dir)},
                 {"installed_at", install_time_now()},
                 {"uninstaller", uninstaller ? nlohmann::json(text_of(*uninstaller)) : nlohmann::json(nullptr)}});
  if (uninstaller) {
    log::info(kWindowsLog, "Found uninstaller: {}", text_of(*uninstaller));
  } else {
    log::debug(kWindowsLog, "No uninstaller found in install directory");
  }
  std::error_code ec;
  // The extraction folder goes after the setup program has run from it. A failed removal is only
  // logged, as the installation is already done.
  if (folder) {
    platform::remove_tree(*folder, ec);
    if (ec)
      log::warn(kWindowsLog, "Failed to clean up temp directory: {}. Error: {}", text_of(*folder),
                ec.message());
  }
  // `source` is what the caller passed, so for a ZIP this deletes the archive; the extracted setup
  // program went with the folder.
  if (const auto failure = removal_failure(source)) {
    log::warn(kWindowsLog, "Failed to delete installer source after installation: {}. Error: {}",
              text_of(source), fs_failure("remove file", source, *failure));
  } else {
    log::debug(kWindowsLog, "Deleted installer source: {}", text_of(source));
  }
  log::info(kWindowsLog, "NSIS installation complete");
  return 1;
}

}  // namespace vorn::installer
