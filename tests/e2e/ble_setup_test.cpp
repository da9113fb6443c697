// `vorn device setup` end to end: the built program reaches a fake BlueZ on a
// private D-Bus bus (DBUS_SYSTEM_BUS_ADDRESS) that serves simulated headsets.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/web_peer.hpp"

using namespace vorn;

namespace {

// A child that runs until the test ends; ready once its first output line
// has arrived.
class Background {
 public:
  explicit Background(std::vector<std::string> argv,
                      std::vector<std::pair<std::string, std::optional<std::string>>> env = {})
      : thread_([this, argv = std::move(argv), env = std::move(env)](std::stop_token stop) {
          platform::ProcessOptions o;
          o.argv = argv;
          o.env = env;
          o.stop = stop;
          o.stream_only = true;
          o.on_stdout = [this](std::string_view chunk) {
            std::lock_guard lock(m_);
            out_ += chunk;
            cv_.notify_all();
          };
          o.stderr_mode = platform::OutputMode::Null;
          try {
            platform::run_process(o);
          } catch (const std::exception&) {
          }
          std::lock_guard lock(m_);
          ended_ = true;
          cv_.notify_all();
        }) {}

  // The lines after the first, once `last` is among them `times` times (all
  // of them when it does not come within 10 s).
  std::vector<std::string> lines_until(const std::string& last, long times = 1) {
    std::unique_lock lock(m_);
    auto later = [this] {
      std::vector<std::string> lines;
      std::size_t start = out_.find('\n');
      while (start != std::string::npos) {
        std::size_t end = out_.find('\n', start + 1);
        if (end == std::string::npos) break;
        lines.push_back(out_.substr(start + 1, end - start - 1));
        start = end;
      }
      return lines;
    };
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      auto lines = later();
      return ended_ || std::count(lines.begin(), lines.end(), last) >= times;
    });
    return later();
  }

  // The first line, or empty when the child ended or took too long.
  std::string first_line() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(20),
                 [this] { return ended_ || out_.find('\n') != std::string::npos; });
    auto nl = out_.find('\n');
    return nl == std::string::npos ? std::string() : out_.substr(0, nl);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
  std::jthread thread_;  // last: stopped and joined before the members above go
};

class BleSetup : public ::testing::Test {
 protected:
  BleSetup() {
    bus_ = std::make_unique<Background>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                 "--address=unix:path=" + (bus_dir / "bus").string()});
    address = bus_->first_line();
  }

  void start_bluez(std::vector<std::string> args) {
    bluez_.reset();
    args.insert(args.begin(), VORN_FAKE_BLUEZ);
    bluez_ = std::make_unique<Background>(std::move(args), env());
    ASSERT_EQ(bluez_->first_line(), "ready");
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> env() const {
    std::vector<std::pair<std::string, std::optional<std::string>>> e = {
        {"DBUS_SYSTEM_BUS_ADDRESS", address},
        {"VORN_CONFIG_DIR", (dir / "config").string()},
        {"HOME", dir.path().string()},
        {"VORN_DISABLE_TELEMETRY", "1"},
        {"VORN_NO_KEYRING", "1"},
        {"VORN_TOKEN", std::nullopt},
        // The fake BlueZ lists its headsets as the scan starts and resolves
        // the services at once (or never): the scans that vorn times itself
        // and the wait for the services need a moment only.
        {"VORN_BLE_SCAN_MS", "50"},
        {"VORN_BLE_SERVICES_WAIT_MS", "300"}};
    e.insert(e.end(), account_env.begin(), account_env.end());
    return e;
  }

  // Signs in with `token` against the loopback fake of the account's Graph
  // APIs.
  void sign_in(const std::string& token) {
    accounts_ = std::make_unique<test::WebPeer>(VORN_ACCOUNT_PEER);
    account_env = {{"VORN_TOKEN", token},
                   {"VORN_ENDPOINT_VEXA_QDX_GRAPHAPI_BASE", accounts_->origin()},
                   {"VORN_ENDPOINT_VEXA_API_BASE_URL", accounts_->origin()},
                   {"VORN_OD", std::nullopt}};
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                              "ALL_PROXY", "all_proxy"}) {
      account_env.emplace_back(proxy, std::nullopt);
    }
  }
  std::size_t account_requests() const { return accounts_ ? accounts_->requests().size() : 0; }

  // vorn running on while the test goes on; its output is dropped.
  platform::Child vorn_in_background(std::vector<std::string> args) {
    platform::ProcessOptions o;
    args.insert(args.begin(), VORN_BINARY);
    o.argv = std::move(args);
    o.env = env();
    o.stdout_mode = platform::OutputMode::Null;
    o.stderr_mode = platform::OutputMode::Null;
    return platform::Child::spawn(o);
  }

  platform::ProcessResult vorn(std::vector<std::string> args) {
    platform::ProcessOptions o;
    args.insert(args.begin(), VORN_BINARY);
    o.argv = std::move(args);
    o.env = env();
    o.timeout = std::chrono::seconds(60);
    return platform::run_process(o);
  }

  test::TempDir dir;
  // The bus's socket: short whatever the test's TMPDIR is.
  test::TempDir bus_dir{test::kShortFolderParent};
  std::string address;
  std::unique_ptr<Background> bus_;
  std::unique_ptr<Background> bluez_;
  std::unique_ptr<test::WebPeer> accounts_;
  std::vector<std::pair<std::string, std::optional<std::string>>> account_env;
};

