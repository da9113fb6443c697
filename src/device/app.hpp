// Device logic of the app operations: the app error, the result records with
// their JSON forms, the readers of the package manager's and activity
// manager's replies, and the device calls on a client that is already bound
// to its headset. Failures are AppError, or AdbError from the transport;
// nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "adb/backend.hpp"
#include "adb/client.hpp"
#include "adb/error.hpp"
#include "config/settings.hpp"
#include "util/error.hpp"
#include "util/outside_text.hpp"

namespace vorn::device {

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
    Settings,
    InvalidPackage
  };

  static AppError apk_not_found(const std::string& path);
  static AppError package_not_found(const std::string& package);
  static AppError install_failed(const std::string& reason);
  static AppError uninstall_failed(const std::string& reason);
  static AppError launch_failed(const std::string& reason);
  static AppError clear_failed(const std::string& reason);
  // "ADB error: …" / "Settings error: …" with the wrapped error's text; the
  // wrapped error is kept for the conversion into the tools' error.
  static AppError adb(adb::AdbError error);
  static AppError settings(config::SettingsFileError error);
  // A name that no Android package can have; `reason` says why.
  static AppError invalid_package(const std::string& package, const std::string& reason);

  Kind kind() const { return kind_; }
  const std::optional<adb::AdbError>& adb_error() const { return adb_; }
  // The variant and its payload, for logs and tests.
  std::string debug_text() const;

 private:
  AppError(Kind kind, const std::string& message, std::string payload)
      : Error(message), kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
  std::optional<adb::AdbError> adb_;
};

// ---- Result records

// The package manager's texts, as the headset gave them.
struct AppInfo {
  util::OutsideText package;
  std::optional<util::OutsideText> version_name;
  std::optional<util::OutsideText> version_code;
  std::optional<util::OutsideText> install_path;
  bool is_system = false;

  bool operator==(const AppInfo&) const = default;
};

// What the package manager's dump says about one package; every value is
// the device's text as it stands.
struct AppPackageInfo {
  util::OutsideText package;
  std::optional<util::OutsideText> version_name;
  std::optional<util::OutsideText> version_code;
  std::optional<util::OutsideText> install_path;
  bool is_system = false;
  std::optional<util::OutsideText> first_install_time;
  std::optional<util::OutsideText> last_update_time;
  std::optional<util::OutsideText> data_dir;
  std::optional<util::OutsideText> uid;

  bool operator==(const AppPackageInfo&) const = default;
};

// A launch, or the app found in front (the activity manager's texts).
struct LaunchResult {
  std::optional<util::OutsideText> package;
  std::optional<util::OutsideText> activity;
  util::OutsideText message;

  bool operator==(const LaunchResult&) const = default;
};

struct AppListResult {
  std::vector<AppInfo> apps;
  std::string message;
  std::size_t count = 0;
};

struct AppActionResult {
  std::string package;
  std::string message;
};

struct AppChangeResult {
  std::string target;  // the APK path of an install, the package of an uninstall
  std::string message;
  bool success = false;
};

// Absent optional values are left out; LaunchResult writes them as null.
void to_json(nlohmann::ordered_json& json, const AppInfo& v);
void to_json(nlohmann::ordered_json& json, const AppPackageInfo& v);
void to_json(nlohmann::ordered_json& json, const LaunchResult& v);

// ---- Install (shared with `adb install`)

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

// ---- Readers of the headset's replies (pure)

enum class AppListKind { ThirdParty, System, All };

// "pm list packages -3", "pm list packages -s", "pm list packages".
std::string_view package_list_command(AppListKind kind);

// The "package:" lines of a listing whose name holds `filter` (case
// matters), sorted by the names' bytes; every entry's is_system is
// `is_system`.
std::vector<AppInfo> parse_package_list(std::string_view output, bool is_system,
                                        const std::optional<std::string>& filter);

// "Found N app(s)", or the no-match text for none.
std::string app_list_message(std::size_t count);

// The lines of "dumpsys package NAME" that describe the package: those of
// its first block. A key given there twice with two values is left out.
AppPackageInfo parse_package_info(const std::string& package, std::string_view dump);

// The text after "package:" of every line of "pm path" that begins with it.
std::vector<util::OutsideText> parse_apk_paths(std::string_view output);

// The first "package/activity" word of an activity manager dump line ("." at
// the start of the activity joins it to the package).
std::optional<LaunchResult> parse_activity_component(std::string_view output);

// The "package/activity" after the last blank of a window focus line.
std::optional<LaunchResult> parse_current_focus(std::string_view output);

// The first crash signal of `package` in a log: a fatal exception whose
// "Process:" line names one of the package's processes (PKG, or PKG:NAME),
// an "ANR in" line naming one, or a native crash report naming one (the
// crash dumper's ">>> NAME <<<", the C library's "Fatal signal … pid N
// (NAME)").
std::optional<std::string> scan_logcat_for_crash(std::string_view logcat, std::string_view package);

// The text of `wait_for_focus`'s failure.
std::string focus_timeout_message(std::string_view package, std::uint32_t timeout_secs,
                                  std::string_view last_dump);

// ---- Device calls on a bound client

// Every call that names a package refuses, before any device work, a name
// that no Android package can have: more than 255 characters, or any but
// letters, digits, '_' and '.' (AppError InvalidPackage). Such a name could
// only reach the device as a line too long to send or words of another kind.
void check_package_name(const std::string& package);

// All: each entry's is_system is whether the package manager's system list
// ("pm list packages -s") holds it.
AppListResult list_packages(const adb::AdbClient& client, AppListKind kind,
                            const std::optional<std::string>& filter);
// Throws AppError (LaunchFailed) when the activity manager or monkey reports
// the start failed; PackageNotFound when monkey found nothing to start in a
// package the headset does not have.
LaunchResult launch_package(const adb::AdbClient& client, const std::string& package,
                            const std::optional<std::string>& activity);
// Throws AppError (PackageNotFound) for a package the headset does not have.
AppActionResult force_stop_package(const adb::AdbClient& client, const std::string& package);
// Throws AppError (PackageNotFound). Any other refusal is a result with
// success false whose message is the device's answer, trimmed.
AppChangeResult uninstall_package(const adb::AdbClient& client, const std::string& package,
                                  bool keep_data);
// Throws AppError (ClearFailed) when the package manager does not say "Success".
AppActionResult clear_package_data(const adb::AdbClient& client, const std::string& package);
// Throws AppError (PackageNotFound).
AppPackageInfo read_package_info(const adb::AdbClient& client, const std::string& package);
// The package's APK paths. Throws AppError (PackageNotFound, or Adb with the
// transport error nested as its cause).
std::vector<util::OutsideText> get_app_path(const adb::AdbClient& client,
                                           const std::string& package);
// Asks the activity manager, then the window manager; a headset that does
// not answer is AppError (Adb, with the transport error nested as its cause).
LaunchResult get_foreground_app(const adb::AdbClient& client);
// Polls the resumed activity every 250 ms until it names the package; throws
// Error with focus_timeout_message once `timeout_secs` have passed.
void wait_for_focus(const adb::AdbClient& client, const std::string& package,
                    std::uint32_t timeout_secs);
// The crash signal of the last 200 log lines, if any. Throws Error when the
// log could not be read whole (a logcat that failed or was cut short).
std::optional<std::string> check_launch_crash(const adb::AdbClient& client,
                                              const std::string& package);

}  // namespace vorn::device
