// The app operations behind `vorn app …` (and the assistant's app tool):
// each loads the settings, builds its own client for the device asked for
// (else the settings' default device, else the one the transport picks),
// does its one device action and returns a record. Every failure leaves as
// an McpToolError.
#pragma once

#include <optional>
#include <string>

#include "device/app.hpp"
#include "device/operations/tool_error.hpp"

namespace vorn::device::operations {

McpToolError app_error_to_tool_error(const device::AppError& error);

// `replace` counts as set when absent.
struct InstallAppOptions {
  std::optional<bool> replace;
  bool grant_permissions = false;
  bool downgrade = false;
  bool allow_test = false;
};

// `app_type`: absent or "third_party", "system", "all".
device::AppListResult list_apps(const std::optional<std::string>& device,
                                const std::optional<std::string>& app_type,
                                const std::optional<std::string>& filter);
device::LaunchResult launch_app(const std::string& package,
                                const std::optional<std::string>& device,
                                const std::optional<std::string>& activity);
device::AppActionResult stop_app(const std::string& package,
                                 const std::optional<std::string>& device);
device::AppChangeResult install_app(const std::string& apk_path,
                                    const std::optional<std::string>& device,
                                    const InstallAppOptions& options);
device::AppChangeResult uninstall_app(const std::string& package,
                                      const std::optional<std::string>& device, bool keep_data);
device::AppActionResult clear_app_data(const std::string& package,
                                       const std::optional<std::string>& device);
device::AppPackageInfo get_package_info(const std::string& package,
                                        const std::optional<std::string>& device);

}  // namespace vorn::device::operations
