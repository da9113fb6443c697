/*
 * Builds the app errors with their message prefixes and installs an APK. install_apk first checks
 * the file, then picks the device, then runs the installer. A missing file is thrown, while an
 * AdbError from the installer turns into an unsuccessful result whose text install_failure_message
 * picks.
 */
#include "core/app.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "adb/error.hpp"
#include "util/text.hpp"

namespace vorn::core {

AppError AppError::apk_not_found(const std::string& path) {
  return AppError(Kind::ApkNotFound, fmt::format("APK file not found: {}", path));
}
AppError AppError::package_not_found(const std::string& package) {
  return AppError(Kind::PackageNotFound, fmt::format("Package not found: {}", package));
}
AppError AppError::install_failed(const std::string& reason) {
  return AppError(Kind::InstallFailed, fmt::format("Installation failed: {}", reason));
}
AppError AppError::uninstall_failed(const std::string& reason) {
  return AppError(Kind::UninstallFailed, fmt::format("Uninstall failed: {}", reason));
}
AppError AppError::launch_failed(const std::string& reason) {
  return AppError(Kind::LaunchFailed, fmt::format("Launch failed: {}", reason));
}
AppError AppError::clear_failed(const std::string& reason) {
  return AppError(Kind::ClearFailed, fmt::format("Clear data failed: {}", reason));
}
AppError AppError::adb(const std::exception& error) {
  return AppError(Kind::Adb, fmt::format("ADB error: {}", error.what()));
}
AppError AppError::settings(const std::exception& error) {
  return AppError(Kind::Settings, fmt::format("Settings error: {}", error.what()));
}

// The first matching line wins, so later INSTALL_FAILED lines are dropped. The search takes the
// marker anywhere in a line and returns that line whole.
std::string install_failure_message(std::string_view error_text) {
  for (auto line : split_lines(error_text)) {
    if (line.find("INSTALL_FAILED") != std::string_view::npos) return std::string(line);
  }
  return std::string(trim(error_text));
}

InstallResult install_apk(const adb::ClientAndDefault& client, const std::string& apk_path,
                          const std::optional<std::string>& device,
                          const adb::InstallOptions& options) {
  struct stat status {};
  if (::stat(apk_path.c_str(), &status) != 0) throw AppError::apk_not_found(apk_path);
  // Outside the try block, so an error from choosing the device reaches the caller and does not
  // become a failed result.
  adb::AdbClient target = adb::AdbClient::for_device(client, device);
  // Starts out as a success; the handler below overwrites both fields when the installer throws an
  // AdbError.
  InstallResult result{apk_path, "Success", true};
  try {
    target.install(apk_path, options);
  } catch (const adb::AdbError& e) {
    result.success = false;
    result.message = install_failure_message(e.what());
  }
  return result;
}

}  // namespace vorn::core
