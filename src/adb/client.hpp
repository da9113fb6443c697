// AdbClient, what command code holds to reach a headset: the adb path plus a
// shared backend, bound to at most one device. Also the choice of backend.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adb/backend.hpp"

namespace vorn::config {
struct Settings;
}

namespace vorn::adb {

class AdbClient;
// A client from the settings together with the settings' default_device.
using ClientAndDefault = std::pair<AdbClient, std::optional<std::string>>;

class AdbClient {
 public:
  AdbClient(std::filesystem::path adb_path, SharedBackend backend);

  // Loads the settings, makes the backend, and finds adb for direct runs (the
  // bare name "adb" when the search fails). Throws SettingsFileError or AdbError.
  static ClientAndDefault from_settings();
  // Bound to `serial` when given, else to the headset choose_headset picks
  // with the settings' default device. Throws AdbError when none can be chosen.
  static AdbClient for_device(const ClientAndDefault& from_settings,
                              const std::optional<std::string>& serial);
  // The backend select_adb_backend chooses, unbound, with nothing read from
  // the settings and no search for adb: the adb executable `adb_path`, or the
  // built-in client, which runs it only to start a host server.
  static AdbClient with_chosen_backend(std::filesystem::path adb_path);
  // A new client with the same path whose backend is bound to `serial`.
  AdbClient with_device(const std::string& serial) const;

  const std::filesystem::path& adb_path() const { return adb_path_; }
  const SharedBackend& backend() const { return backend_; }
  std::optional<std::string> device_serial() const { return backend_->device_serial(); }

  std::string execute_text(const std::vector<std::string>& args, CallLimits limits = {}) const;
  // The backend's runner (AdbBackend::ask): the answer of a command read
  // whole, or an error.
  ShellAnswer ask(const std::string& command, OtherStatus other = OtherStatus::Fails,
                  CallLimits limits = {}) const;
  std::string shell_answer(const std::string& command, CallLimits limits = {}) const;
  std::string getprop(const std::string& name, CallLimits limits = {}) const;
  void reboot(const std::optional<std::string>& mode, CallLimits limits = {}) const;
  void install(const std::string& apk, const InstallOptions& options,
               CallLimits limits = {}) const;
  void wait_for_device(const std::string& state, CallLimits limits = {}) const;

 private:
  std::filesystem::path adb_path_;
  SharedBackend backend_;
};

// True when the external adb executable is to be used: $VORN_ADB_PATH set (any
// value), or $VORN_USE_ADB one of 1, y, on, yes, true (any letter case).
bool select_adb_backend();

// For a failure of the adb executable: which of those variables chose it,
// and that the built-in client, which they turn off, needs no adb at all.
// Empty when neither chose it.
std::string executable_choice_note();
// The failure of an adb that was found and cannot be started: the program,
// the system's reason, and executable_choice_note after a blank line.
std::string cannot_run_text(const std::filesystem::path& program, std::string_view reason);
// `failure` with executable_choice_note after a blank line, when there is one.
std::string with_choice_note(std::string failure);

// An unbound backend of the chosen kind. Throws AdbError.
SharedBackend create_backend(const config::Settings& settings);
// create_backend with the loaded settings, or the defaults when they cannot be loaded.
SharedBackend create_backend_from_settings();
SharedBackend create_backend_for_device(const std::string& serial);

// The adb executable for code that runs it itself ("adb" when the search
// fails). Throws SettingsFileError.
std::filesystem::path adb_path_from_settings();

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string adb_path_text(const std::filesystem::path& path);

// The backend's device list; logs the help texts for an empty list and for
// offline or unauthorized devices (log_device_help). Throws AdbError.
std::vector<DeviceInfo> list_devices(const AdbClient& client);
// The help texts list_devices logs for a list it got.
void log_device_help(const std::vector<DeviceInfo>& devices);

}  // namespace vorn::adb
