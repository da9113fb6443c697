// The interactive setup's Wi-Fi step: keep the headset's network or choose
// one it sees, give the password, join, and wait until the headset is on it.
#include <fmt/format.h>

#include "ble/connection.hpp"
#include "commands/setup.hpp"

namespace vorn::commands {

namespace {

// With the pause below, the wait gives up after 15 × 2 = 30 seconds plus the time of the status
// queries.
constexpr int kAssociationAttempts = 15;
constexpr std::chrono::seconds kAssociationPause{2};

const char* security_name(int code) {
  static constexpr const char* kNames[] = {"unknown", "open", "eap", "wpa", "wep"};
  // The index is not checked: `code` must be 0 to 4, which is the range `headset_wifi_security`
  // returns.
  return kNames[code];
}

}  // namespace

int headset_wifi_security(const ble::WifiNetwork& network) {
  // The first code from 1 to 4 wins and others are passed over: {7, 3, 2} gives 3, while {7} or an
  // empty list gives 0, shown as "unknown".
  for (std::int32_t code : network.auth) {
    if (code >= 1 && code <= 4) return code;
  }
  return 0;
}

std::string wifi_network_label(const ble::WifiNetwork& network) {
  // A network with code 3 and a level of -55 is labelled "name (wpa, -55 dBm)".
  std::string signal =
      network.signal_level ? fmt::format("{} dBm", *network.signal_level) : std::string("n/a");
  return fmt::format("{} ({}, {})", network.ssid,
                     security_name(headset_wifi_security(network)), signal);
}

void print_wifi_status(std::ostream& out, const ble::WifiStatusResponse& status) {
  if (status.network) {
    out << "Current Wi-Fi: " << status.network->ssid << "\n";
  } else {
    out << "Current Wi-Fi: not connected\n";
  }
  static constexpr const char* kReachability[] = {"ok", "brevak-server-unreachable",
                                                  "internet-unreachable", "router-unreachable"};
  // The codes start at 1 and the table at 0, so 4 prints "router-unreachable". An absent or
  // unlisted code prints no line.
  if (status.reachability && *status.reachability >= 1 && *status.reachability <= 4) {
    out << "Reachability: " << kReachability[*status.reachability - 1] << "\n";
  }
}

void wait_for_wifi_association(ble::BleConnection& connection, const util::OutsideText& ssid,
                               SetupEnvironment& env) {
  for (int attempt = 0; attempt < kAssociationAttempts; ++attempt) {
    // Asked before the first pause, so a headset already on the network returns at once. A
    // protocol error is not retried; it ends the wait.
    ble::WifiStatusResponse status = connection.wifi_status();
    // The name must match, since the headset may still report the network it was on before.
    if (status.network && status.network->ssid == ssid) {
      print_wifi_status(env.out, status);
      return;
    }
    env.pause(kAssociationPause);
  }
  throw Error(fmt::format("Timed out waiting for the headset to connect to `{}`", ssid));
}

void configure_headset_wifi(ble::BleConnection& connection,
                            const std::vector<ble::WifiNetwork>& networks, SetupEnvironment& env) {
  env.out << "Available Wi-Fi networks:\n";
  std::vector<std::string> labels;
  for (const auto& n : networks) labels.push_back(wifi_network_label(n));
  // A reference into the caller's list, which must outlive this call and must not be empty, as the
  // choice may be index 0.
  const ble::WifiNetwork& chosen =
      networks[env.console.prompt_choice("Select a Wi-Fi network", labels)];
  int security = headset_wifi_security(chosen);

  ble::WifiConnectRequest body;
  body.ssid = chosen.ssid.raw();
  // Codes 2 to 4 (eap, wpa, wep) need a password; open and unknown networks are joined without
  // one. Unlike the other questions, this one reads the input even without a terminal, so an
  // unattended run must supply the password there.
  if (security >= 2) {
    util::SecretText password =
        env.console.prompt_secret(fmt::format("Enter password for `{}`", chosen.ssid));
    // End of input also arrives here as an empty answer, and nothing has been sent to the headset
    // yet.
    if (password.empty()) {
      throw Error(fmt::format("A password is required for `{}`", chosen.ssid));
    }
    body.password = std::move(password);
  }
  // An unknown type, 0, is sent as 1, the code for open, which fits the missing password; 1 to 4
  // go unchanged.
  body.security = static_cast<std::uint32_t>(security == 0 ? 1 : security);
  body.option_flag = false;

  ble::BleRequest request =
      ble::encode_wifi_connect_request(ble::RequestType::WifiConnect, connection.next_seq(), body);
  try {
    connection.call(request);
  } catch (const ble::BleProtocolError&) {
    // Nesting keeps the protocol error as the cause beneath the message that names the network.
    std::throw_with_nested(
        Error(fmt::format("Failed to connect headset to `{}`", chosen.ssid)));
  }
  env.out << fmt::format("Waiting for the headset to associate with `{}`...\n", chosen.ssid);
  // A request that went through does not yet show the headset on the network, so success waits for
  // its own status to say so.
  wait_for_wifi_association(connection, chosen.ssid, env);
}

namespace {

// Has the headset scan and joins one of the networks it sees; a failed scan
// fails with `scan_failure`.
void scan_and_configure(ble::BleConnection& connection, SetupEnvironment& env,
                        const char* scan_failure) {
  ble::WifiScanResponse scan;
  try {
    scan = connection.wifi_scan();
  } catch (const ble::BleProtocolError&) {
    std::throw_with_nested(Error(scan_failure));
  }
  // Returns normally, so the interactive setup goes on to developer mode without Wi-Fi.
  if (scan.networks.empty()) {
    env.out << "No Wi-Fi networks were reported by the headset.\n";
    return;
  }
  configure_headset_wifi(connection, scan.networks, env);
}

}  // namespace

void ensure_headset_wifi(ble::BleConnection& connection, SetupEnvironment& env) {
  std::optional<ble::WifiStatusResponse> status;
  try {
    status = connection.wifi_status();
  } catch (const ble::BleProtocolError& e) {
    // A failed status query is not final: the scan can still lead to a network, and only its
    // failure raises an error.
    env.out << "Warning: Wi-Fi status query failed: " << e.what() << "\n";
    scan_and_configure(connection, env, "Wi-Fi scan also failed after Wi-Fi status failure");
    return;
  }

  print_wifi_status(env.out, *status);
  // Without a terminal the question answers yes, so an unattended run keeps the current network
  // and never scans.
  if (status->network &&
      env.console.prompt_yes_no(fmt::format("Headset is already connected to `{}`. Keep it?",
                                            status->network->ssid),
                                true)) {
    return;
  }
  scan_and_configure(connection, env, "Failed to scan for Wi-Fi networks");
}

}  // namespace vorn::commands
