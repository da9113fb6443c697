/*
 * Runs the app commands by wrapping device-layer calls in run_app_operation, which turns their
 * failures into McpToolError. The steps inside load the settings' client, select a headset and act
 * on it. Thrown failures pass through app_error_to_tool_error, which chooses the kind that callers
 * see. Installing and uninstalling can also fail by returning a record with success false, which
 * is checked after the steps return.
 */
#include "device/operations/app.hpp"

#include <fmt/format.h>

#include "device/operations/error.hpp"

namespace vorn::device::operations {

namespace {

// The client of the settings. A settings file that cannot be read comes
// first, before anything else is checked.
adb::ClientAndDefault settings_client() {
  // Converted here because run_app_operation has no handler for SettingsFileError. The
  // McpToolError thrown instead matches neither of its handlers and reaches the caller as it is.
  try {
    return adb::AdbClient::from_settings();
  } catch (const config::SettingsFileError& e) {
    throw app_error_to_tool_error(device::AppError::settings(e));
  }
}

// Runs one operation's steps and converts whatever fails on the way.
template <typename F>
auto run_app_operation(F&& steps) -> decltype(steps()) {
  // An AdbError is first wrapped as an AppError so that both types go through one mapping. Callers
  // build their client inside steps, so an AdbError raised while binding it is converted as well.
  try {
    return steps();
  } catch (const device::AppError& e) {
    throw app_error_to_tool_error(e);
  } catch (const adb::AdbError& e) {
    throw app_error_to_tool_error(device::AppError::adb(e));
  }
}

// The common opening: the settings' client bound to the device asked for.
adb::AdbClient bound_client(const std::optional<std::string>& device) {
  return adb::AdbClient::for_device(settings_client(), device);
}

}  // namespace

// A kind that breaks out of the switch ends as Internal, which shows the message without a label.
// Settings failures take that path, and so does an Adb kind that carries no AdbError.
McpToolError app_error_to_tool_error(const device::AppError& error) {
  using Kind = device::AppError::Kind;
  switch (error.kind()) {
    case Kind::ApkNotFound:
    case Kind::PackageNotFound:
      return McpToolError::not_found(error.what());
    case Kind::InvalidPackage:
      return McpToolError::invalid_argument(error.what());
    case Kind::InstallFailed:
    case Kind::UninstallFailed:
    case Kind::LaunchFailed:
    case Kind::ClearFailed:
      return McpToolError::adb_error(error.what());
    case Kind::Adb:
      if (error.adb_error()) return tool_error_from_adb_error(*error.adb_error());
      break;
    case Kind::Settings:
      break;
  }
  return McpToolError::internal(error.what());
}

device::AppListResult list_apps(const std::optional<std::string>& device,
                                const std::optional<std::string>& app_type,
                                const std::optional<std::string>& filter) {
  // The order of the steps decides which error wins: the settings file, then app_type, then the
  // device. app_type is matched exactly, so "System" is refused; absent or "third_party" leaves
  // the default kind in place.
  return run_app_operation([&] {
    auto client = settings_client();
    device::AppListKind kind = device::AppListKind::ThirdParty;
    if (app_type && *app_type == "system") {
      kind = device::AppListKind::System;
    } else if (app_type && *app_type == "all") {
      kind = device::AppListKind::All;
    } else if (app_type && *app_type != "third_party") {
      throw McpToolError::invalid_argument(
          fmt::format("Invalid app_type '{}'. Use 'all', 'system', or 'third_party'", *app_type));
    }
    return device::list_packages(adb::AdbClient::for_device(client, device), kind, filter);
  });
}

device::LaunchResult launch_app(const std::string& package,
                                const std::optional<std::string>& device,
                                const std::optional<std::string>& activity) {
  return run_app_operation(
      [&] { return device::launch_package(bound_client(device), package, activity); });
}

device::AppActionResult stop_app(const std::string& package,
                                 const std::optional<std::string>& device) {
  return run_app_operation(
      [&] { return device::force_stop_package(bound_client(device), package); });
}

device::AppChangeResult install_app(const std::string& apk_path,
                                    const std::optional<std::string>& device,
                                    const InstallAppOptions& options) {
  auto result = run_app_operation([&] {
    adb::InstallOptions flags;
    flags.replace = options.replace.value_or(true);
    flags.grant_permissions = options.grant_permissions;
    flags.downgrade = options.downgrade;
    flags.allow_test = options.allow_test;
    // install_apk receives the settings' client pair together with device, so binding the client
    // is left to it, unlike in the operations that use bound_client.
    return device::install_apk(settings_client(), apk_path, device, flags);
  });
  // A record with success false must not reach the caller as a result. It becomes an Internal
  // error that starts with "Installation failed:", while a thrown InstallFailed becomes an
  // AdbError.
  if (!result.success) {
    throw McpToolError::internal(fmt::format("Installation failed: {}", result.message));
  }
  return {result.apk, result.message, true};
}

device::AppChangeResult uninstall_app(const std::string& package,
                                      const std::optional<std::string>& device, bool keep_data) {
  auto result = run_app_operation(
      [&] { return device::uninstall_package(bound_client(device), package, keep_data); });
  // Same check as in install_app. Past it success is true, so the record can be returned
  // unchanged.
  if (!result.success) {
    throw McpToolError::internal(fmt::format("Uninstall failed: {}", result.message));
  }
  return result;
}

device::AppActionResult clear_app_data(const std::string& package,
                                       const std::optional<std::string>& device) {
  return run_app_operation(
      [&] { return device::clear_package_data(bound_client(device), package); });
}

device::AppPackageInfo get_package_info(const std::string& package,
                                        const std::optional<std::string>& device) {
  return run_app_operation(
      [&] { return device::read_package_info(bound_client(device), package); });
}

}  // namespace vorn::device::operations
