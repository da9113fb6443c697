// The `adb` command family and the `log` and `shell` shortcuts that run
// through it: each subcommand reaches the headset through the transport and
// writes adb-style plain text on standard output, whatever the output format.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adb/backend.hpp"
#include "adb/device.hpp"
#include "cli/tree/adb_command.hpp"
#include "cli/tree/commands.hpp"
#include "device/logcat.hpp"
#include "util/streams.hpp"

namespace vorn::commands {

// `device` is the global --device value as given; only `install` falls back to
// the settings' default device.
void handle_adb_command(Streams& io, const cli::tree::AdbCommand& command,
                        const std::optional<std::string>& device);

// The `log` and `shell` shortcuts as the adb values they stand for.
cli::tree::AdbCommand log_command(const cli::tree::LogArgs& args);
cli::tree::AdbCommand shell_command(const cli::tree::ShellArgs& args);

// Bound to `device` when given, else unbound. Failures carry the context
// "Failed to create ADB backend[ for device]" with the transport's error nested.
adb::SharedBackend create_command_backend(const std::optional<std::string>& device);

void print_adb_version(Streams& io);

// The text of `adb devices` (with -l when `long_form`).
std::string format_adb_devices(const std::vector<adb::DeviceInfo>& devices, bool long_form);

// Whether a logcat run follows the log: -f, or -T N (the last N lines, then
// new ones).
bool following(const cli::tree::AdbCommand::Logcat& logcat);

// The options of a logcat run: a dump of the last `lines` lines unless
// following; following, -T with -T's count, or with the -n given (a default
// -n shows the whole log first, as `adb logcat` does). Throws vorn::Error for
// an output format or buffer logcat does not know; an unknown level or filter
// piece is not an error.
device::LogcatOptions logcat_options(const cli::tree::AdbCommand::Logcat& logcat);

// Where `adb pull` puts the file when no destination is given: the last part
// of the device path in the working folder.
std::string default_pull_destination(const std::string& source);

}  // namespace vorn::commands
