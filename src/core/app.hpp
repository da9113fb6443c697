// Device logic of the app operations: the app error and the APK install with
// its result.
#pragma once

#include <optional>
#include <string>

#include "adb/backend.hpp"
#include "adb/client.hpp"
#include "util/error.hpp"

namespace vorn::core {

class AppError : public Error {
 public:
  enum class Kind {
    ApkNotFound,
    PackageNotFound,
    InstallFailed,
    UninstallFailed,
    LaunchFailed,
    ClearFailed,
    Adb,
    Settings
  };

  static AppError apk_not_found(const std::string& path);
  static AppError package_not_found(const std::string& package);
  static AppError install_failed(const std::string& reason);
  static AppError uninstall_failed(const std::string& reason);
  static AppError launch_failed(const std::string& reason);
  static AppError clear_failed(const std::string& reason);
  // "ADB error: …" / "Settings error: …" with the wrapped error's text; throw
  // them with std::throw_with_nested so that the wrapped error is the cause.
  static AppError adb(const std::exception& error);
  static AppError settings(const std::exception& error);

  Kind kind() const { return kind_; }

 private:
  AppError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind_;
};

struct InstallResult {
  std::string apk;
  std::string message;
  bool success = false;

  bool operator==(const InstallResult&) const = default;
};

// Installs the APK on `device`, else the settings' default device, else the
// one the transport picks. A failed install is a result, not an error: its
// message is the installer's INSTALL_FAILED line when there is one. Throws
// AppError (ApkNotFound) when the file cannot be examined.
InstallResult install_apk(const adb::ClientAndDefault& client, const std::string& apk_path,
                          const std::optional<std::string>& device,
                          const adb::InstallOptions& options);

// What a failed install says: the first line holding "INSTALL_FAILED", else
// the whole text trimmed.
std::string install_failure_message(std::string_view error_text);

}  // namespace vorn::core