constexpr const char* kAlder = "C0:FF:EE:00:00:01,1PA0123,-58";
constexpr const char* kHazel = "C0:FF:EE:00:00:02,2G9C77,none";
// What `device setup connect` prints for the first of them.
constexpr const char* kAlderConnected =
    "Connecting to C0:FF:EE:00:00:01...\n"
    "Connected and HELLO handshake complete.\n"
    "Encrypted channel established.\n\n"
    "Claimed-device authentication: not required\n"
    "Battery: 87%\n";

TEST_F(BleSetup, ScanConnectDevModeAndInteractive) {
  ASSERT_FALSE(address.empty());
  start_bluez({"--headset", kHazel, "--headset", kAlder, "--wifi", "home"});

  auto scan = vorn({"device", "setup", "scan", "-t", "0"});
  EXPECT_EQ(scan.exit_code, 0) << scan.err;
  EXPECT_EQ(scan.out,
            "Scanning for Vyrel devices over BLE (0s)...\n\n"
            "Found 2 device(s):\n\n"
            "  Vyrel Alder (C0:FF:EE:00:00:01) \u2014 serial: 1PA0123 \u2014 RSSI: -58 dBm\n"
            "  Vyrel Hazel (C0:FF:EE:00:00:02) \u2014 serial: 2G9C77 \u2014 RSSI: N/A\n\n"
            "Use `vorn device setup connect <DEVICE_ID>` to connect.\n");

  auto connect = vorn({"device", "setup", "connect", "C0:FF:EE:00:00:01"});
  EXPECT_EQ(connect.exit_code, 0) << connect.err;
  EXPECT_EQ(connect.out, kAlderConnected);

  auto dev = vorn({"device", "setup", "dev-mode", "C0:FF:EE:00:00:01", "--disable"});
  EXPECT_EQ(dev.exit_code, 0) << dev.err;
  EXPECT_EQ(dev.out,
            "Connecting to C0:FF:EE:00:00:01 to disable developer mode...\n"
            "Developer mode disabled.\n"
            "Confirmed: developer mode is OFF.\n");

  auto interactive = vorn({"device", "setup", "interactive"});
  EXPECT_EQ(interactive.exit_code, 0) << interactive.err;
  EXPECT_NE(interactive.out.find("  [1] Vyrel Alder \u2014 1PA0123 (C0:FF:EE:00:00:01)\n"
                                 "  [2] Vyrel Hazel \u2014 2G9C77 (C0:FF:EE:00:00:02)\n\n"
                                 "\n[2/5] Connecting to Vyrel Alder (1PA0123)...\n"
                                 "Encrypted channel established.\n"),
            std::string::npos)
      << interactive.out;
  EXPECT_NE(interactive.out.find("Current Wi-Fi: home\nReachability: ok\n"), std::string::npos);
  EXPECT_NE(interactive.out.find("Developer mode: ENABLED\n"), std::string::npos);
  EXPECT_NE(interactive.out.find("\nSetup complete. BLE connection closed.\n"), std::string::npos);
}

