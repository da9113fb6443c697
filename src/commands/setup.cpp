/*
 * Finds headsets over Bluetooth LE, connects to them and switches their developer mode.
 * `handle_setup_command` fills the environment with the real console, transport and account, and
 * `run_setup_command` picks the subcommand. The scan only lists what it finds; the other
 * subcommands work through a Session, opened by a pinned handshake and followed by account
 * authentication where it applies. Each path that succeeds with a Session closes it itself, while
 * the destructor disconnects when an exception cuts the work short. Protocol failures in side
 * steps such as the closing status are only reported or logged, but an unconfirmed developer mode
 * fails the command.
 */
#include "commands/setup.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <thread>

#include "ble/certificate_pins.hpp"
#include "ble/claimed_device.hpp"
#include "ble/connection.hpp"
#include "ble/system_transport.hpp"
#include "platform/env.hpp"
#include "util/build_settings.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"

namespace vorn::commands {

namespace {

constexpr std::string_view kSetupLog = "setup";
// How long the interactive set-up looks for headsets (VORN_BLE_SCAN_MS sets
// another time).
constexpr std::chrono::seconds kInteractiveScan{15};

// The device id as the user gave it.
std::string shown(const std::string& text) {
  // For output only; the connection is opened with the id exactly as given.
  return util::terminal_safe(text);
}

// A command that fails once the headset is connected still disconnects it: a
// headset left connected to this computer is hidden from the phone app.
struct Session {
  std::unique_ptr<ble::BleConnection> connection;
  ble::HandshakeResult handshake;
  // Tells the destructor that `close` has taken over the disconnect, whether or not it succeeded.
  bool closed = false;

  Session() = default;
  // Declaring the destructor suppresses the implicit moves, so they are asked for here. A
  // moved-from Session has a null connection and its destructor does nothing. Assigning over a
  // Session that holds a connection would replace that connection without running this destructor,
  // so assign only to an empty one.
  Session(Session&&) = default;
  Session& operator=(Session&&) = default;
  ~Session() {
    if (!connection || closed || connection->state() == ble::SessionState::Disconnected) return;
    // An exception leaving a destructor ends the program, and this one often runs while another
    // exception is unwinding.
    try {
      connection->disconnect();
    } catch (const std::exception& e) {
      // The failure that ended the command is the one to report.
      log::debug(kSetupLog, "disconnect after a failed setup step failed: {}", e.what());
    }
  }

