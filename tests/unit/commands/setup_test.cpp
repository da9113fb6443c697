/*
 * Runs the device setup commands against simulated headsets and checks the printed text, the
 * failure message, the requests that reached the headset and the number of disconnects. The
 * fixture's run() builds the console from a string, hands the command an environment of callbacks
 * and returns its failure as text, so a test sets the headset's script first and reads the
 * recorded state afterwards. Output, pauses, requests and the pin file carry over between runs of
 * one test, which therefore resets what it compares again. When texts to watch are set, run() also
 * looks for remains of them in freed memory and on the stack.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "ble/connection.hpp"
#include "commands/setup.hpp"
#include "support/temp_dir.hpp"
#include "unit/ble/session_fixture.hpp"
#include "unit/commands/freed_memory.hpp"
#include "util/hex.hpp"

using namespace vorn;
using namespace vorn::test;
using commands::SetupConsole;
using commands::SetupEnvironment;
using Cmd = cli::tree::DeviceSetupCommand;

namespace {

// Without a signal the field stays unset rather than zero, which the network listing shows as
// "n/a"; an empty `auth` is shown as "unknown".
headset_setup::WifiNetwork network(const std::string& ssid, std::vector<int> auth,
                                   std::optional<int> signal = std::nullopt) {
  headset_setup::WifiNetwork n;
  n.set_ssid(ssid);
  for (int a : auth) n.add_auth(a);
  if (signal) n.set_signal_level(*signal);
  return n;
}

// The status of a headset that has joined `ssid`. A default-constructed WifiStatusResponse stands
// for the opposite, a headset on no network, and the tests queue the two in sequence to script a
// join.
headset_setup::WifiStatusResponse on_network(const std::string& ssid) {
  headset_setup::WifiStatusResponse s;
  *s.mutable_network() = network(ssid, {3});
  // Interactive setup prints this value as "Reachability: ok".
  s.set_reachability(1);
  return s;
}

// The stack below a frame of the test, where the calls made from there have
// their frames, live or returned from: look() looks through it as it is at
// that moment for the texts watched.
class StackWatch {
 public:
  // More than a setup command uses.
  static constexpr std::size_t kDepth = 256 * 1024;

  // Watches the stack below the caller's frame, zeroed first so that what is
  // found there was written by the calls that follow.
  [[gnu::noinline]] explicit StackWatch(std::vector<std::string> texts)
      : texts_(std::move(texts)), found_(texts_.size(), 0), copy_(kDepth) {
    // The array is 4096 bytes longer than the watched depth. As top_ is its upper end, the extra
    // zeroed bytes lie beneath the part that look() copies. The thread's stack needs room for all
    // 266240 bytes. explicit_bzero is used because a compiler may drop a plain memset of an array
    // that is never read again.
    char below[kDepth + 4096];
    ::explicit_bzero(below, sizeof below);
    // Kept as an integer, since the array itself is gone once the constructor returns and only the
    // address range is still of interest. The stack is taken to grow downwards, so later calls
    // from the same frame write below this address.
    top_ = reinterpret_cast<std::uintptr_t>(below) + sizeof below;
  }

  // Copies the watched part as it is (this call's frame and memcpy's hold
  // nothing watched) into memory allocated beforehand, and looks through it.
  [[gnu::noinline]] void look() {
    ::memcpy(copy_.data(), reinterpret_cast<const char*>(top_ - kDepth), kDepth);
    // A hit is only ever set, never taken back, so found() reports what any of the looks saw, even
    // if later calls have overwritten it. The texts must not be empty, because memmem finds an
    // empty needle everywhere.
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      if (::memmem(copy_.data(), copy_.size(), texts_[i].data(), texts_[i].size())) found_[i] = 1;
    }
  }

  // Zeros the frames that calls made from the caller's frame have left
  // below it: a peer's copies of what it was sent are its business.
  [[gnu::noinline]] static void clear_below() {
    // Clears 64 KiB, a quarter of the watched depth. Whatever a peer leaves deeper than that stays
    // in place and can be reported by the next look().
    char below[64 * 1024];
    ::explicit_bzero(below, sizeof below);
  }

  // The texts that some look() found, in the order given.
  std::vector<std::string> found() const {
    // Gives back the texts themselves and not a flag, so that a failed comparison with an empty
    // list names what was left behind.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      if (found_[i]) out.push_back(texts_[i]);
    }
    return out;
  }

 private:
  // Declared before found_, whose size is taken from it in the constructor: members are
  // initialized in the order of their declaration.
  std::vector<std::string> texts_;
  // One flag for each text, at the same index.
  std::vector<char> found_;
  // Has its full size from construction on, so that look() allocates nothing while the stack is
  // being examined.
  std::vector<char> copy_;
  // The upper end of the watched part, which reaches from kDepth bytes below this address up to
  // it.
  std::uintptr_t top_ = 0;
};

// The simulated headset's end of the link: what it keeps of the secrets it
// is sent is its own business, so its frees are not watched, and the stack
// it used is looked through before it runs and cleared after.
class HeadsetSide : public ble::BleTransport {
 public:
  // Takes over the simulated transport but only borrows the stack watch, which may be null when a
  // run watches nothing.
  HeadsetSide(std::unique_ptr<SimTransport> sim, StackWatch* stack)
      : sim_(std::move(sim)), stack_(stack) {}

  // The guard has to be made before the simulated call and live until after it: its constructor
  // looks at what the command left on the stack, and its destructor clears what the peer left. The
  // other guarded calls follow the same pattern.
  std::vector<ble::DiscoveredHeadset> scan(std::chrono::milliseconds time) override {
    Peer peer(stack_);
    return sim_->scan(time);
  }
  void connect(const std::string& device_id) override {
    Peer peer(stack_);
    sim_->connect(device_id);
  }
  // The destructor of the guard also runs when the simulated disconnect throws, as a scripted
  // disconnect error makes it do, so the peer's frames are cleared on that path too.
  void disconnect() override {
    Peer peer(stack_);
    sim_->disconnect();
  }
  // The three const queries have no guard: they neither look at the stack nor clear it, and frees
  // made in them still count as the command's.
  std::uint16_t mtu() const override { return sim_->mtu(); }
  std::uint16_t write_limit() const override { return sim_->write_limit(); }
  void write_chunk(const std::string& chunk) override {
    Peer peer(stack_);
    sim_->write_chunk(chunk);
  }
  std::string read_chunk() override {
    // The returned chunk is constructed in the caller's storage before the guard is destroyed, so
    // clearing the frames below does not touch it.
    Peer peer(stack_);
    return sim_->read_chunk();
  }
  bool is_connected() const override { return sim_->is_connected(); }

 private:
  // Marks the time in which the peer and not the command is running. The look comes first because
  // the clearing at the end wipes the command's old frames together with the peer's; in the other
  // order a secret left by the command would vanish unseen.
  struct Peer {
    explicit Peer(StackWatch* stack) : stack(stack) {
      if (stack) stack->look();
    }
    ~Peer() {
      if (stack) StackWatch::clear_below();
    }
    // As a member it is constructed before the constructor's body and destroyed after the
    // destructor's body, so it spans the look and the clearing as well as the peer's call.
    FreedMemoryWatch::Aside aside;
    StackWatch* stack;
  };

  std::unique_ptr<SimTransport> sim_;
  // Points into the fixture's optional, which run() fills before the command can ask for a
  // transport and keeps until the next run.
  StackWatch* stack_;
};

// A setup command run against simulated headsets, with console input given
// as text and the account's credentials when `signed_in`.
class SetupRun : public ::testing::Test {
 protected:
  // Returns the failure's text, or "no failure" when the command completes. The input is read only
  // as far as the command asks for it; `terminal` decides whether choices are put to the user or
  // answered by their defaults. Neither `out` nor `err` is emptied here, so a second run in one
  // test appends to the first one's text.
  std::string run(const Cmd::Value& command, const std::string& input = "", bool terminal = false) {
    std::istringstream in(input);
    SetupConsole console(in, out, terminal);
    SetupEnvironment env{out,
                         err,
                         console,
                         [this]() -> std::unique_ptr<ble::BleTransport> {
                           // A new transport is built each time the command asks for one, while
                           // the headsets behind it belong to the fixture and keep their state.
                           // The scan results and scripted errors are copied in, so a transport
                           // that uses them up leaves the fixture's lists unchanged for the next
                           // run.
                           auto t = std::make_unique<SimTransport>(headsets);
                           t->scan_results = scan_results;
                           t->scan_error = scan_error;
                           t->payload_size = 180;
                           t->disconnect_errors = disconnect_errors;
                           last = t.get();
                           return std::make_unique<HeadsetSide>(
                               std::move(t), stack_watch ? &*stack_watch : nullptr);
                         },
                         [this](bool required) -> std::optional<auth::SetupAuthContext> {
                           // Counted before the outcome is decided, so that a test expecting zero
                           // proves that the account was not even asked for. Without an account, a
                           // lookup that is `required` throws, and an optional one yields nothing
                           // and lets the command go on.
                           ++auth_lookups;
                           if (signed_in) return context;
                           if (required) throw Error("No authentication token found.");
                           return std::nullopt;
                         },
                         dir / "ble-pins.json",
                         [this](std::chrono::milliseconds d) { paused += d; },
                         "1.2.1.2.140"};
    // The console's input is the test's own: only the command is watched,
    // its frees and the stack below this frame, whenever it calls the
    // headset and once it has returned.
    std::optional<FreedMemoryWatch> watch;
    // Drops the watch of an earlier run, so that a run without watched texts hands the transport a
    // null pointer.
    stack_watch.reset();
    if (!watched_texts.empty()) {
      // Made directly before the command, from this frame, because the watched part of the stack
      // is fixed by where this call is made. Copies held by the test body or by this function's
      // own variables lie above it and are not counted.
      stack_watch.emplace(watched_texts);
      watch.emplace(watched_texts);
    }
    std::string failure = failure_of([&] { commands::run_setup_command(Cmd{command}, env); });
    if (watch) {
      // The looks made by the transport cover the stack up to the last guarded call; this one
      // covers what the command did after that.
      stack_watch->look();
      texts_left_in_freed_memory = watch->found();
      texts_left_on_the_stack = stack_watch->found();
    }
    return failure;
  }

  // The headset's answers to the next developer-mode switch (its status; < 0
  // none) and status request (raw bytes), for a run that starts with empty
  // outputs.
  void next_dev_mode_answers(std::optional<std::int32_t> switch_status,
                             const std::optional<std::string>& status_reply) {
    // The streams gather text over several runs, so they are emptied here for comparisons that
    // expect one run's output alone.
    out.str("");
    err.str("");
    headset.dev_mode_status_override = switch_status;
    if (status_reply) headset.raw_replies[6002] = *status_reply;
  }

  // Lives as long as the fixture, so a certificate pinned by one run is known to the next run of
  // the same test, while another test starts with no pins.
  TempDir dir;
  SimHeadset headset;
  // What a transport can reach. It is separate from scan_results, which is only what a scan
  // reports, so a test that adds a headset to set up sets both.
  std::vector<SimHeadset*> headsets{&headset};
  std::vector<ble::DiscoveredHeadset> scan_results{
      {"C0:FF:EE:00:00:01", "1PA0123", "Vyrel Alder", -58}};
  std::optional<ble::BleError> scan_error;
  bool signed_in = false;
  // The device secret is given in hexadecimal, 64 digits for 32 bytes of 0x5A, whereas the
  // simulated headset holds the raw bytes. A claimed headset accepts the proof only if the two
  // agree.
  auth::SetupAuthContext context{util::SecretText("session-token"),
                                 util::SecretText("profile-token"), "profile-1",
                                 util::SecretText(util::hex_encode(std::string(32, '\x5A')))};
  int auth_lookups = 0;
  // The sum of the pauses the command asked for. Nothing really sleeps, so a timeout of 30 seconds
  // is tested at once, and the exact waiting time can be compared.
  std::chrono::milliseconds paused{0};
  SimTransport* last = nullptr;
  std::deque<ble::BleError> disconnect_errors;
  // Empty for most tests, which turns both watches off; a test that fills it reads the two result
  // lists below after run().
  std::vector<std::string> watched_texts;
  std::vector<std::string> texts_left_in_freed_memory;
  std::vector<std::string> texts_left_on_the_stack;
  std::optional<StackWatch> stack_watch;
  std::ostringstream out;
  std::ostringstream err;
};

TEST_F(SetupRun, ScanListsHeadsetsInScanOrder) {
  // This headset has no signal strength, which must print as "N/A" and not as a number.
  scan_results.push_back({"C0:FF:EE:00:00:02", "2G9C77", "Vyrel Hazel", std::nullopt});
  EXPECT_EQ(run(Cmd::Scan{30}), "no failure");
  EXPECT_EQ(out.str(),
            "Scanning for Vyrel devices over BLE (30s)...\n\n"
            "Found 2 device(s):\n\n"
            "  Vyrel Alder (C0:FF:EE:00:00:01) \u2014 serial: 1PA0123 \u2014 RSSI: -58 dBm\n"
            "  Vyrel Hazel (C0:FF:EE:00:00:02) \u2014 serial: 2G9C77 \u2014 RSSI: N/A\n\n"
            "Use `vorn device setup connect <DEVICE_ID>` to connect.\n");
}

TEST_F(SetupRun, ScanWithNothingFound) {
  scan_results.clear();
  // An empty result counts as a completed scan: the advice goes to the normal output, and the
  // command does not fail.
  EXPECT_EQ(run(Cmd::Scan{0}), "no failure");
  EXPECT_EQ(out.str(),
            "Scanning for Vyrel devices over BLE (0s)...\n\n"
            "No Vyrel devices found.\n\n"
            "Make sure your Vyrel headset is:\n"
            "  1. Powered on\n"
            "  2. Not already connected to another companion app\n"
            "  3. Within BLE range (~10m)\n");
  EXPECT_EQ(err.str(), "");
}

// A scan that could not run fails its command, the interactive setup's too:
// nothing found is a scan that ran.
TEST_F(SetupRun, AScanThatCouldNotRunFails) {
  scan_error = ble::BleError::scan_failed("no Bluetooth adapters are available");
  const std::string failure =
      "BLE scan failed: no Bluetooth adapters are available\n\n"
      "Note: Bluetooth LE support is an optional part of vorn. On Linux it works through\n"
      "BlueZ over the system D-Bus through libvorn-bluez.so (beside a built vorn, in\n"
      "lib/vorn/ beside the bin/ of an installed one), which needs libsdbus-c++\n"
      "(scripts/setup installs it) and bluetoothd with an adapter.\n"
      "\n"
      "Without Bluetooth hardware, the setup protocol can still be exercised against the\n"
      "simulated headset of the test suite (tests/peers/ble_headset).";
  // The two commands share the failure text but stop at different points of their output: each has
  // printed its announcement of the scan and nothing of the "not found" advice.
  const std::pair<Cmd::Value, std::string> cases[] = {
      {Cmd::Scan{0}, "Scanning for Vyrel devices over BLE (0s)...\n\n"},
      {Cmd::Interactive{false},
       "=== Vyrel Device Setup (BLE) ===\n\n"
       "This will walk you through setting up a Vyrel headset for development.\n\n"
       "[1/5] Scanning for Vyrel devices...\n"},
  };
  for (const auto& [command, printed] : cases) {
    out.str("");
    EXPECT_EQ(run(command), failure);
    EXPECT_EQ(out.str(), printed);
    EXPECT_EQ(err.str(), "");
  }
}

TEST_F(SetupRun, ConnectToAnUnclaimedHeadsetNeverTouchesTheAccount) {
  headset.hmd_status.set_wifi_ip_address("192.168.1.20");
  EXPECT_EQ(run(Cmd::Connect{headset.id()}), "no failure");
  EXPECT_EQ(out.str(),
            "Connecting to C0:FF:EE:00:00:01...\n"
            "Connected and HELLO handshake complete.\n"
            "Encrypted channel established.\n\n"
            "Claimed-device authentication: not required\n"
            "Headset Wi-Fi IP: 192.168.1.20\n"
            "Wireless ADB hint: vorn device connect 192.168.1.20:5555\n"
            "Battery: 87%\n");
  // Without a challenge from the headset there is nothing to prove, so the account callback must
  // not run even in its optional form.
  EXPECT_EQ(auth_lookups, 0);
  EXPECT_EQ(last->disconnects, 1);
}

TEST_F(SetupRun, ConnectToAClaimedHeadset) {
  headset.challenge = "nonce-of-the-headset";
  signed_in = true;
  headset.codes[8001] = 9;  // the status request fails: nothing printed for it
  EXPECT_EQ(run(Cmd::Connect{headset.id()}), "no failure");
  EXPECT_EQ(out.str(),
            "Connecting to C0:FF:EE:00:00:01...\n"
            "Claimed-device authentication succeeded.\n"
            "Connected and HELLO handshake complete.\n"
            "Encrypted channel established.\n\n"
            "Claimed-device authentication: OK\n");

  // Without an account the command fails before any handshake line.
  out.str("");
  // The headset still has its challenge, so the lookup is now a required one and its error becomes
  // the command's. The handshake lines are printed only after authentication, hence the single
  // line of output.
  signed_in = false;
  EXPECT_EQ(run(Cmd::Connect{headset.id()}), "No authentication token found.");
  EXPECT_EQ(out.str(), "Connecting to C0:FF:EE:00:00:01...\n");
}

TEST_F(SetupRun, AReplacedHeadsetGetsNoCredentials) {
  signed_in = true;
  // The first connection records the headset's certificate in the pin file. Without it the second
  // run would have nothing to compare the impostor's certificate with.
  ASSERT_EQ(run(Cmd::Connect{headset.id()}), "no failure");
  // It has the same id but is a separate simulated headset with its own certificate. Its challenge
  // would draw out a proof if the command answered before checking the pin, and signed_in makes
  // sure that there would be credentials to send.
  SimHeadset impostor(headset.id());
  impostor.challenge = "give me your proof";
  headsets = {&impostor};
  // Only the beginning of the message is compared, which rfind with position 0 does: it yields 0
  // for a match at the start and npos otherwise.
  std::string failure = run(Cmd::DevMode{headset.id(), false});
  EXPECT_EQ(failure.rfind("The headset C0:FF:EE:00:00:01 presented a certificate that differs", 0),
            0u)
      << failure;
  // The impostor sees the opening request and nothing after it, so its challenge goes unanswered.
  EXPECT_EQ(impostor.requests.size(), 1u);
  EXPECT_EQ(auth_lookups, 0);
}

// A headset that reports the other mode after the switch fails the command,
// after the disconnect; one whose report cannot be read does not, when its
// answer to the switch confirmed the mode, and does when nothing confirmed it.
TEST_F(SetupRun, DeveloperModeAndItsVerification) {
  struct Case {
    const char* what;
    bool disable;
    std::optional<std::int32_t> switch_status;  // the switch reply; < 0 none
    std::optional<std::string> verify_reply;    // raw GET reply
    std::string out;
    std::string err;
    std::string failure = "no failure";
  };
  // The raw status reply of a headset in developer mode, used to make the report differ from what
  // the switch asked for or answered.
  const std::string get_on = util::hex_decode("10001a020801");
  // Two answers decide the outcome. For example, a disable answered with status 1 is inconclusive,
  // and a status report of ON then fails it. An enable without any status in the answer still
  // succeeds if the report says ON. Where the report cannot be read, the reason goes to `err` and
  // the switch's own answer decides: "disabled" stands, while an unclear one fails.
  const Case cases[] = {
      {"enable", false, std::nullopt, std::nullopt,
       "Connecting to C0:FF:EE:00:00:01 to enable developer mode...\n"
       "Developer mode enabled.\nConfirmed: developer mode is ON.\n",
       ""},
      {"disable while the headset keeps it on", true, 1, get_on,
       "Connecting to C0:FF:EE:00:00:01 to disable developer mode...\n"
       "Developer mode command completed but status response was inconclusive.\n"
       "Warning: headset reports developer mode ON.\n",
       "", "The headset did not disable developer mode"},
      {"enable while the headset stays off", false, 0, std::nullopt,
       "Connecting to C0:FF:EE:00:00:01 to enable developer mode...\n"
       "Developer mode command completed but status response was inconclusive.\n"
       "Warning: headset reports developer mode OFF.\n",
       "", "The headset did not enable developer mode"},
      {"switch reply without status", false, -1, get_on,
       "Connecting to C0:FF:EE:00:00:01 to enable developer mode...\n"
       "Developer mode command completed but status response was inconclusive.\n"
       "Confirmed: developer mode is ON.\n",
       ""},
      {"status reply that does not decode", true, std::nullopt, util::hex_decode("10001a020a01"),
       "Connecting to C0:FF:EE:00:00:01 to disable developer mode...\n"
       "Developer mode disabled.\n",
       "Could not verify dev mode status: protobuf decode error: failed to decode Protobuf "
       "message: DevModeResponse.status: invalid wire type: LengthDelimited (expected Varint)\n"},
      {"switch reply without status, status reply that does not decode", false, -1,
       util::hex_decode("10001a020a01"),
       "Connecting to C0:FF:EE:00:00:01 to enable developer mode...\n"
       "Developer mode command completed but status response was inconclusive.\n",
       "Could not verify dev mode status: protobuf decode error: failed to decode Protobuf "
       "message: DevModeResponse.status: invalid wire type: LengthDelimited (expected Varint)\n",
       "The headset did not confirm that developer mode is on"},
      {"switch reply of the other mode, status request refused", true, 1, util::hex_decode("1004"),
       "Connecting to C0:FF:EE:00:00:01 to disable developer mode...\n"
       "Developer mode command completed but status response was inconclusive.\n",
       "Could not verify dev mode status: RPC failed with code 4\n",
       "The headset did not confirm that developer mode is off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    next_dev_mode_answers(c.switch_status, c.verify_reply);
    EXPECT_EQ(run(Cmd::DevMode{headset.id(), c.disable}), c.failure);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    // Holds for the failing cases too: the verdict is given only after the link has been closed.
    EXPECT_EQ(last->disconnects, 1);
    headset.dev_mode_status_override.reset();
  }
}

// Once the link is up, a failing step still disconnects the headset, which
// otherwise stays connected to this computer and hidden from the phone app.
// A failing disconnect of its own is the command's failure, tried once.
TEST_F(SetupRun, EveryFailureAfterConnectDisconnects) {
  struct Case {
    const char* what;
    std::function<void()> script;
    Cmd::Value command;
    std::string input;
    std::string failure;
  };
  const Cmd::Value dev_mode = Cmd::DevMode{headset.id(), false};
  const Cmd::Value connect = Cmd::Connect{headset.id()};
  // The scripts change the fixture through captured references and run just before the command,
  // after the loop has restored the defaults. A case therefore states only what differs from an
  // unclaimed headset without an account.
  const Case cases[] = {
      {"claimed headset without an account", [&] { headset.challenge = "c"; }, connect, "",
       "No authentication token found."},
      {"claimed headset refusing the proof",
       [&] {
         headset.challenge = "c";
         headset.device_secret = std::string(32, 'x');
         signed_in = true;
       },
       connect, "", "Claimed-device authentication failed / RPC failed with code 5"},
      {"locked claimed headset",
       [&] {
         headset.challenge = "c";
         headset.locked = true;
         signed_in = true;
       },
       dev_mode, "",
       "The headset is locked and must be unlocked in-headset before BLE authentication can "
       "continue."},
      {"refused developer-mode switch", [&] { headset.codes[6001] = 11; }, dev_mode, "",
       "RPC failed with code 11"},
      {"blank Wi-Fi password",
       [&] { *headset.wifi_scan.add_networks() = network("home", {3}); },
       Cmd::Interactive{false}, "1\n1\n \n", "A password is required for `home`"},
      {"console input that is not UTF-8", [&] {
         *headset.wifi_scan.add_networks() = network("home", {3});
       },
       Cmd::Interactive{false}, "1\n1\n\xff\n",
       "Failed to read stdin / stream did not contain valid UTF-8"},
      {"the command's own disconnect",
       [&] { disconnect_errors.push_back(ble::BleError::connection_failed("bus gone")); },
       connect, "", "transport error: connection failed: bus gone / connection failed: bus gone"},
  };
  // Undoes whatever the case before may have scripted. The pin file is removed as well, so that
  // each case meets the headset for the first time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    headset.challenge.reset();
    headset.locked.reset();
    headset.codes.clear();
    headset.device_secret = std::string(32, '\x5A');
    headset.wifi_scan.Clear();
    signed_in = false;
    disconnect_errors.clear();
    std::filesystem::remove(dir / "ble-pins.json");
    c.script();
    // The console is a terminal for all cases, since the two with a password must reach the
    // prompts: their first "1" picks the headset, the second the network, and the third line is
    // the password.
    EXPECT_EQ(run(c.command, c.input, true), c.failure);
    // One connect shows that the failure came after the link was made and was not followed by
    // another attempt. One disconnect shows that the cleanup ran and, where the disconnect itself
    // fails, was not repeated.
    EXPECT_EQ(last->connects, 1);
    EXPECT_EQ(last->disconnects, 1);
  }
}

// The Wi-Fi password and the account's tokens go to the headset and leave no
// copy behind, whole or from its second byte on (what a moved-from
// std::string keeps of a short text), in memory that the program hands back
// to the allocator or in the stack that its calls used: the request records,
// their encodings, the sealed message's plaintext and the console's line hold
// them as SecretText. Short secrets are the ones a std::string keeps inside
// itself, on the stack when it lives there.
TEST_F(SetupRun, SecretsAreWipedAfterUse) {
  struct Case {
    const char* what;
    std::string password, session_token, profile_token;
  };
  const Case cases[] = {
      {"long secrets", "correct horse battery staple, home network",
       "headset-session-token-0123456789abcdefghij", "profile-token-0123456789abcdefghij"},
      {"short secrets", "Qz7#kP2m!", "hs7#Wq2x!", "pf3$Lm9v!"},
  };
  // The hexadecimal form is watched as well as the raw bytes, because the secret exists as text in
  // the account's context and must be turned into bytes for the proof.
  const std::string device_secret = util::hex_encode(std::string(32, '\x5A'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    context = {util::SecretText(c.session_token), util::SecretText(c.profile_token), "profile-1",
               util::SecretText(device_secret)};
    signed_in = true;
    headset.challenge = "c";
    headset.requests.clear();
    headset.wifi_scan.Clear();
    *headset.wifi_scan.add_networks() = network("home", {3});
    // The first status shows no network, which leads the setup to scan and ask for the password;
    // the second shows the join as done, so that no wait is needed.
    headset.wifi_status = {headset_setup::WifiStatusResponse(), on_network("home")};
    // Leaving out the first byte catches both a full copy and a moved-from one whose first byte
    // was overwritten: "Qz7#kP2m!" is sought as "z7#kP2m!". Likewise 31 bytes of 0x5A are found
    // inside any run of 32.
    watched_texts = {c.password.substr(1), c.session_token.substr(1), c.profile_token.substr(1),
                     device_secret.substr(1), std::string(31, '\x5A')};
    EXPECT_EQ(run(Cmd::Interactive{false}, "1\n1\n" + c.password + "\n", true), "no failure");
    EXPECT_EQ(texts_left_in_freed_memory, std::vector<std::string>{});
    EXPECT_EQ(texts_left_on_the_stack, std::vector<std::string>{});

    // The empty lists above would prove little if the secrets had never been used. The recorded
    // requests show that the password and both tokens did reach the headset, and `authenticated`
    // shows that the device secret was used for a proof.
    headset_setup::WifiConnectRequest join;
    headset_setup::AccountSessionRequest session;
    for (const auto& r : headset.requests) {
      if (r.type == 1002) {
        ASSERT_TRUE(join.ParseFromString(r.body));
      } else if (r.type == 2302) {
        ASSERT_TRUE(session.ParseFromString(r.body));
      }
    }
    EXPECT_EQ(join.password(), c.password);
    EXPECT_EQ(session.headset_session_token(), c.session_token);
    EXPECT_EQ(session.profile_token(), c.profile_token);
    EXPECT_TRUE(headset.authenticated);
  }
}

TEST_F(SetupRun, InteractiveSetupUnattended) {
  // A second headset in range, to show that the unattended choice falls on the first one listed
  // and that the other is never contacted.
  SimHeadset second("C0:FF:EE:00:00:02");
  headsets.push_back(&second);
  scan_results.push_back({second.id(), "34XC1", "Vyrel Laurel", -70});
  headset.wifi_status.push_back(on_network("home"));
  headset.hmd_status.set_wifi_ip_address("10.0.0.7");
  // No input and no terminal: the prompts take their defaults, which picks headset 1 and keeps the
  // network it is already on.
  EXPECT_EQ(run(Cmd::Interactive{false}), "no failure");
  EXPECT_EQ(out.str(),
            "=== Vyrel Device Setup (BLE) ===\n\n"
            "This will walk you through setting up a Vyrel headset for development.\n\n"
            "[1/5] Scanning for Vyrel devices...\n"
            "  [1] Vyrel Alder \u2014 1PA0123 (C0:FF:EE:00:00:01)\n"
            "  [2] Vyrel Laurel \u2014 34XC1 (C0:FF:EE:00:00:02)\n\n"
            "\n[2/5] Connecting to Vyrel Alder (1PA0123)...\n"
            "Encrypted channel established.\n"
            "Proceeding without Vexa account credentials; headset session refresh was skipped.\n"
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
            "Headset Wi-Fi IP: 10.0.0.7\n"
            "Wireless ADB hint: vorn device connect 10.0.0.7:5555\n"
            "Battery: 87%\n"
            "\nSetup complete. BLE connection closed.\n");
  // The order and the absences both matter. With the headset already on a network there is no scan
  // (1001) or join (1002), without an account no session refresh (2302), and no status query
  // (6002) because the answer to the switch already confirmed the mode.
  std::vector<std::uint32_t> types;
  for (const auto& r : headset.requests) types.push_back(r.type);
  EXPECT_EQ(types, (std::vector<std::uint32_t>{1, 1003, 6001, 8001}));
  EXPECT_TRUE(second.requests.empty());
}

TEST_F(SetupRun, InteractiveSetupOfAClaimedHeadsetWithAnAccount) {
  headset.challenge = "c";
  signed_in = true;
  // A refused refresh only prints a warning and the setup goes on, whereas the refused switch
  // below ends it.
  headset.codes[2302] = 6;   // the session refresh is refused
  headset.codes[6001] = 11;  // and so is developer mode
  EXPECT_EQ(run(Cmd::Interactive{false}), "The headset did not confirm that developer mode is on");
  std::string text = out.str();
  EXPECT_NE(text.find("Claimed-device authentication succeeded.\n"
                      "Encrypted channel established.\n"
                      "Warning: headset account session refresh failed: RPC failed with code 6\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Current Wi-Fi: not connected\n"
                      "No Wi-Fi networks were reported by the headset.\n"),
            std::string::npos);
  // Taking everything from the heading of step 4 to the end shows that step 5 is never started
  // after the refusal.
  EXPECT_EQ(text.substr(text.find("\n[4/5]")),
            "\n[4/5] Enabling developer mode...\n"
            "Developer mode: failed \u2014 RPC failed with code 11\n");
  EXPECT_EQ(last->disconnects, 1);

  headset_setup::AccountSessionRequest sent;
  // On a claimed headset two requests come before the session refresh, so it is the third. It is
  // recorded although the headset refuses it.
  ASSERT_TRUE(sent.ParseFromString(headset.requests[2].body));
  EXPECT_EQ(sent.headset_session_token(), "session-token");
  EXPECT_EQ(sent.profile_token(), "profile-token");
  EXPECT_EQ(sent.profile_id(), "profile-1");
  EXPECT_FALSE(sent.option_flag());
  EXPECT_EQ(sent.option_number(), 1u);

  // This mode is rejected before anything is printed, so not even the title of the setup appears.
  out.str("");
  EXPECT_EQ(run(Cmd::Interactive{true}),
            "--bridge-mode is unavailable in this build (requires cli_deployer or ktlw feature)");
  EXPECT_EQ(out.str(), "");
}

// The interactive setup goes on past developer mode only when the headset
// confirmed it, in its answer to the switch or else in its status, as
// `dev-mode` has it; otherwise it fails after step 4, said as `dev-mode` says
// it, and the headset is disconnected.
TEST_F(SetupRun, InteractiveSetupNeedsDeveloperModeConfirmed) {
  struct Case {
    const char* what;
    std::optional<std::int32_t> switch_status;  // the switch reply; < 0 none
    std::optional<std::string> verify_reply;    // raw GET reply
    std::string step;                           // after the step's heading
    std::string err;
    std::string failure = "no failure";
  };
  const std::string heading = "\n[4/5] Enabling developer mode...\n";
  const std::string unclear = "Developer mode: response received (status unclear)\n";
  // The same rule as in the `dev-mode` cases, with the wording of the interactive setup: "status
  // unclear" is printed first, and the status report then settles it or leaves it unconfirmed.
  const Case cases[] = {
      {"switch reply without status, status on", -1, util::hex_decode("10001a020801"),
       unclear + "Confirmed: developer mode is ON.\n", ""},
      {"the headset stays off", 0, std::nullopt,
       unclear + "Warning: headset reports developer mode OFF.\n", "",
       "The headset did not enable developer mode"},
      {"switch reply without status, status reply that does not decode", -1,
       util::hex_decode("10001a020a01"), unclear,
       "Could not verify dev mode status: protobuf decode error: failed to decode Protobuf "
       "message: DevModeResponse.status: invalid wire type: LengthDelimited (expected Varint)\n",
       "The headset did not confirm that developer mode is on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    next_dev_mode_answers(c.switch_status, c.verify_reply);
    EXPECT_EQ(run(Cmd::Interactive{false}), c.failure);
    const std::string text = out.str();
    // Cuts out the text between the headings of steps 4 and 5. When the setup fails there is no
    // step 5, the search yields npos, and the whole rest is compared, so additional output after
    // the failure would be noticed.
    const std::string step = text.substr(text.find(heading) + heading.size());
    EXPECT_EQ(step.substr(0, step.find("\n[5/5]")), c.step);
    EXPECT_EQ(text.ends_with("\nSetup complete. BLE connection closed.\n"),
              c.failure == "no failure");
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(last->disconnects, 1);
  }
}

TEST_F(SetupRun, WifiJoinWithPasswordAndWait) {
  // The first status makes the setup scan. The two after it answer the queries made while waiting:
  // still on another network, one pause of two seconds, then on "home".
  headset.wifi_status = {headset_setup::WifiStatusResponse(), on_network("other"),
                         on_network("home")};
  *headset.wifi_scan.add_networks() = network("Lab", {}, std::nullopt);
  *headset.wifi_scan.add_networks() = network("home", {5, 3}, -48);
  // On a terminal: choose 2, then the password with blanks around it.
  EXPECT_EQ(run(Cmd::Interactive{false}, "1\n2\n  s3cret  \n", true), "no failure");
  std::string text = out.str();
  // The entry for "home" lists the kinds 5 and 3, yet it is shown as "wpa" and joined below with
  // security 3: the choice does not simply follow the first one listed.
  EXPECT_NE(text.find("Available Wi-Fi networks:\n"
                      "  [1] Lab (unknown, n/a)\n"
                      "  [2] home (wpa, -48 dBm)\n\n"
                      "Select a Wi-Fi network [1-2] (default: 1): "
                      "Enter password for `home`: "
                      "Waiting for the headset to associate with `home`...\n"
                      "Current Wi-Fi: home\n"),
            std::string::npos)
      << text;
  const SimRequest* join = nullptr;
  for (const auto& r : headset.requests) {
    if (r.type == 1002) join = &r;
  }
  ASSERT_NE(join, nullptr);
  headset_setup::WifiConnectRequest sent;
  ASSERT_TRUE(sent.ParseFromString(join->body));
  EXPECT_EQ(sent.ssid(), "home");
  // The blanks around the typed password are gone, so a password made of blanks alone counts as no
  // password.
  EXPECT_EQ(sent.password(), "s3cret");
  EXPECT_EQ(sent.security(), 3u);
  EXPECT_TRUE(sent.has_option_flag());
  EXPECT_FALSE(sent.has_option_text());
  // One pause for the one query that still showed the other network; the query that shows "home"
  // ends the wait at once.
  EXPECT_EQ(paused, std::chrono::seconds(2));
}

// What the headset and the Bluetooth stack name (an id, a serial, a network,
// an address) reaches the terminal escaped; the headset gets its network's
// name back as it sent it.
TEST_F(SetupRun, TheHeadsetsTextsAreShownNotObeyed) {
  // An escape sequence that a terminal would obey by changing its window title, ended by a BEL.
  // Printed as it is, it would act on the user's terminal; `shown` is the visible form expected in
  // its place.
  const std::string loud = "\x1b]0;PWN\x07";
  const std::string shown = "\\u{1b}]0;PWN\\u{7}";
  // The sequence is placed once in a serial and once in an id, as both come from outside and are
  // printed in the listing and in later steps.
  scan_results = {{"C0:FF:EE:00:00:01", "1PA" + loud, "Vyrel Alder", -58},
                  {"C0:FF" + loud, "2G9C77", "Vyrel Hazel", std::nullopt}};
  EXPECT_EQ(run(Cmd::Scan{30}), "no failure");
  EXPECT_EQ(out.str(),
            "Scanning for Vyrel devices over BLE (30s)...\n\n"
            "Found 2 device(s):\n\n"
            "  Vyrel Alder (C0:FF:EE:00:00:01) \u2014 serial: 1PA" + shown +
                " \u2014 RSSI: -58 dBm\n"
                "  Vyrel Hazel (C0:FF" + shown + ") \u2014 serial: 2G9C77 \u2014 RSSI: N/A\n\n"
                "Use `vorn device setup connect <DEVICE_ID>` to connect.\n");

  out.str("");
  headset.wifi_status = {headset_setup::WifiStatusResponse(), on_network("home" + loud)};
  *headset.wifi_scan.add_networks() = network("home" + loud, {3}, -48);
  headset.hmd_status.set_wifi_ip_address("10.0.0.7" + loud);
  EXPECT_EQ(run(Cmd::Interactive{false}, "1\n1\ns3cret\n", true), "no failure");
  const std::string text = out.str();
  // The strictest check: no raw escape byte anywhere in the output, including places that the
  // parts listed below do not cover.
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  for (const std::string& part :
       {"  [1] Vyrel Alder \u2014 1PA" + shown + " (C0:FF:EE:00:00:01)\n  [2] Vyrel Hazel \u2014 " +
            "2G9C77 (C0:FF" + shown + ")\n",
        "[2/5] Connecting to Vyrel Alder (1PA" + shown + ")...\n",
        "  [1] home" + shown + " (wpa, -48 dBm)\n\nSelect a Wi-Fi network [1-1] (default: 1): " +
            "Enter password for `home" + shown + "`: Waiting for the headset to associate with " +
            "`home" + shown + "`...\nCurrent Wi-Fi: home" + shown + "\n",
        "Headset Wi-Fi IP: 10.0.0.7" + shown + "\nWireless ADB hint: vorn device connect 10.0.0.7" +
            shown + ":5555\n"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n---\n" << text;
  }
  headset_setup::WifiConnectRequest sent;
  for (const auto& r : headset.requests) {
    if (r.type == 1002) {
      ASSERT_TRUE(sent.ParseFromString(r.body));
    }
  }
  // Escaping is for display only. The join request has to carry the name byte for byte, or the
  // headset would look for a network that does not exist.
  EXPECT_EQ(sent.ssid(), "home" + loud);
}

TEST_F(SetupRun, WifiStepFailures) {
  *headset.wifi_scan.add_networks() = network("Lab", {1});
  *headset.wifi_scan.add_networks() = network("home", {3});
  // A blank password for a secured network.
  EXPECT_EQ(run(Cmd::Interactive{false}, "1\n2\n   \n", true), "A password is required for `home`");

  // An open network joined without a password; the headset never shows it.
  headset.wifi_status = {on_network("other")};
  headset.requests.clear();
  paused = {};
  out.str("");
  // The answers are headset 1, "n" to staying on the present network, and network 1. No line for a
  // password is given, since an open network does not ask for one.
  EXPECT_EQ(run(Cmd::Interactive{false}, "1\nn\n1\n", true),
            "Timed out waiting for the headset to connect to `Lab`");
  // 15 queries while waiting, each followed by a pause of two seconds, make the 30 seconds before
  // the command gives up.
  EXPECT_EQ(paused, std::chrono::seconds(30));
  // Counts over the present contents of the request list, so the list has to be cleared before a
  // run for the number to be that run's alone.
  auto status_queries = [&] {
    return std::count_if(headset.requests.begin(), headset.requests.end(),
                         [](const SimRequest& r) { return r.type == 1003; });
  };
  const SimRequest* join = nullptr;
  for (const auto& r : headset.requests) {
    if (r.type == 1002) join = &r;
  }
  ASSERT_NE(join, nullptr);
  headset_setup::WifiConnectRequest sent;
  ASSERT_TRUE(sent.ParseFromString(join->body));
  // The field is left out altogether, which the headset can tell from an empty password.
  EXPECT_FALSE(sent.has_password());
  EXPECT_EQ(sent.security(), 1u);
  EXPECT_EQ(status_queries(), 16);  // the first look, then 15 while waiting

  // The 15th query while waiting shows the network: joined after 14 pauses.
  headset.wifi_status.assign(15, on_network("other"));
  headset.wifi_status.push_back(on_network("Lab"));
  headset.requests.clear();
  paused = {};
  EXPECT_EQ(run(Cmd::Interactive{false}, "1\nn\n1\n", true), "no failure");
  EXPECT_EQ(paused, std::chrono::seconds(28));
  EXPECT_EQ(status_queries(), 16);

  // A failed status query, then a scan that fails too.
  headset.codes[1003] = 1;
  headset.codes[1001] = 2;
  EXPECT_EQ(run(Cmd::Interactive{false}),
            "Wi-Fi scan also failed after Wi-Fi status failure / RPC failed with code 2");
}

TEST(SetupPrompts, AnswersAndDefaults) {
  // Returns the index counted from 0, while the prompt counts from 1: the answer "2" gives 1.
  auto choose = [](const std::string& input, bool terminal) {
    std::istringstream in(input);
    std::ostringstream out;
    SetupConsole console(in, out, terminal);
    std::size_t pick = console.prompt_choice("Pick", {"a", "b", "c"});
    return std::pair{pick, out.str()};
  };
  const std::string listing = "  [1] a\n  [2] b\n  [3] c\n\n";
  const std::string ask = "Pick [1-3] (default: 1): ";
  const std::string again = "Please enter a number between 1 and 3.\n";
  // Without a terminal the list is still printed, but no question is asked and the first entry is
  // taken.
  EXPECT_EQ(choose("", false), std::pair(std::size_t{0}, listing));
  EXPECT_EQ(choose("  2  \n", true), std::pair(std::size_t{1}, listing + ask));
  // Five answers are turned away, each with the hint and a new question: 0 and 4 are out of range,
  // -1, 2.0 and two are not valid numbers here. The sixth, "+2", is accepted, since a leading plus
  // sign is allowed.
  EXPECT_EQ(choose("0\n4\n-1\n2.0\ntwo\n+2\n", true),
            std::pair(std::size_t{1}, listing + ask + again + ask + again + ask + again + ask +
                                          again + ask + again + ask));
  EXPECT_EQ(choose("\n", true), std::pair(std::size_t{0}, listing + ask));

  auto yes_no = [](const std::string& input, bool terminal, bool def) {
    std::istringstream in(input);
    std::ostringstream out;
    SetupConsole console(in, out, terminal);
    bool answer = console.prompt_yes_no("Keep it?", def);
    return std::pair{answer, out.str()};
  };
  // Without a terminal the "n" waiting in the input is not used: the default is the answer, and
  // nothing is printed.
  EXPECT_EQ(yes_no("n\n", false, true), std::pair(true, std::string()));
  // With a default of yes, an answer that is neither blank nor a form of yes counts as no rather
  // than falling back to the default. "Y es" shows that beginning with a y is not enough.
  for (std::string no : {"n", "nope", "Y es"}) EXPECT_FALSE(yes_no(no + "\n", true, true).first);
  for (std::string yes : {"YES", "Yes", "y", ""}) EXPECT_TRUE(yes_no(yes + "\n", true, true).first);
  // The capital letter in the brackets marks the default, here no.
  EXPECT_EQ(yes_no("\n", true, false), std::pair(false, std::string("Keep it? [y/N]: ")));

  std::istringstream in("first\n");
  std::ostringstream out;
  SetupConsole console(in, out, false);
  // Unlike the two prompts above, this one prints its label and reads the input even without a
  // terminal. At the end of the input it returns an empty line instead of failing.
  EXPECT_EQ(console.prompt_line("Name"), "first");
  EXPECT_EQ(console.prompt_line("Name"), "");
  EXPECT_EQ(out.str(), "Name: Name: ");
  // A byte that cannot occur in UTF-8 makes the read fail; it is not replaced or passed on as part
  // of the answer.
  std::istringstream bad("\xff\n");
  SetupConsole bad_console(bad, out, false);
  EXPECT_EQ(failure_of([&] { bad_console.prompt_line("Name"); }),
            "Failed to read stdin / stream did not contain valid UTF-8");
}

}  // namespace
