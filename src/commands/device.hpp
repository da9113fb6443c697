// `vorn device …`: runs one device operation, the health checks or the
// test-settings profile for the parsed subcommand and prints the result in
// the chosen format. Results go to standard output; hints and "nothing
// found" notes to standard error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "adb/client.hpp"
#include "adb/device.hpp"
#include "adb/error.hpp"
#include "cli/tree/device_command.hpp"
#include "config/settings.hpp"
#include "device/testing.hpp"
#include "util/output.hpp"
#include "util/streams.hpp"

namespace vorn::commands {

// `device` is the global --device value as parsed. Throws the operation's
// error; `health-check` and `configure-testing` end the command with status 1
// themselves (Streams::exit) when a check or change failed.
void handle_device_command(Streams& io, const cli::tree::DeviceCommand& command,
                           const std::optional<std::string>& device, OutputFormat format);

// The device list as printed: a table, one id per line (plain), or a JSON array.
std::string format_device_table(const std::vector<adb::DeviceInfo>& devices, OutputFormat format);

std::string format_configure_testing_result(const device::ConfigureTestingResult& result);
void print_configure_testing_result(Streams& io, const device::ConfigureTestingResult& result);

// The client of `health-check` and `configure-testing`: bound to `device` when
// given, else unbound, so the transport picks the headset (the settings'
// default device does not apply). Throws SettingsFileError or AdbError.
adb::AdbClient command_client(const std::optional<std::string>& device);

// command_client with its failures given as the command's own error type
// (built with ErrorType::adb and ErrorType::settings from their texts).
template <typename ErrorType>
adb::AdbClient command_client_or(const std::optional<std::string>& device) {
  try {
    return command_client(device);
  } catch (const adb::AdbError& e) {
    throw ErrorType::adb(e.what());
  } catch (const config::SettingsFileError& e) {
    throw ErrorType::settings(e.what());
  }
}

// The record's pretty JSON and a line break as the answer; nothing when it
// cannot be serialised (that error is thrown).
void print_json(Streams& io, const nlohmann::ordered_json& record);

}  // namespace vorn::commands