// Every chunk fits one write of the link, which carries the negotiated MTU
// less 3 bytes: also at the smallest MTUs, where the payload size gives more
// (BlueZ refuses a longer value, as the stand-in does).
TEST_F(BleSetup, ChunksFitOneWriteAtTheSmallestMtus) {
  ASSERT_FALSE(address.empty());
  for (const char* mtu : {"23", "24", "25"}) {
    SCOPED_TRACE(mtu);
    // Each stand-in is a new headset under the same id: no pin to meet.
    std::filesystem::remove(dir / "config" / "ble-pins.json");
    start_bluez({"--headset", kAlder, "--mtu", mtu});
    auto connect = vorn({"device", "setup", "connect", "C0:FF:EE:00:00:01"});
    EXPECT_EQ(connect.exit_code, 0) << connect.err;
    EXPECT_EQ(connect.out, kAlderConnected);
  }
}

// Only the setup commands load the BlueZ module (and sd-bus with it); a vorn
// without the module beside it answers everything else, and its scan gives
// the note.
TEST_F(BleSetup, TheBluezModuleIsLoadedOnFirstUse) {
  start_bluez({"--headset", kAlder});
  platform::ProcessOptions o;
  o.argv = {VORN_BINARY, "--version"};
  o.env = env();
  o.env.emplace_back("LD_DEBUG", "libs");
  auto version = platform::run_process(o);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.err.find("libsdbus"), std::string::npos) << version.err;
  EXPECT_EQ(version.err.find("libvorn-bluez"), std::string::npos);

  auto alone = dir / "alone";
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(VORN_BINARY, alone / "vorn");
  o.argv = {(alone / "vorn").string(), "device", "setup", "scan", "-t", "0"};
  o.env = env();
  auto scan = platform::run_process(o);
  EXPECT_EQ(scan.exit_code, 1);
  EXPECT_EQ(scan.out, "Scanning for Vyrel devices over BLE (0s)...\n\n");
  EXPECT_EQ(scan.err.substr(0, scan.err.find('\n')),
            "Error: BLE scan failed: failed to enumerate adapters: " +
                (alone / "libvorn-bluez.so").string() +
                ": cannot open shared object file: No such file or directory");
}

// Strongest signal first, equal signals by id, headsets without RSSI last;
// the model comes from the serial, and a device without one is left out.
TEST_F(BleSetup, ScanOrderAndModels) {
  start_bluez({"--headset", "D0:00:00:00:00:01,1WM5,-70", "--headset", "A0:00:00:00:00:09,45,none",
               "--headset", "B0:00:00:00:00:02,23xC9,-40", "--headset",
               "A0:00:00:00:00:03,3\u00e9,-40", "--headset", "E0:00:00:00:00:05,,-30"});
  auto scan = vorn({"device", "setup", "scan", "-t", "0"});
  EXPECT_EQ(scan.exit_code, 0) << scan.err;
  EXPECT_EQ(scan.out,
            "Scanning for Vyrel devices over BLE (0s)...\n\n"
            "Found 4 device(s):\n\n"
            "  Unknown Vyrel (A0:00:00:00:00:03) \u2014 serial: 3\u00e9 \u2014 RSSI: -40 dBm\n"
            "  Vyrel Cedar (B0:00:00:00:00:02) \u2014 serial: 23xC9 \u2014 RSSI: -40 dBm\n"
            "  Vyrel Birch (D0:00:00:00:00:01) \u2014 serial: 1WM5 \u2014 RSSI: -70 dBm\n"
            "  Vyrel Laurel Kesh (A0:00:00:00:00:09) \u2014 serial: 45 \u2014 RSSI: N/A\n\n"
            "Use `vorn device setup connect <DEVICE_ID>` to connect.\n");
}

