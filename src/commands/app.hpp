// `vorn app …`: runs one app operation (or the APK path and foreground
// queries) for the parsed subcommand. Results go to standard output in the
// chosen format; progress lines and confirmations to standard error, since
// the assistant's app tool reads standard output as the result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/tree/app_command.hpp"
#include "device/app.hpp"
#include "util/output.hpp"
#include "util/streams.hpp"

namespace vorn::commands {

// `device` is the global --device value as parsed. Throws the operation's
// error.
void handle_app_command(Streams& io, const cli::tree::AppCommand& command,
                        const std::optional<std::string>& device, OutputFormat format);

// A non-empty listing as printed: the table with its count line, one package
// per line (plain), or a JSON array.
std::string format_app_list(const std::vector<device::AppInfo>& apps, OutputFormat format);

// What an install or an uninstall did: "Installed APK", "Uninstalled
// PACKAGE" (", keeping its data and cache" with `keep_data`), or its JSON
// record (success, action, the APK or the package, keep_data, message).
std::string format_installed(const std::string& apk, OutputFormat format);
std::string format_uninstalled(const std::string& package, bool keep_data, OutputFormat format);

// The text lines of `info` (table and plain).
std::string format_app_info(const device::AppPackageInfo& info);

// The foreground app: "package/activity" (or what is known), or the JSON record.
std::string format_foreground_app(const device::LaunchResult& result, OutputFormat format);

}  // namespace vorn::commands
