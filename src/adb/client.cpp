/*
 * Decides whether device commands go through the external adb executable or the built-in client
 * library, and wraps the result in a client that callers use without knowing which. Two
 * environment variables make the choice; the settings then help find the adb program, which the
 * executable backend requires and the library backend can do without. The client holds a shared
 * backend and passes its calls straight on. Binding to a headset yields a new client instead of
 * changing the old one. The rest words failures and logs help for headsets that cannot be used
 * yet.
 */
#include "adb/client.hpp"

#include <fmt/format.h>

#include "adb/cli_backend.hpp"
#include "adb/error.hpp"
#include "adb/headset.hpp"
#include "adb/library_backend.hpp"
#include "adb/path.hpp"
#include "config/settings.hpp"
#include "platform/env.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::adb {

namespace {

// Only a failed search for adb is absorbed here; other exceptions pass through.
std::filesystem::path adb_path_or_bare_name(const config::Settings& settings) {
  try {
    return find_adb(settings);
  } catch (const AdbPathError&) {
    return "adb";
  }
}

}  // namespace

AdbClient::AdbClient(std::filesystem::path adb_path, SharedBackend backend)
    : adb_path_(std::move(adb_path)), backend_(std::move(backend)) {}

// The backend is created first, so when the executable was chosen and no adb is found, this throws
// before the bare name "adb" can stand in. An unreadable settings file also throws here, unlike in
// create_backend_from_settings.
ClientAndDefault AdbClient::from_settings() {
  config::Settings settings = config::Settings::load_for_devices();
  SharedBackend backend = create_backend(settings);
  AdbClient client(adb_path_or_bare_name(settings), std::move(backend));
  return {std::move(client), settings.default_device};
}

// An explicit serial wins and is not checked against the attached headsets here. Without one,
// choose_headset decides, given the default device from the settings.
AdbClient AdbClient::for_device(const ClientAndDefault& from_settings,
                                const std::optional<std::string>& serial) {
  const auto& [client, default_device] = from_settings;
  if (serial) return client.with_device(*serial);
  return client.with_device(choose_headset(*client.backend(), std::nullopt, default_device).serial());
}

AdbClient AdbClient::with_chosen_backend(std::filesystem::path adb_path) {
  if (select_adb_backend()) {
    // The path is copied here because the next statement moves it into the client.
    auto backend = std::make_shared<CliBackend>(adb_path);
    return AdbClient(std::move(adb_path), std::move(backend));
  }
  auto backend = std::make_shared<LibraryBackend>(adb_path_text(adb_path));
  return AdbClient(std::move(adb_path), std::move(backend));
}

// The new client gets its own bound backend, so this one keeps its present device selection.
AdbClient AdbClient::with_device(const std::string& serial) const {
  return AdbClient(adb_path_, SharedBackend(backend_->with_device(serial)));
}

// Const covers only the pointer to the backend, not the backend itself, whose calls may change it.
// Copies of a client share that one backend.
std::string AdbClient::execute_text(const std::vector<std::string>& args,
                                    CallLimits limits) const {
  return backend_->execute_text(args, limits);
}

ShellAnswer AdbClient::ask(const std::string& command, OtherStatus other, CallLimits limits) const {
  return backend_->ask(command, other, limits);
}

std::string AdbClient::shell_answer(const std::string& command, CallLimits limits) const {
  return backend_->shell_answer(command, limits);
}

std::string AdbClient::getprop(const std::string& name, CallLimits limits) const {
  return backend_->getprop(name, limits);
}

void AdbClient::reboot(const std::optional<std::string>& mode, CallLimits limits) const {
  backend_->reboot(mode, limits);
}

void AdbClient::install(const std::string& apk, const InstallOptions& options,
                        CallLimits limits) const {
  backend_->install(apk, options, limits);
}

void AdbClient::wait_for_device(const std::string& state, CallLimits limits) const {
  backend_->wait_for_device(state, limits);
}

namespace {

// Case is ignored but spaces are not trimmed: "TRUE" and "On" count as set, while "0", "no" or "
// 1" do not.
bool use_adb_set() {
  auto use_adb = platform::env_text("VORN_USE_ADB");
  if (!use_adb) return false;
  std::string value = ascii_lower(*use_adb);
  return value == "1" || value == "y" || value == "on" || value == "yes" || value == "true";
}

}  // namespace

// VORN_ADB_PATH counts by being present, whatever VORN_USE_ADB says: with VORN_USE_ADB=0 beside
// it, the executable is still chosen.
bool select_adb_backend() {
  if (platform::env_text("VORN_ADB_PATH")) {
    log::debug("adb", "Using CLI backend due to VORN_ADB_PATH being set");
    return true;
  }
  if (use_adb_set()) {
    log::debug("adb", "Using CLI backend due to VORN_USE_ADB");
    return true;
  }
  return false;
}

