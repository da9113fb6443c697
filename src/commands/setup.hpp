// `vorn device setup`: headset setup over Bluetooth LE (scan, connect,
// developer mode, interactive setup with Wi-Fi).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "auth/device_setup.hpp"
#include "ble/messages.hpp"
#include "ble/transport.hpp"
#include "cli/tree/setup_command.hpp"
#include "commands/setup_prompts.hpp"
#include "util/error.hpp"
#include "util/streams.hpp"

namespace vorn::ble {
class BleConnection;
}

namespace vorn::commands {

// What a setup command reaches outside itself; tests put the simulated
// headset, a console of their own and a pins file in a temporary folder here.
struct SetupEnvironment {
  std::ostream& out;
  std::ostream& err;
  SetupConsole& console;
  std::function<std::unique_ptr<ble::BleTransport>()> new_transport;
  // The account's credentials; `required` decides whether a failure to get
  // them is an error or no context.
  std::function<std::optional<auth::SetupAuthContext>(bool required)> load_auth;
  std::filesystem::path pins_file;
  std::function<void(std::chrono::milliseconds)> pause;
  std::string client_version;
};

// Runs one setup subcommand.
void run_setup_command(const cli::tree::DeviceSetupCommand& command, SetupEnvironment& env);

// The dispatcher's entry: the real console, Bluetooth stack and account.
void handle_setup_command(Streams& io, const cli::tree::DeviceSetupCommand& command);

void print_hmd_status(std::ostream& out, const ble::HmdStatusResponse& status);
// A scan that could not run (no system bus, no adapter, no Bluetooth module)
// fails its command with this error: the scan's reason and a note on
// Bluetooth LE support. Only a scan that ran and found none succeeds empty.
Error ble_unavailable_error(const ble::BleError& error);

// The Wi-Fi step of the interactive setup.
void ensure_headset_wifi(ble::BleConnection& connection, SetupEnvironment& env);
void configure_headset_wifi(ble::BleConnection& connection,
                            const std::vector<ble::WifiNetwork>& networks, SetupEnvironment& env);
void wait_for_wifi_association(ble::BleConnection& connection, const util::OutsideText& ssid,
                               SetupEnvironment& env);
void print_wifi_status(std::ostream& out, const ble::WifiStatusResponse& status);
std::string wifi_network_label(const ble::WifiNetwork& network);
int headset_wifi_security(const ble::WifiNetwork& network);

}  // namespace vorn::commands