TEST_F(BleSetup, AReplacedHeadsetIsRefusedAndUnknownIdsAreNotFound) {
  start_bluez({"--headset", kAlder});
  ASSERT_EQ(vorn({"device", "setup", "connect", "C0:FF:EE:00:00:01"}).exit_code, 0);
  std::string pins = platform::read_file(dir / "config" / "ble-pins.json");

  // Another headset under the same address, one that asks for the account's proof.
  start_bluez({"--headset", kAlder, "--challenge", "prove it"});
  auto r = vorn({"device", "setup", "dev-mode", "C0:FF:EE:00:00:01"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Connecting to C0:FF:EE:00:00:01 to enable developer mode...\n");
  EXPECT_EQ(r.err.rfind("Error: The headset C0:FF:EE:00:00:01 presented a certificate that "
                        "differs from the one pinned for it",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(platform::read_file(dir / "config" / "ble-pins.json"), pins);

  // An id as the user typed it, in lower case, is not BlueZ's.
  auto lower = vorn({"device", "setup", "connect", "c0:ff:ee:00:00:01"});
  EXPECT_EQ(lower.exit_code, 1);
  EXPECT_EQ(lower.err,
            "Error: transport error: connection failed: device c0:ff:ee:00:00:01 was not found "
            "in BLE scan results\n\nCaused by:\n    connection failed: device c0:ff:ee:00:00:01 "
            "was not found in BLE scan results\n");
}

TEST_F(BleSetup, ReadFailuresAndMissingAdapter) {
  start_bluez({"--headset", kAlder, "--read-failures", "1"});
  auto r = vorn({"device", "setup", "connect", "C0:FF:EE:00:00:01"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: transport error: BLE read failed: failed to read CCS: Operation "
                       "failed with ATT error: 0x0e; debug=Error { name: "
                       "\"org.bluez.Error.Failed\", message: \"Operation failed with ATT error: "
                       "0x0e\" }\n"),
            std::string::npos)
      << r.err;

  // A scan that could not run fails, the interactive setup's too, whatever
  // the output format: a script tells it from a scan that found nothing.
  start_bluez({"--no-adapter"});
  for (const auto& args : {std::vector<std::string>{"device", "setup", "scan", "-t", "0"},
                           std::vector<std::string>{"--json", "device", "setup", "scan", "-t", "0"},
                           std::vector<std::string>{"device", "setup", "interactive"}}) {
    auto scan = vorn(args);
    EXPECT_EQ(scan.exit_code, 1) << args.back();
    EXPECT_EQ(scan.err.substr(0, scan.err.find('\n')),
              "Error: BLE scan failed: no Bluetooth adapters are available")
        << args.back();
  }
}

// Whatever fails once BlueZ has connected the headset, the headset is
// disconnected again before vorn ends: connected to this computer, it is
// hidden from the phone app.
TEST_F(BleSetup, EveryFailureAfterConnectDisconnects) {
  struct Case {
    std::vector<std::string> bluez;
    std::string subcommand;
    std::string err;  // the first line
  };
  const Case cases[] = {
      {{"--broken", "services"}, "connect",
       "Error: transport error: service discovery failed: failed to discover services for "
       "C0:FF:EE:00:00:01: services are not resolved yet"},
      {{"--broken", "ccs"}, "connect",
       "Error: transport error: characteristic not found: 7a442881-509c-47fa-ac02-b06a37d9eb76"},
      {{"--broken", "status"}, "connect",
       "Error: transport error: characteristic not found: 7a442666-509c-47fa-ac02-b06a37d9eb76"},
      {{"--challenge", "prove it"}, "connect", "Error: No authentication token found."},
      {{"--dev-mode-status", "0"}, "dev-mode", "Error: The headset did not enable developer mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::filesystem::remove(dir / "config" / "ble-pins.json");
    std::vector<std::string> args = {"--headset", kAlder};
    args.insert(args.end(), c.bluez.begin(), c.bluez.end());
    start_bluez(args);
    auto r = vorn({"device", "setup", c.subcommand, "C0:FF:EE:00:00:01"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
    EXPECT_EQ(bluez_->lines_until("Disconnect C0:FF:EE:00:00:01"),
              (std::vector<std::string>{"Connect C0:FF:EE:00:00:01",
                                        "Disconnect C0:FF:EE:00:00:01"}));
  }
  EXPECT_EQ(vorn({"device", "setup", "dev-mode", "C0:FF:EE:00:00:01"}).out,
            "Connecting to C0:FF:EE:00:00:01 to enable developer mode...\n"
            "Developer mode command completed but status response was inconclusive.\n"
            "Warning: headset reports developer mode OFF.\n");
}

// A signal that ends vorn while a set-up command holds the link, here in the
// middle of a request, takes the link down before vorn ends by that signal.
TEST_F(BleSetup, AnEndingSignalDisconnectsTheLinkFirst) {
  struct Case {
    std::string subcommand;
    const char* held_reply;  // the request under way: 1 the HELLO, 2 the one after it
    int signal_number;
  };
  const Case cases[] = {{"connect", "1", SIGINT},
                        {"connect", "1", SIGTERM},
                        {"connect", "1", SIGHUP},
                        {"dev-mode", "2", SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subcommand + " " + strsignal(c.signal_number));
    start_bluez({"--headset", kAlder, "--hold-reply", c.held_reply});
    auto run = vorn_in_background({"device", "setup", c.subcommand, "C0:FF:EE:00:00:01"});
    ASSERT_EQ(bluez_->lines_until("Holding a reply"),
              (std::vector<std::string>{"Connect C0:FF:EE:00:00:01", "Holding a reply"}));
    ASSERT_EQ(::kill(run.pid(), c.signal_number), 0);
    EXPECT_EQ(run.wait(), -1);
    EXPECT_EQ(run.exit_signal(), c.signal_number);
    EXPECT_EQ(bluez_->lines_until("Disconnect C0:FF:EE:00:00:01"),
              (std::vector<std::string>{"Connect C0:FF:EE:00:00:01", "Holding a reply",
                                        "Disconnect C0:FF:EE:00:00:01"}));
  }
}

// A run killed outright leaves the link up, with the headset still holding
// the reply meant for it; the next connect takes that link down and opens
// its own, and gets its own replies.
TEST_F(BleSetup, AConnectAfterAKilledRunStartsAfresh) {
  for (const char* held_reply : {"1", "2"}) {  // the HELLO, the status request
    SCOPED_TRACE(held_reply);
    std::filesystem::remove(dir / "config" / "ble-pins.json");
    start_bluez({"--headset", kAlder, "--hold-reply", held_reply});
    auto killed = vorn_in_background({"device", "setup", "connect", "C0:FF:EE:00:00:01"});
    ASSERT_EQ(bluez_->lines_until("Holding a reply").back(), "Holding a reply");
    ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
    killed.wait();

    auto r = vorn({"device", "setup", "connect", "C0:FF:EE:00:00:01"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kAlderConnected);
    EXPECT_EQ(bluez_->lines_until("Disconnect C0:FF:EE:00:00:01", 2),
              (std::vector<std::string>{"Connect C0:FF:EE:00:00:01", "Holding a reply",
                                        "Disconnect C0:FF:EE:00:00:01",
                                        "Connect C0:FF:EE:00:00:01",
                                        "Disconnect C0:FF:EE:00:00:01"}));
  }
}

// A disconnect that the bus never answers keeps vorn a moment only, and a
// second signal meanwhile ends it at once, by that signal.
TEST_F(BleSetup, AHungDisconnectDoesNotKeepVornAlive) {
  for (bool second_signal : {false, true}) {
    SCOPED_TRACE(second_signal);
    start_bluez({"--headset", kAlder, "--hold-reply", "1", "--hang-disconnect"});
    auto run = vorn_in_background({"device", "setup", "connect", "C0:FF:EE:00:00:01"});
    ASSERT_EQ(bluez_->lines_until("Holding a reply").back(), "Holding a reply");
    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    ASSERT_EQ(bluez_->lines_until("Disconnect C0:FF:EE:00:00:01").back(),
              "Disconnect C0:FF:EE:00:00:01");
    if (second_signal) {
      ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    }
    EXPECT_TRUE(test::ends_within(run.pid(), std::chrono::seconds(10)));
    EXPECT_EQ(run.wait(), -1);
    EXPECT_EQ(run.exit_signal(), second_signal ? SIGTERM : SIGINT);
  }
}

TEST_F(BleSetup, AClaimedHeadsetNeedsTheAccount) {
  start_bluez({"--headset", kAlder, "--challenge", "prove it"});
  auto r = vorn({"device", "setup", "connect", "C0:FF:EE:00:00:01"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Connecting to C0:FF:EE:00:00:01...\n");
  EXPECT_EQ(r.err,
            "Error: No authentication token found.\nRun `vorn auth login` before configuring a "
            "claimed headset.\n");
}

// The account's credentials come from the loopback Graph APIs; the headset
// checks the proof with the device secret they carry.
TEST_F(BleSetup, AClaimedHeadsetWithTheSignedInAccount) {
  start_bluez({"--headset", kAlder, "--challenge", "prove it", "--wifi", "home"});
  sign_in("ACC1");

  auto connect = vorn({"device", "setup", "connect", "C0:FF:EE:00:00:01"});
  EXPECT_EQ(connect.exit_code, 0) << connect.err;
  EXPECT_EQ(connect.out,
            "Connecting to C0:FF:EE:00:00:01...\n"
            "Claimed-device authentication succeeded.\n"
            "Connected and HELLO handshake complete.\n"
            "Encrypted channel established.\n\n"
            "Claimed-device authentication: OK\n"
            "Battery: 87%\n");
  EXPECT_EQ(account_requests(), 3u);

  auto dev = vorn({"device", "setup", "dev-mode", "C0:FF:EE:00:00:01"});
  EXPECT_EQ(dev.exit_code, 0) << dev.err;
  EXPECT_EQ(dev.out,
            "Connecting to C0:FF:EE:00:00:01 to enable developer mode...\n"
            "Claimed-device authentication succeeded.\n"
            "Developer mode enabled.\n"
            "Confirmed: developer mode is ON.\n");

  auto interactive = vorn({"device", "setup", "interactive"});
  EXPECT_EQ(interactive.exit_code, 0) << interactive.err;
  EXPECT_EQ(interactive.out,
            "=== Vyrel Device Setup (BLE) ===\n\n"
            "This will walk you through setting up a Vyrel headset for development.\n\n"
            "[1/5] Scanning for Vyrel devices...\n"
            "  [1] Vyrel Alder \u2014 1PA0123 (C0:FF:EE:00:00:01)\n\n"
            "\n[2/5] Connecting to Vyrel Alder (1PA0123)...\n"
            "Claimed-device authentication succeeded.\n"
            "Encrypted channel established.\n"
            "Headset account session refreshed.\n"
            "\n[3/5] Checking Wi-Fi state...\n"
            "Current Wi-Fi: home\n"
            "Reachability: ok\n"
            "\n[4/5] Enabling developer mode...\n"
            "Developer mode: ENABLED\n"
            "\n[5/5] USB debugging setup\n\n"
            "To complete setup:\n"
            "  1. Plug a USB-C data cable into the headset\n"
            "  2. Put on the headset\n"
            "  3. Accept the USB debugging prompt\n"
            "  4. Run `vorn device list` to verify the ADB connection\n\n"
            "To disable developer mode later for re-testing:\n"
            "  vorn device setup dev-mode C0:FF:EE:00:00:01 --disable\n"
            "Battery: 87%\n"
            "\nSetup complete. BLE connection closed.\n");
}

// An account whose Graph API cannot mint a headset session: the claimed
// headset is refused the setup after the one request.
TEST_F(BleSetup, AnAccountWithoutAHeadsetSession) {
  start_bluez({"--headset", kAlder, "--challenge", "prove it"});
  sign_in("SESSION500");
  auto r = vorn({"device", "setup", "connect", "C0:FF:EE:00:00:01"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Connecting to C0:FF:EE:00:00:01...\n");
  EXPECT_EQ(r.err,
            "Error: QDX Graph API returned HTTP 500 Internal Server Error while minting headset "
            "session token: session service down\n");
  EXPECT_EQ(account_requests(), 1u);
}

}  // namespace