// Empty when neither variable made the choice. With only VORN_USE_ADB=1 the note ends "unset
// VORN_USE_ADB to use it"; with both it ends "unset both to use it", since removing one would
// leave the other in force.
std::string executable_choice_note() {
  const bool path = platform::env_text("VORN_ADB_PATH").has_value();
  const bool use = use_adb_set();
  if (!path && !use) return {};
  const std::string_view chose = path && use ? "VORN_ADB_PATH and VORN_USE_ADB"
                                 : path      ? "VORN_ADB_PATH"
                                             : "VORN_USE_ADB";
  return fmt::format(
      "{} chose the adb executable; vorn's built-in ADB client needs none: unset {} to use it.",
      chose, path && use ? "both" : chose);
}

// The note follows after a blank line; without one, the failure text comes back unchanged.
std::string with_choice_note(std::string failure) {
  if (const std::string note = executable_choice_note(); !note.empty()) failure += "\n\n" + note;
  return failure;
}

std::string cannot_run_text(const std::filesystem::path& program, std::string_view reason) {
  return with_choice_note(fmt::format("{}: {}", adb_path_text(program), reason));
}

SharedBackend create_backend(const config::Settings& settings) {
  bool cli = select_adb_backend();
  log::info("adb", "Creating ADB backend: {}", cli ? "cli" : "library");
  if (!cli) {
    // adb, when there is one, only starts a host server for the built-in client.
    std::optional<std::string> adb_path;
    // A missing adb is no error on this path: the library backend is then built with no path.
    try {
      adb_path = adb_path_text(find_adb(settings));
      log::info("adb", "Found ADB binary at: {} (will use for daemon startup if needed)",
                *adb_path);
    } catch (const AdbPathError& e) {
      log::info("adb",
                "No external ADB binary found. Using the built-in ADB client library.\n"
                "This works for most operations but may have issues on Windows.\n"
                "To use standard ADB: install KTLW, Android SDK, or set VORN_ADB_PATH.\n"
                "Details: {}",
                e.what());
    }
    return std::make_shared<LibraryBackend>(std::move(adb_path));
  }
  std::filesystem::path path;
  try {
    path = find_adb(settings);
  } catch (AdbPathError& e) {
    throw AdbError::path_error(std::move(e), executable_choice_note());
  }
  log::info("adb", "Using ADB CLI backend with binary: {}", adb_path_text(path));
  return std::make_shared<CliBackend>(path);
}

SharedBackend create_backend_from_settings() {
  // Declared outside the try so that it keeps its default values when loading throws before the
  // assignment.
  config::Settings settings;
  try {
    settings = config::Settings::load_for_devices();
  } catch (const config::SettingsFileError&) {
    // A broken settings file must not stop device access; the defaults serve.
  }
  return create_backend(settings);
}

SharedBackend create_backend_for_device(const std::string& serial) {
  // The unbound backend is a temporary, released when this statement ends unless something else
  // holds it; only the bound one is returned.
  return SharedBackend(create_backend_from_settings()->with_device(serial));
}

std::filesystem::path adb_path_from_settings() {
  return adb_path_or_bare_name(config::Settings::load_for_devices());
}

// Bytes that are not valid UTF-8 are replaced, so the text may no longer name the same file;
// CliBackend is therefore given the path itself.
std::string adb_path_text(const std::filesystem::path& path) {
  return util::utf8_lossy(path.string());
}

// Unauthorized and offline headsets stay in the returned list; callers must check the state
// themselves.
std::vector<DeviceInfo> list_devices(const AdbClient& client) {
  auto devices = client.backend()->devices();
  log_device_help(devices);
  return devices;
}

// An empty list logs the general help once; otherwise each unauthorized or offline headset gets
// its own warning, and other states log nothing.
void log_device_help(const std::vector<DeviceInfo>& devices) {
  // The help texts are meant as several lines; the serial, which the
  // headset reports, stays on the first.
  if (devices.empty()) log::log_lines("adb", log::Level::Info, "", no_devices_help());
  for (const auto& d : devices) {
    if (d.state == DeviceState::Unauthorized) {
      log::log_lines("adb", log::Level::Warn, fmt::format("Device {} is unauthorized.", d.id),
                     authorization_help());
    } else if (d.state == DeviceState::Offline) {
      log::log_lines("adb", log::Level::Warn, fmt::format("Device {} is offline.", d.id),
                     offline_help());
    }
  }
}

}  // namespace vorn::adb