  // The command's own disconnect, whose failure is the command's.
  void close() {
    // Set before the call: if the disconnect throws, the destructor must not try it a second time.
    closed = true;
    connection->disconnect();
  }
};

// A connection to `device_id` through the certificate pin; the headset has
// been checked before anything but the HELLO reaches it.
Session open_session(std::unique_ptr<ble::BleTransport> transport, const std::string& device_id,
                     SetupEnvironment& env) {
  Session s;
  // The connection is stored in the Session before the handshake, so a handshake that throws still
  // passes through the destructor's disconnect.
  s.connection = std::make_unique<ble::BleConnection>(std::move(transport), env.client_version);
  s.handshake = ble::connect_pinned(*s.connection, device_id, env.pins_file);
  return s;
}

// The connect sequence of `connect` and `dev-mode`; true when the headset
// asked for, and got, the account's proof.
bool connect_sequence(Session& s, const std::string& device_id, SetupEnvironment& env) {
  // Assigned to the caller's Session at once, so a failure in the authentication below leaves the
  // caller's destructor to disconnect.
  s = open_session(env.new_transport(), device_id, env);
  if (!s.handshake.authentication_requested) return false;
  // The account is loaded only after the handshake has asked for it, so a headset that asks for no
  // proof can be set up without credentials.
  std::optional<auth::SetupAuthContext> context = env.load_auth(true);
  if (!context) throw Error("Claimed headset authentication requires Vexa account credentials");
  ble::authenticate_claimed_device(*s.connection, s.handshake, *context, env.out);
  return true;
}

void run_scan(const cli::tree::DeviceSetupCommand::Scan& c, SetupEnvironment& env) {
  env.out << fmt::format("Scanning for Vyrel devices over BLE ({}s)...\n\n", c.timeout);
  std::vector<ble::DiscoveredHeadset> found;
  try {
    // The transport is created inside the try too, so a BleError from its creation gets the same
    // Bluetooth note as one from the scan.
    found = env.new_transport()->scan(std::chrono::seconds(c.timeout));
  } catch (const ble::BleError& e) {
    throw ble_unavailable_error(e);
  }
  if (found.empty()) {
    env.out << "No Vyrel devices found.\n\nMake sure your Vyrel headset is:\n"
               "  1. Powered on\n"
               "  2. Not already connected to another companion app\n"
               "  3. Within BLE range (~10m)\n";
    return;
  }
  env.out << fmt::format("Found {} device(s):\n\n", found.size());
  for (const auto& h : found) {
    // A headset without a signal reading is still listed: a value of -60 shows as "-60 dBm", an
    // absent one as "N/A".
    std::string rssi = h.rssi ? fmt::format("{} dBm", *h.rssi) : std::string("N/A");
    env.out << fmt::format("  {} ({}) \u2014 serial: {} \u2014 RSSI: {}\n", h.model, h.id,
                           h.serial, rssi);
  }
  env.out << "\nUse `vorn device setup connect <DEVICE_ID>` to connect.\n";
}

void run_connect(const cli::tree::DeviceSetupCommand::Connect& c, SetupEnvironment& env) {
  env.out << fmt::format("Connecting to {}...\n", shown(c.device_id));
  Session s;
  bool authenticated = connect_sequence(s, c.device_id, env);
  env.out << "Connected and HELLO handshake complete.\nEncrypted channel established.\n\n"
          << (authenticated ? "Claimed-device authentication: OK\n"
                            : "Claimed-device authentication: not required\n");
  // The status is an extra once the connection stands: a protocol error here is only logged and
  // the command still succeeds.
  try {
    print_hmd_status(env.out, s.connection->hmd_status());
  } catch (const ble::BleProtocolError&) {
    log::debug(kSetupLog, "hmd_status failed during connect command");
  }
  s.close();
}

// What the headset's status says of the developer mode asked for.
enum class ReportedMode { AsAsked, Other, Unknown };

// Asks the headset's status which developer mode it is in; a status that
// cannot be read is said on err.
ReportedMode reported_developer_mode(ble::BleConnection& connection, bool enable,
                                     SetupEnvironment& env) {
  try {
    // Both the request and the decoding sit in the outer try, so either failure ends as Unknown
    // instead of leaving the function.
    std::string body = connection.call_with_value(ble::RequestType::GetDeveloperMode, std::nullopt);
    ble::DevModeResponse mode;
    try {
      mode = ble::decode_dev_mode_response(body);
    } catch (const ble::DecodeError& e) {
      // Converted to a protocol error so that the outer catch handles an unreadable answer like a
      // failed call.
      throw ble::BleProtocolError::decode(e);
    }
    // Only a status of exactly 1 reads as on; another value or an absent one reads as off. With
    // `enable` true, a 1 gives AsAsked and a 0 gives Other; with `enable` false the two swap.
    bool on = mode.status && *mode.status == 1;
    if (on == enable) {
      env.out << fmt::format("Confirmed: developer mode is {}.\n", on ? "ON" : "OFF");
      return ReportedMode::AsAsked;
    }
    env.out << fmt::format("Warning: headset reports developer mode {}.\n", on ? "ON" : "OFF");
    return ReportedMode::Other;
  } catch (const ble::BleProtocolError& e) {
    env.err << "Could not verify dev mode status: " << e.what() << "\n";
    return ReportedMode::Unknown;
  }
}

// The failure of a switch the headset did not confirm.
Error unconfirmed_mode_error(bool enable, ReportedMode reported) {
  // Callers come here with Other or Unknown. Other means the headset named the opposite mode, so
  // the message says the switch did not happen; Unknown only allows saying that it was not
  // confirmed.
  if (reported == ReportedMode::Other) {
    return Error(fmt::format("The headset did not {} developer mode", enable ? "enable" : "disable"));
  }
  return Error(fmt::format("The headset did not confirm that developer mode is {}",
                           enable ? "on" : "off"));
}

void run_dev_mode(const cli::tree::DeviceSetupCommand::DevMode& c, SetupEnvironment& env) {
  const char* action = c.disable ? "disable" : "enable";
  env.out << fmt::format("Connecting to {} to {} developer mode...\n", shown(c.device_id), action);
  Session s;
  connect_sequence(s, c.device_id, env);
  // The result tells whether the headset's answer confirmed the switch; false is not yet a
  // failure, since the status query below can still settle it.
  bool confirmed =
      c.disable ? s.connection->set_developer_mode(false) : s.connection->enable_developer_mode();
  if (confirmed) {
    // Both actions end in "e", so the added "d" gives "enabled" or "disabled".
    env.out << fmt::format("Developer mode {}d.\n", action);
  } else {
    env.out << "Developer mode command completed but status response was inconclusive.\n";
  }

  // The mode counts as set once the headset has confirmed it, in its answer
  // to the switch or in its status; a status that says otherwise wins.
  const ReportedMode reported = reported_developer_mode(*s.connection, !c.disable, env);
  // Closed before the verdict, so the headset is released either way; if the disconnect itself
  // throws, that error is reported in place of the verdict.
  s.close();
  // A confirmed switch with an Unknown status succeeds, and so does an unconfirmed one whose
  // status is AsAsked. Confirmed with Other throws, as does unconfirmed with Unknown.
  if (reported == ReportedMode::AsAsked || (confirmed && reported == ReportedMode::Unknown)) return;
  throw unconfirmed_mode_error(!c.disable, reported);
}

void run_interactive(const cli::tree::DeviceSetupCommand::Interactive& c, SetupEnvironment& env) {
  // Refused before the banner and the scan, so no headset is contacted.
  if (c.bridge_mode) {
    throw Error(
        "--bridge-mode is unavailable in this build (requires cli_deployer or ktlw feature)");
  }
  env.out << "=== Vyrel Device Setup (BLE) ===\n\n"
             "This will walk you through setting up a Vyrel headset for development.\n\n"
             "[1/5] Scanning for Vyrel devices...\n";
  // One transport serves the scan and then the connection, which takes ownership of it in step 2.
  std::unique_ptr<ble::BleTransport> transport = env.new_transport();
  std::vector<ble::DiscoveredHeadset> found;
  try {
    found = transport->scan(platform::env_milliseconds("VORN_BLE_SCAN_MS", kInteractiveScan));
  } catch (const ble::BleError& e) {
    throw ble_unavailable_error(e);
  }
  if (found.empty()) {
    env.out << "No Vyrel devices found. Make sure your headset is powered on.\n";
    return;
  }
  std::vector<std::string> labels;
  // Built in the order of `found`, because the index of the chosen label selects the headset. The
  // list is not empty here, so index 0, the answer without a terminal, is valid.
  for (const auto& h : found) labels.push_back(ble::headset_label(h));
  const ble::DiscoveredHeadset headset =
      found[env.console.prompt_choice("Select a headset", labels)];

  env.out << fmt::format("\n[2/5] Connecting to {} ({})...\n", headset.model,
                         headset.serial);
  Session s = open_session(std::move(transport), headset.id.raw(), env);
  // Unlike `connect_sequence`, this asks for the account every time, but makes it mandatory only
  // when the handshake requested authentication. Without a context the session refresh is skipped
  // and the setup goes on.
  std::optional<auth::SetupAuthContext> context =
      env.load_auth(s.handshake.authentication_requested);
  // Called whenever there is a context, also when the handshake did not request authentication.
  if (context) ble::authenticate_claimed_device(*s.connection, s.handshake, *context, env.out);
  env.out << "Encrypted channel established.\n";
  if (!context) {
    env.out
        << "Proceeding without Vexa account credentials; headset session refresh was skipped.\n";
  } else {
    // Filled by position, so reordering the members of AccountSessionRequest would change what is
    // sent.
    ble::AccountSessionRequest body{context->headset_session_token,
                                    context->profile_token,
                                    context->profile_id,
                                    std::nullopt,
                                    false,
                                    1u};
    // A refresh the headset rejects costs only a warning; the remaining steps do not depend on it.
    try {
      s.connection->call(ble::encode_account_session_request(ble::RequestType::AccountSession,
                                                             s.connection->next_seq(), body));
      env.out << "Headset account session refreshed.\n";
    } catch (const ble::BleProtocolError& e) {
      env.out << "Warning: headset account session refresh failed: " << e.what() << "\n";
    }
  }

  env.out << "\n[3/5] Checking Wi-Fi state...\n";
  // Errors from this step are not caught here: a missing password or a join that times out ends
  // the setup before developer mode is touched, and the Session's destructor disconnects.
  ensure_headset_wifi(*s.connection, env);

  env.out << "\n[4/5] Enabling developer mode...\n";
  // As with `dev-mode`: the answer to the switch or the status must say the
  // mode is on, and the USB steps that follow need it.
  ReportedMode reported = ReportedMode::Unknown;
  // The status is asked only when the answer to the switch is inconclusive, whereas `dev-mode`
  // asks it every time. If the switch throws a protocol error, `reported` stays Unknown and the
  // check below fails the setup.
  try {
    if (s.connection->enable_developer_mode()) {
      env.out << "Developer mode: ENABLED\n";
      reported = ReportedMode::AsAsked;
    } else {
      env.out << "Developer mode: response received (status unclear)\n";
      reported = reported_developer_mode(*s.connection, true, env);
    }
  } catch (const ble::BleProtocolError& e) {
    env.out << "Developer mode: failed \u2014 " << e.what() << "\n";
  }
  if (reported != ReportedMode::AsAsked) {
    s.close();
    throw unconfirmed_mode_error(true, reported);
  }

  env.out << "\n[5/5] USB debugging setup\n\n"
             "To complete setup:\n"
             "  1. Plug a USB-C data cable into the headset\n"
             "  2. Put on the headset\n"
             "  3. Accept the USB debugging prompt\n"
             "  4. Run `vorn device list` to verify the ADB connection\n\n"
             "To disable developer mode later for re-testing:\n"
          << fmt::format("  vorn device setup dev-mode {} --disable\n", headset.id);
  // Only informative at this point: a protocol error is logged and does not undo a finished setup.
  try {
    print_hmd_status(env.out, s.connection->hmd_status());
  } catch (const ble::BleProtocolError& e) {
    log::debug(kSetupLog, "hmd_status failed at end of interactive flow: {}", e.what());
  }
  // Comes before the last message, which states that the connection is closed; a failing
  // disconnect therefore prevents that message.
  s.close();
  env.out << "\nSetup complete. BLE connection closed.\n";
}

}  // namespace

void print_hmd_status(std::ostream& out, const ble::HmdStatusResponse& status) {
  // Each value is printed only if the headset sent it, so an empty status prints nothing.
  if (status.wifi_ip_address) {
    const std::string ip = status.wifi_ip_address->shown();
    out << "Headset Wi-Fi IP: " << ip << "\nWireless ADB hint: vorn device connect " << ip
        << ":5555\n";
  }
  if (status.battery_level) out << "Battery: " << *status.battery_level << "%\n";
}

// Returns the error instead of throwing it, so the plain scan and the interactive one can throw
// the same text from their own catch blocks.
Error ble_unavailable_error(const ble::BleError& error) {
  return Error(
      std::string(error.what()) +
      "\n\n"
      "Note: Bluetooth LE support is an optional part of vorn. On Linux it works through\n"
      "BlueZ over the system D-Bus through libvorn-bluez.so (beside a built vorn, in\n"
      "lib/vorn/ beside the bin/ of an installed one), which needs libsdbus-c++\n"
      "(scripts/setup installs it) and bluetoothd with an adapter.\n"
      "\n"
      "Without Bluetooth hardware, the setup protocol can still be exercised against the\n"
      "simulated headset of the test suite (tests/peers/ble_headset).");
}

void run_setup_command(const cli::tree::DeviceSetupCommand& command, SetupEnvironment& env) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cli::tree::DeviceSetupCommand::Scan>) {
          run_scan(c, env);
        } else if constexpr (std::is_same_v<T, cli::tree::DeviceSetupCommand::Connect>) {
          run_connect(c, env);
        } else if constexpr (std::is_same_v<T, cli::tree::DeviceSetupCommand::DevMode>) {
          run_dev_mode(c, env);
        } else {
          // Takes what the earlier branches leave, now Interactive; a new subcommand type needs a
          // branch of its own to compile.
          run_interactive(c, env);
        }
      },
      command.value);
}

void handle_setup_command(Streams& io, const cli::tree::DeviceSetupCommand& command) {
  // Declared before the environment, which keeps a reference to it. The last argument allows echo
  // control, since the input here is the process's standard input.
  SetupConsole console(io.in(), io.out_stream(), ::isatty(STDIN_FILENO) == 1, true);
  // Filled by position in the order of the members of SetupEnvironment; keep the two in step.
  SetupEnvironment env{io.out_stream(),
                       io.err_stream(),
                       console,
                       [] { return ble::new_ble_transport(); },
                       [](bool required) { return auth::load_setup_auth_context(required); },
                       ble::certificate_pins_path(),
                       [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                       util::cli_version()};
  run_setup_command(command, env);
}

}  // namespace vorn::commands
