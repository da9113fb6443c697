// `vorn device …` as a user runs it: the built program against the private
// adb server and simulated headsets, once per ADB backend. Each case checks
// the exact output, the exit status and the exact command lines the headset
// received.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/run_vorn.hpp"
#include "e2e/device_e2e.hpp"
#include "e2e/mcp_harness.hpp"
#include "support/as_root.hpp"
#include "support/device_harness.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace {

using vorn::platform::ProcessResult;
using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::HeadsetSim;
using vorn::test::SimOptions;
using vorn::test::whole_answer_line;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

using vorn::test::adb_backend_name;
using vorn::test::call_tool;
using vorn::test::ToolAnswer;

// The serials in the order the server lists them.
Lines listed_serials(const DeviceHarness& h) {
  Lines serials;
  // The lines are views into the output: keep it alive while they are read.
  const std::string out = h.adb({"devices"}).out;
  for (auto line : vorn::split_lines(out)) {
    auto tab = line.find('\t');
    if (tab != std::string_view::npos) serials.emplace_back(line.substr(0, tab));
  }
  return serials;
}

std::string transport_id(const DeviceHarness& h, const std::string& serial) {
  const std::string out = h.adb({"devices", "-l"}).out;
  for (auto line : vorn::split_lines(out)) {
    if (!line.starts_with(serial + " ")) continue;
    auto at = line.find("transport_id:");
    if (at != std::string_view::npos) return std::string(line.substr(at + 13));
  }
  return {};
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Processes still running whose arguments contain every one of `words`.
Lines processes_with(const Lines& words) {
  Lines found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string cmdline = read_text(entry.path() / "cmdline");
    if (cmdline.empty()) continue;
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (std::all_of(words.begin(), words.end(),
                    [&](const std::string& w) { return cmdline.find(w) != std::string::npos; })) {
      found.push_back(cmdline);
    }
  }
  return found;
}

Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

class DeviceCommand : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { h.emplace(); }

  ProcessResult vorn(const Lines& args, const vorn::test::EnvList& env = {}) {
    return h->run_vorn(args, GetParam(), env);
  }

  // Exit status, standard output and standard error, compared whole.
  static void expect_run(const ProcessResult& r, int exit_code, const std::string& out,
                         const std::string& err = "") {
    EXPECT_EQ(r.exit_code, exit_code) << r.out << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
  }

  HeadsetSim& sim_with(const std::string& overrides_json) {
    SimOptions o;
    o.overrides_json = overrides_json;
    return h->add_simulator(o);
  }

  fs::path config_dir() const { return h->workdir() / "config"; }

  std::optional<DeviceHarness> h;
};

INSTANTIATE_TEST_SUITE_P(Backends, DeviceCommand, ::testing::Values(Backend::Cli, Backend::Builtin),
                         adb_backend_name);

TEST_P(DeviceCommand, ListWithoutHeadsets) {
  expect_run(vorn({"device", "list"}), 0, "No devices connected\n");
  expect_run(vorn({"device", "list", "--format", "plain"}), 0, "", "No devices connected\n");
  expect_run(vorn({"device", "list", "--json"}), 0, "[]\n");
}

TEST_P(DeviceCommand, ListInEachFormat) {
  auto& first = h->add_simulator();
  SimOptions locked;
  locked.mode = "unauthorized";
  h->add_simulator(locked);
  Lines serials = listed_serials(*h);
  ASSERT_EQ(serials.size(), 2u);
  // STATE is as wide as "unauthorized", MODEL as "Vyrel 2", DEVICE as its header;
  // ID as the longer serial.
  const std::size_t id = std::max(serials[0].size(), serials[1].size());
  std::string table = fmt::format("{:<{}}  STATE         MODEL    DEVICE\n", "ID", id) +
                      std::string(id, '-') + "  ------------  -------  ------\n";
  for (const auto& s : serials) {
    table += s == first.serial() ? fmt::format("{:<{}}  device        Vyrel 2  vyrel2\n", s, id)
                                 : fmt::format("{:<{}}  unauthorized  -        -     \n", s, id);
  }
  // -q: the listing's own warning about the unauthorized headset is not what
  // is checked here.
  auto mark = first.mark();
  expect_run(vorn({"device", "list", "-q"}), 0, table);
  // Every line ends, the last too: `… | while read s` sees each headset.
  expect_run(vorn({"device", "list", "-q", "--format", "plain"}), 0,
             serials[0] + "\n" + serials[1] + "\n");
  EXPECT_EQ(first.shell_commands(mark), Lines{});

  const std::string gone = serials[0] == first.serial() ? serials[1] : serials[0];
  h->adb({"disconnect", gone});
  h->wait_until_unlisted(gone);
  expect_run(vorn({"--device", "ignored", "device", "list", "--json"}), 0,
             fmt::format("[\n  {{\n    \"id\": \"{}\",\n    \"state\": \"device\",\n    \"model\": "
                         "\"Vyrel 2\",\n    \"device\": \"vyrel2\",\n    \"product\": "
                         "\"vyrel2\",\n    \"transport_id\": \"{}\"\n  }}\n]\n",
                         first.serial(), transport_id(*h, first.serial())));
}

TEST_P(DeviceCommand, InfoOnOneHeadset) {
  auto& sim = sim_with(R"({"properties": {"ro.build.id": ""},
    "commands": [{"match": "getprop sys.oem.device.family", "exit": 1,
                  "stderr": "getprop: permission denied\n"}]})");
  const std::string serial = sim.serial();
  auto mark = sim.mark();
  // Two headsets named on one command line: neither is guessed at, and
  // nothing reaches a headset.
  expect_run(vorn({"--device", "HS-other", "device", "info", serial}), 2, "",
             "error: the argument '[DEVICE_ID]' cannot be used with '--device <DEVICE>'\n\n"
             "Usage: vorn device info [OPTIONS] [DEVICE_ID]\n\nFor more information, try "
             "'--help'.\n");
  EXPECT_EQ(sim.shell_commands(mark), Lines{});
  // The operand is this command's own choice: VORN_DEVICE, the user's
  // standing one, gives way to it as it gives way to -d.
  expect_run(vorn({"device", "info", serial}, {{"VORN_DEVICE", "HS-other"}}), 0,
             "Device: " + serial +
                 "\nState: device\nModel: Vyrel 2\nDevice: vyrel2\nBuild ID: \nAndroid: 12\nSDK: "
                 "32\nDevice Family: (could not be read)\n");
  EXPECT_EQ(sim.shell_commands(mark),
            (Lines{whole_answer_line("getprop 'ro.build.id'"),
                   whole_answer_line("getprop 'ro.build.version.release'"),
                   whole_answer_line("getprop 'ro.build.version.sdk'"),
                   whole_answer_line("getprop 'ro.serialno'"),
                   whole_answer_line("getprop 'sys.oem.device.family'")}));
  expect_run(vorn({"device", "info", serial, "--json"}), 0,
             fmt::format("{{\n  \"id\": \"{}\",\n  \"state\": \"device\",\n  \"model\": \"Vyrel "
                         "2\",\n  \"device\": \"vyrel2\",\n  \"product\": \"vyrel2\",\n  "
                         "\"transport_id\": \"{}\",\n  \"build_id\": \"\",\n  "
                         "\"android_version\": \"12\",\n  \"sdk_version\": \"32\",\n  "
                         "\"serial\": \"2G0YC5ZF8V0173\",\n  \"device_family\": null,\n  "
                         "\"unreadable\": [\n    \"device_family\"\n  ]\n}}\n",
                         serial, transport_id(*h, serial)));

  mark = sim.mark();
  std::string upper = "127.0.0.1:" + std::to_string(sim.port()) + "X";
  expect_run(vorn({"device", "info", upper}), 1, "", "Error: Device not found: " + upper + "\n");
  EXPECT_EQ(sim.shell_commands(mark), Lines{});
}

TEST_P(DeviceCommand, ConnectAndDisconnect) {
  SimOptions later;
  later.connect = false;
  auto& sim = h->add_simulator(later);
  const std::string serial = sim.serial();
  expect_run(vorn({"device", "connect", serial}), 0, "Successfully connected to " + serial + "\n");
  h->wait_for_state(serial, "device");
  expect_run(vorn({"device", "connect", serial, "--json"}), 0,
             fmt::format("{{\n  \"address\": \"{0}\",\n  \"success\": true,\n  \"message\": "
                         "\"Successfully connected to {0}\"\n}}\n",
                         serial));

  // A refused connection is reported, and the command fails, so that what
  // follows it in a script does not run; JSON says so too.
  const std::string closed = "127.0.0.1:" + std::to_string(vorn::test::free_port());
  expect_run(vorn({"device", "connect", closed}), 1,
             "Connection failed: failed to connect to '" + closed + "': Connection refused\n");
  expect_run(vorn({"device", "connect", closed, "--json"}), 1,
             fmt::format("{{\n  \"address\": \"{0}\",\n  \"success\": false,\n  \"message\": "
                         "\"Connection failed: failed to connect to '{0}': Connection "
                         "refused\"\n}}\n",
                         closed));

  expect_run(vorn({"device", "disconnect", serial, "--json"}), 0,
             fmt::format("{{\n  \"address\": \"{0}\",\n  \"message\": \"disconnected {0}\"\n}}\n",
                         serial));
  h->wait_until_unlisted(serial);
  EXPECT_EQ(listed_serials(*h), Lines{});
}

TEST_P(DeviceCommand, WaitEndsAtItsDeadline) {
  auto& sim = h->add_simulator();
  const auto start = std::chrono::steady_clock::now();
  expect_run(vorn({"device", "wait", "--state", "RECOVERY", "--timeout-secs", "1"}), 1, "",
             "Error: ADB error: Timed out after 1s waiting for device to reach state "
             "'recovery'\n");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(10));
  // The adb child that waited was ended with the command.
  EXPECT_EQ(processes_with({"wait-for-recovery", sim.serial()}), Lines{});

  expect_run(vorn({"device", "wait", "--timeout-secs", "30"}), 0,
             "Device reached state 'device'\n");
  expect_run(vorn({"device", "wait", "--json"}), 0,
             "{\n  \"state\": \"device\",\n  \"timeout_secs\": 60,\n  \"message\": \"Device "
             "reached state 'device'\"\n}\n");
  expect_run(vorn({"device", "wait", "--state", "fastboot"}), 1, "",
             "Error: Invalid argument: Unknown wait-for-device state: 'fastboot'. Expected: "
             "device, recovery, sideload, bootloader\n");
}

// A headset is offline while it reboots, which is what `device wait` is
// for: once it is back, the wait says nothing of the state it was in.
TEST_P(DeviceCommand, WaitThroughARebootSaysNothingOfTheOfflineState) {
  auto& sim = sim_with(R"({"reboot": {"downtime": 3}})");
  auto mark = sim.mark();
  h->adb({"-s", sim.serial(), "reboot"});
  sim.wait_for("reboot", 1, mark);
  h->wait_for_state(sim.serial(), "offline");
  expect_run(vorn({"device", "wait", "--timeout-secs", "60"}), 0,
             "Device reached state 'device'\n");
}

// A wait that fails gives the help for the state the headset was in.
TEST_P(DeviceCommand, AFailedWaitGivesTheHelpForTheHeadsetsState) {
  SimOptions offline;
  offline.mode = "offline";
  auto& sim = h->add_simulator(offline);
  auto r = vorn({"device", "wait", "--timeout-secs", "1"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The log line's time stamp comes first.
  EXPECT_EQ(r.err.substr(std::min(r.err.find(' '), r.err.size())),
            "  WARN Device " + sim.serial() +
                " is offline.\nDevice is offline. Try:\n"
                "  1. Disconnect and reconnect the USB cable\n"
                "  2. Restart the ADB server with `adb kill-server`, then list the devices again "
                "with `vorn device list`\n"
                "  3. Restart the device\n"
                "Error: ADB error: Timed out after 1s waiting for device to reach state 'device'\n");
}

TEST_P(DeviceCommand, WaitForRecoveryAsTyped) {
  SimOptions recovery;
  recovery.mode = "recovery";
  h->add_simulator(recovery);
  expect_run(vorn({"device", "wait", "--state", "Recovery", "--timeout-secs", "20"}), 0,
             "Device reached state 'Recovery'\n");
}

TEST_P(DeviceCommand, Battery) {
  auto& sim = h->add_simulator();
  auto mark = sim.mark();
  expect_run(
      vorn({"device", "battery", "--json"}), 0,
      "{\n  \"level\": 87,\n  \"status\": 2,\n  \"health\": 2,\n  \"present\": true,\n  "
      "\"ac_powered\": false,\n  \"usb_powered\": true,\n  \"temperature\": 291,\n  "
      "\"voltage\": 4211,\n  \"technology\": \"Li-ion\",\n  \"message\": \"Current Battery "
      "Service state:\\n  AC powered: false\\n  USB powered: true\\n  Wireless powered: "
      "false\\n  Max charging current: 500000\\n  Max charging voltage: 5000000\\n  Charge "
      "counter: 4362000\\n  status: 2\\n  health: 2\\n  present: true\\n  level: 87\\n  scale: "
      "100\\n  voltage: 4211\\n  temperature: 291\\n  technology: Li-ion\\n\"\n}\n");
  EXPECT_EQ(sim.shell_commands(mark), Lines{whole_answer_line("dumpsys battery")});
}

// An answer the headset's side cuts short before the command's exit status
// is an error through either backend, never a record of what came: adb 29
// ends such an exchange as if the command had succeeded.
TEST_P(DeviceCommand, AnAnswerCutShortIsAnError) {
  sim_with(R"({"commands": [
    {"match": "dumpsys battery", "stdout": "Current Battery Service state:\n", "cut": "stream"},
    {"match": "rstest info --json", "stdout": "[]", "cut": "stream"},
    {"match": "dumpsys vrpowermanager", "stdout": "Proximity:\n", "cut": "stream"}]})");
  const std::string error =
      "Error: ADB error: the headset's answer was cut off before its end\n";
  for (const Lines& args : {Lines{"device", "battery"}, Lines{"device", "controllers"},
                            Lines{"device", "proximity", "--status"}}) {
    SCOPED_TRACE(args[1]);
    expect_run(vorn(args), 1, "", error);
  }
}

// An answer is whole only with the end its own line asked for: text that
// reads like an end (an app's own line, another exchange's token) before a
// cut, a headset gone midway, and a failing command on a headset that sends
// no exit status, are errors whatever the output ends with.
TEST_P(DeviceCommand, OnlyTheAnswersOwnMarkerMakesItWhole) {
  const std::string cut =
      "Error: ADB error: the headset's answer was cut off before its end\n";
  auto rules = [](const std::string& answer) {
    std::string json;
    for (const char* line : {"dumpsys battery", "rstest info --json", "dumpsys vrpowermanager"}) {
      json += std::string(json.empty() ? "" : ",") + R"({"match": ")" + line + "\", " + answer + "}";
    }
    return "[" + json + "]";
  };
  struct Case {
    std::string overrides;
    std::string err;
  };
  const Case cases[] = {
      {R"({"commands": )" + rules(R"("stdout": "level: 5\nvorn-answer-end\n", "cut": "stream")") +
           "}",
       cut},
      {R"({"commands": )" +
           rules(R"("stdout": "level: 5\n\n0123456789abcdef0123456789abcdef:0\n", "cut": "stream")") +
           "}",
       cut},
      {R"({"features": ["stat_v2"], "commands": )" +
           rules(R"("stdout": "Can't find service\nvorn-answer-end\n", "exit": 1)") + "}",
       "Error: ADB error: Can't find service\nvorn-answer-end (exit status 1)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overrides);
    const std::string serial = sim_with(c.overrides).serial();
    for (const Lines& args : {Lines{"device", "battery"}, Lines{"device", "controllers"},
                              Lines{"device", "proximity", "--status"}}) {
      SCOPED_TRACE(args[1]);
      Lines with_device = {"--device", serial};
      with_device.insert(with_device.end(), args.begin(), args.end());
      expect_run(vorn(with_device), 1, "", c.err);
    }
  }
}

// device info describes what it could read, and says which properties it
// could not; with none read there is no description, but an error.
TEST_P(DeviceCommand, InfoSaysWhatItCouldNotRead) {
  auto& some = sim_with(R"({"commands": [
    {"match": "getprop ro.build.id", "stdout": "vorn-answer-end\n", "cut": "stream"},
    {"match": "getprop ro.build.version.sdk", "stdout": "\n0123456789abcdef0123456789abcdef:0\n",
     "cut": "stream"}]})");
  expect_run(vorn({"device", "info", some.serial()}), 0,
             "Device: " + some.serial() +
                 "\nState: device\nModel: Vyrel 2\nDevice: vyrel2\nBuild ID: (could not be "
                 "read)\nAndroid: 12\nSDK: (could not be read)\nDevice Family: vyrel\n");
  // JSON keeps every key where it stands, null for what was not read, and
  // names those in a list of their own; the assistant's tool answers it.
  const std::string json = fmt::format(
      "{{\n  \"id\": \"{}\",\n  \"state\": \"device\",\n  \"model\": \"Vyrel 2\",\n  "
      "\"device\": \"vyrel2\",\n  \"product\": \"vyrel2\",\n  \"transport_id\": \"{}\",\n  "
      "\"build_id\": null,\n  \"android_version\": \"12\",\n  \"sdk_version\": null,\n  "
      "\"serial\": \"2G0YC5ZF8V0173\",\n  \"device_family\": \"vyrel\",\n  \"unreadable\": "
      "[\n    \"build_id\",\n    \"sdk_version\"\n  ]\n}}\n",
      some.serial(), transport_id(*h, some.serial()));
  expect_run(vorn({"device", "info", some.serial(), "--json"}), 0, json);
  EXPECT_EQ(call_tool(*h, GetParam(), "vorn_device",
                      R"({"action": "info", "target": ")" + some.serial() + R"("})"),
            (ToolAnswer{json, false}));
  auto& none = sim_with(R"({"commands": [{"prefix": "getprop", "stdout": "32\n", "cut": "stream"}]})");
  expect_run(vorn({"device", "info", none.serial()}), 1, "",
             "Error: ADB error: the headset's answer was cut off before its end\n");
}

TEST_P(DeviceCommand, Controllers) {
  auto& sim = sim_with(R"({"commands": [{"match": "rstest info --json", "stdout":
    "[{\"type\":\"left\",\"status\":\"connected\",\"batteryLevel\":0,\"serial\":\"L1\",\"trackingStatus\":\"tracked\"},{\"type\":\"right\",\"status\":\"disconnected\",\"batteryLevel\":-1,\"serial\":\"R1\",\"trackingStatus\":\"\"}]\n"}]})");
  auto mark = sim.mark();
  expect_run(vorn({"device", "controllers"}), 0,
             "left\n  Status:   connected\n  Battery:  0%\n  Serial:   L1\n  Tracking: tracked\n"
             "right\n  Status:   disconnected\n  Battery:  Unknown\n  Serial:   R1\n");
  EXPECT_EQ(sim.shell_commands(mark), Lines{whole_answer_line("rstest info --json")});
}

// A reply that cannot be read is no list: an error, in every form, where an
// empty list is "No controllers found".
TEST_P(DeviceCommand, ControllersReplyThatIsNotJson) {
  auto& unread = sim_with(R"({"commands": [{"match": "rstest info --json",
    "stdout": "/system/bin/sh: rstest: inaccessible or not found\n"}]})");
  auto& none = sim_with(R"({"commands": [{"match": "rstest info --json", "stdout": "[]\n"}]})");
  const std::string error =
      "Error: Failed to parse ADB output: rstest info --json: parse error at line 1, column 1: "
      "syntax error while parsing value - invalid literal; last read: '/'. Raw output: "
      "/system/bin/sh: rstest: inaccessible or not found\n";
  for (const char* format : {"table", "json"}) {
    SCOPED_TRACE(format);
    expect_run(vorn({"-d", unread.serial(), "device", "controllers", "--format", format}), 1, "",
               error);
  }
  expect_run(vorn({"-d", none.serial(), "device", "controllers"}), 0, "", "No controllers found\n");
  expect_run(vorn({"-d", none.serial(), "device", "controllers", "--json", "-q"}), 0,
             "{\n  \"controllers\": []\n}\n");
}

// What the headset writes reaches the terminal as text, never as its orders
// (a window title, a cleared screen): in the error that quotes it, and in
// the one that shows a reply it could not read.
TEST_P(DeviceCommand, TheHeadsetsWordsAreShownNotObeyed) {
  sim_with(R"({"commands": [
    {"match": "input keyevent 224", "exit": 1, "stderr": "input: \u001b]0;PWNED\u0007\u001b[2Jdenied\n"},
    {"match": "rstest info --json", "stdout": "\u001b]0;PWNED\u0007\u001b[2Jnot json\n"}]})");
  expect_run(vorn({"device", "wake"}), 1, "",
             "Error: ADB error: input: \\u{1b}]0;PWNED\\u{7}\\u{1b}[2Jdenied (exit status 1)\n");
  auto refused = vorn({"device", "controllers"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err.find_first_of("\x1b\x07"), std::string::npos) << refused.err;
  EXPECT_TRUE(refused.err.ends_with(". Raw output: \\u{1b}]0;PWNED\\u{7}\\u{1b}[2Jnot json\n"))
      << refused.err;
}

// Properties and controller texts are the headset's: what they hold that a
// terminal would obey is shown escaped, and JSON keeps the bytes.
TEST_P(DeviceCommand, PropertiesAndControllersAreShownNotObeyed) {
  auto& sim = sim_with(R"({"properties": {"ro.build.id": "VQ3A\u001b]0;PWN\u0007",
      "ro.build.version.release": "12\u001b[2J", "sys.oem.device.family": "vyrel\u009b2J"},
    "commands": [{"match": "rstest info --json", "stdout":
      "[{\"type\":\"left\\u001b]0;PWN\\u0007\",\"status\":\"on\\u001b[2J\",\"batteryLevel\":5,\"serial\":\"L\\u00071\",\"trackingStatus\":\"ok\\u009b\"}]\n"}]})");
  const std::string serial = sim.serial();
  expect_run(vorn({"device", "info", serial}), 0,
             "Device: " + serial +
                 "\nState: device\nModel: Vyrel 2\nDevice: vyrel2\nBuild ID: "
                 "VQ3A\\u{1b}]0;PWN\\u{7}\nAndroid: 12\\u{1b}[2J\nSDK: 32\nDevice Family: "
                 "vyrel\\u{9b}2J\n");
  auto json = vorn({"device", "info", serial, "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
  auto details = nlohmann::json::parse(json.out);
  EXPECT_EQ(details["build_id"], "VQ3A\x1b]0;PWN\x07");
  EXPECT_EQ(details["android_version"], "12\x1b[2J");
  expect_run(vorn({"device", "controllers"}), 0,
             "left\\u{1b}]0;PWN\\u{7}\n  Status:   on\\u{1b}[2J\n  Battery:  5%\n"
             "  Serial:   L\\u{7}1\n  Tracking: ok\\u{9b}\n");
}

// The broadcast's reply is the headset's: shown escaped, its lines kept, and
// JSON keeps the bytes.
TEST_P(DeviceCommand, ProximityReplyIsShownNotObeyed) {
  sim_with(R"({"commands": [{"match": "am broadcast -a com.brevak.vrpowermanager.automation_disable",
    "stdout": "Broadcasting: \u001b]0;PWN\u0007\nBroadcast completed: \u009b2J\n"}]})");
  expect_run(vorn({"device", "proximity", "--enable"}), 0,
             "Broadcasting: \\u{1b}]0;PWN\\u{7}\nBroadcast completed: \\u{9b}2J\n\n");
  auto json = vorn({"device", "proximity", "--enable", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["message"],
            "Broadcasting: \x1b]0;PWN\x07\nBroadcast completed: \xC2\x9B" "2J\n");
}

TEST_P(DeviceCommand, ProximityOverrideAndReset) {
  auto& sim = h->add_simulator();
  auto mark = sim.mark();
  expect_run(vorn({"device", "proximity"}), 0, "",
             "Hint: Use --enable or --disable to change proximity sensor state\n"
             "      --disable keeps the headset awake regardless of wear\n"
             "      --enable restores normal proximity sensor behavior\n"
             "      --status shows the current proximity sensor state\n");
  EXPECT_EQ(sim.shell_commands(mark), Lines{});

  expect_run(vorn({"device", "proximity", "--disable", "--duration-ms", "600000"}), 0,
             "Broadcasting: Intent { act=com.brevak.vrpowermanager.prox_close flg=0x400000 (has "
             "extras) }\nBroadcast completed: result=0\n\n");
  expect_run(vorn({"device", "proximity", "-s"}), 0,
             "Proximity sensor: overridden (headset stays awake regardless of wear)\n");
  expect_run(vorn({"device", "proximity", "-e", "--json"}), 0,
             "{\n  \"message\": \"Broadcasting: Intent { "
             "act=com.brevak.vrpowermanager.automation_disable flg=0x400000 }\\nBroadcast "
             "completed: result=0\\n\"\n}\n");
  expect_run(vorn({"device", "proximity", "--status", "--json"}), 0,
             "{\n  \"enabled\": true,\n  \"prox_override\": \"DISABLED\",\n  \"power_state\": "
             "\"AWAKE\",\n  \"autosleep_disabled\": false,\n  \"message\": \"Proximity sensor: "
             "enabled (normal behavior)\"\n}\n");
  EXPECT_EQ(sim.shell_commands(mark),
            (Lines{whole_answer_line(
                       "am broadcast -a com.brevak.vrpowermanager.prox_close --ei duration 600000"),
                   whole_answer_line("dumpsys vrpowermanager"),
                   whole_answer_line("am broadcast -a com.brevak.vrpowermanager.automation_disable"),
                   whole_answer_line("dumpsys vrpowermanager")}));

  mark = sim.mark();
  expect_run(vorn({"device", "proximity", "--disable", "--duration-ms", "2147483648"}), 1, "",
             "Error: Invalid argument: Proximity duration 2147483648 ms is too large (at most "
             "2147483647 ms)\n");
  EXPECT_EQ(sim.shell_commands(mark), Lines{});
}

// A report without the sensor's state line says nothing of the sensor: the
// status is an error naming the line, not "enabled".
TEST_P(DeviceCommand, ProximityStatusNeedsItsStateLine) {
  sim_with(R"({"commands": [{"match": "dumpsys vrpowermanager",
    "stdout": "VR Power Manager Service state:\n  State: AWAKE\n  isAutosleepDisabled: false\n"}]})");
  const std::string error =
      "Error: Failed to parse ADB output: dumpsys vrpowermanager printed no \"Virtual proximity "
      "state:\" line\n";
  expect_run(vorn({"device", "proximity", "--status"}), 1, "", error);
  expect_run(vorn({"device", "proximity", "--status", "--json"}), 1, "", error);
}

TEST_P(DeviceCommand, HealthCheckOfAHealthyHeadset) {
  auto& sim = h->add_simulator();
  auto mark = sim.mark();
  expect_run(vorn({"device", "health-check"}), 0,
             "  [PASS] connectivity     ADB connection active\n"
             "  [PASS] device_info      Vyrel 2\n"
             "  [PASS] display          Display is ON\n"
             "  [PASS] battery          87%\n"
             "  [PASS] storage          87 GB available\n"
             "  [PASS] ui_responsive    UI automation available\n"
             "\n"
             "Device healthy (6/6 checks passed)\n");
  // The six requests run at once: their order on the headset is not fixed.
  EXPECT_EQ(sorted(sim.shell_commands(mark)),
            sorted({whole_answer_line("echo ok"), whole_answer_line("getprop 'ro.product.model'"),
                    whole_answer_line("dumpsys power | grep 'Display Power'"),
                    whole_answer_line("dumpsys battery | grep level"),
                    whole_answer_line("df /data | tail -1"),
                    whole_answer_line("uiautomator dump --compressed /dev/null 2>&1")}));
}

TEST_P(DeviceCommand, HealthCheckWithAFailedCheckEndsWithStatus1) {
  sim_with(R"({"commands": [{"match": "dumpsys battery", "stdout": "  level: 5\n"},
    {"match": "df /data", "stdout": "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/block/dm-5 115249236 114900000 349236 99% /data\n"}]})");
  expect_run(vorn({"device", "health-check"}), 1,
             "  [PASS] connectivity     ADB connection active\n"
             "  [PASS] device_info      Vyrel 2\n"
             "  [PASS] display          Display is ON\n"
             "  [FAIL] battery          5%\n"
             "  [WARN] storage          341 MB available\n"
             "  [PASS] ui_responsive    UI automation available\n"
             "\n"
             "Device NOT healthy (1 failure(s), 1 warning(s), 4 passed)\n");
  auto json = vorn({"device", "health-check", "--json"});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.err, "");
  EXPECT_TRUE(
      json.out.starts_with("{\n  \"healthy\": false,\n  \"pass_count\": 4,\n  "
                           "\"warn_count\": 1,\n  \"fail_count\": 1,\n  \"checks\": [\n"))
      << json.out;
  EXPECT_TRUE(json.out.ends_with(
      "  ],\n  \"message\": \"Device NOT healthy (1 failure(s), 1 warning(s), 4 passed)\"\n}\n"))
      << json.out;
}

// The report of some headsets also has a "Capacity level" line, which the
// battery check's grep keeps: the level is the "level" line's.
TEST_P(DeviceCommand, HealthCheckReadsTheBatteryLevelLine) {
  sim_with(
      R"({"commands": [{"match": "dumpsys battery", "stdout": "Current Battery Service state:\n  AC powered: false\n  status: 2\n  present: true\n  level: 77\n  scale: 100\n  Capacity level: 3\n  technology: Li-ion\n"}]})");
  expect_run(vorn({"device", "health-check"}), 0,
             "  [PASS] connectivity     ADB connection active\n"
             "  [PASS] device_info      Vyrel 2\n"
             "  [PASS] display          Display is ON\n"
             "  [PASS] battery          77%\n"
             "  [PASS] storage          87 GB available\n"
             "  [PASS] ui_responsive    UI automation available\n"
             "\n"
             "Device healthy (6/6 checks passed)\n");
}

// A check reads only an answer that ended whole: one the headset's side cut
// short is no reading, whatever came before the cut.
TEST_P(DeviceCommand, HealthCheckReadsOnlyWholeAnswers) {
  sim_with(R"({"commands": [
    {"match": "echo ok", "stdout": "ok\n", "cut": "stream"},
    {"match": "getprop ro.product.model", "stdout": "Vyrel 2\nvorn-answer-end\n", "cut": "stream"},
    {"match": "dumpsys power", "stdout": "Display Power: state=ON\n", "cut": "stream"},
    {"match": "dumpsys battery", "stdout": "  level: 87\n", "cut": "stream"},
    {"match": "df /data", "stdout": "/dev/block/dm-5 115249236 1 114900000 1% /data\n",
     "cut": "stream"},
    {"match": "uiautomator dump --compressed /dev/null", "stdout": "dumped\n", "cut": "stream"}]})");
  const std::string cut = "ADB command failed: the headset's answer was cut off before its end";
  expect_run(vorn({"device", "health-check"}), 1,
             "  [FAIL] connectivity     Cannot reach device: " + cut + "\n"
             "  [FAIL] device_info      Failed to query device info: " + cut + "\n"
             "  [SKIP] display          Could not query display state\n"
             "  [SKIP] battery          Could not query battery\n"
             "  [SKIP] storage          Could not query storage\n"
             "  [FAIL] ui_responsive    UI automation not responding\n"
             "\n"
             "Device NOT healthy (3 failure(s), 0 warning(s), 0 passed)\n");
}

// The details quote the headset: what they hold that a terminal would obey
// is shown escaped, and JSON keeps the bytes.
TEST_P(DeviceCommand, HealthCheckShowsTheHeadsetsTextsNotObeyed) {
  sim_with(R"({"properties": {"ro.product.model": "Vyrel\u001b]0;PWN\u0007 2"},
    "commands": [{"match": "dumpsys power", "stdout": "Display Power: state=\u001b[2J\n"},
      {"match": "uiautomator dump --compressed /dev/null", "stdout": "ERROR: \u009b2J\nnull root node\n"}]})");
  expect_run(vorn({"device", "health-check"}), 0,
             "  [PASS] connectivity     ADB connection active\n"
             "  [PASS] device_info      Vyrel\\u{1b}]0;PWN\\u{7} 2\n"
             "  [PASS] display          Display state: Display Power: state=\\u{1b}[2J\n"
             "  [PASS] battery          87%\n"
             "  [PASS] storage          87 GB available\n"
             "  [WARN] ui_responsive    UI dump returned: ERROR: \\u{9b}2J\\u{a}null root node\n"
             "\n"
             "Device healthy (5 passed, 1 warning(s))\n");
  auto json = vorn({"device", "health-check", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto checks = nlohmann::json::parse(json.out)["checks"];
  EXPECT_EQ(checks[1]["detail"], "Vyrel\x1b]0;PWN\x07 2");
  EXPECT_EQ(checks[2]["detail"], "Display state: Display Power: state=\x1b[2J");
}

// One error, before any check runs.
TEST_P(DeviceCommand, HealthCheckWithTwoHeadsetsAndNoDevice) {
  auto& first = h->add_simulator();
  auto& second = h->add_simulator();
  const auto mark1 = first.mark(), mark2 = second.mark();
  expect_run(vorn({"device", "health-check"}), 1, "",
             "Error: " + vorn::test::several_headsets_text(*h) + "\n");
  EXPECT_EQ(first.services(mark1), Lines{});
  EXPECT_EQ(second.services(mark2), Lines{});
}

// The simulator's own settings as a setup keeps them, once a restore has
// put them back.
const std::string kAppliedOriginals =
    "{\n  \"applied\": [\n    \"global.animator_duration_scale\",\n    "
    "\"global.stay_on_while_plugged_in\",\n    \"global.transition_animation_scale\",\n    "
    "\"global.window_animation_scale\",\n    \"secure.immersive_mode_confirmations\",\n    "
    "\"system.screen_off_timeout\"\n  ],\n  \"values\": {\n    \"global.animator_duration_scale\": "
    "\"1.0\",\n    \"global.stay_on_while_plugged_in\": \"0\",\n    "
    "\"global.transition_animation_scale\": \"1.0\",\n    \"global.window_animation_scale\": "
    "\"1.0\",\n    \"system.screen_off_timeout\": \"60000\"\n  }\n}";

// What a setup that changed every setting shows before its message, and
// the changes it sends.
const std::string kTestValuesApplied =
    "  [OK] global.window_animation_scale = 0.0\n"
    "  [OK] global.transition_animation_scale = 0.0\n"
    "  [OK] global.animator_duration_scale = 0.0\n"
    "  [OK] global.stay_on_while_plugged_in = 7\n"
    "  [OK] system.screen_off_timeout = 1800000\n"
    "  [OK] secure.immersive_mode_confirmations = confirmed\n"
    "  [OK] broadcast.proximity_sensor = disabled for 2 hours\n"
    "\n";
// What a restore of the simulator's own settings shows before its message,
// the window animation scale `window` and its line marked `mark`.
std::string restored_lines(const std::string& window, const std::string& mark = "OK") {
  return "  [" + mark + "] global.window_animation_scale = " + window +
         "\n"
         "  [OK] global.transition_animation_scale = 1.0\n"
         "  [OK] global.animator_duration_scale = 1.0\n"
         "  [OK] global.stay_on_while_plugged_in = 0\n"
         "  [OK] system.screen_off_timeout = 60000\n"
         "  [OK] secure.immersive_mode_confirmations = (deleted)\n"
         "  [OK] broadcast.proximity_sensor = re-enabled\n"
         "\n";
}

// The shell lines of a restore of the simulator's own settings, the window
// animation scale `window`.
Lines restore_sent(const std::string& window) {
  Lines sent;
  for (const std::string& change :
       {"settings put global window_animation_scale " + window,
        std::string("settings put global transition_animation_scale 1.0"),
        std::string("settings put global animator_duration_scale 1.0"),
        std::string("settings put global stay_on_while_plugged_in 0"),
        std::string("settings put system screen_off_timeout 60000"),
        std::string("settings delete secure immersive_mode_confirmations"),
        std::string("am broadcast -a com.brevak.vrpowermanager.automation_disable")}) {
    sent.push_back(whole_answer_line(change));
  }
  return sent;
}

// The shell lines of a setup that reads the settings named ("global
// window_animation_scale" and so on) and then changes every setting.
Lines setup_sent(const Lines& read) {
  Lines sent;
  for (const auto& setting : read) sent.push_back(whole_answer_line("settings get " + setting));
  for (const char* change :
       {"settings put global window_animation_scale 0.0",
        "settings put global transition_animation_scale 0.0",
        "settings put global animator_duration_scale 0.0",
        "settings put global stay_on_while_plugged_in 7",
        "settings put system screen_off_timeout 1800000",
        "settings put secure immersive_mode_confirmations confirmed",
        "am broadcast -a com.brevak.vrpowermanager.prox_close --ei duration 7200000"}) {
    sent.push_back(whole_answer_line(change));
  }
  return sent;
}

TEST_P(DeviceCommand, ConfigureTestingSetupThenRestore) {
  auto& sim = h->add_simulator();
  // The originals are kept in a file named after the headset, chosen or found.
  const fs::path originals =
      config_dir() / ("testing-originals-" + vorn::file_name_part(sim.serial()) + ".json");
  auto mark = sim.mark();
  expect_run(vorn({"device", "configure-testing", "setup"}), 0,
             kTestValuesApplied + "Device configured for testing (7 settings applied)\n");
  EXPECT_EQ(sim.shell_commands(mark),
            setup_sent({"global window_animation_scale", "global transition_animation_scale",
                        "global animator_duration_scale", "global stay_on_while_plugged_in",
                        "system screen_off_timeout", "secure immersive_mode_confirmations"}));
  EXPECT_EQ(read_text(originals),
            "{\n  \"values\": {\n    \"global.animator_duration_scale\": \"1.0\",\n    "
            "\"global.stay_on_while_plugged_in\": \"0\",\n    "
            "\"global.transition_animation_scale\": \"1.0\",\n    "
            "\"global.window_animation_scale\": \"1.0\",\n    \"system.screen_off_timeout\": "
            "\"60000\"\n  }\n}");

  mark = sim.mark();
  expect_run(
      vorn({"device", "configure-testing", "restore"}), 0,
      restored_lines("1.0") + "Device restored to original settings (7 settings reverted)\n");
  EXPECT_EQ(sim.shell_commands(mark),
            restore_sent("1.0"));
  // The originals stay, marked as applied.
  EXPECT_EQ(read_text(originals), kAppliedOriginals);
  EXPECT_EQ(h->adb({"shell", "settings", "get", "system", "screen_off_timeout"}).out, "60000\n");

  // A second restore puts the user's values back again, and says so.
  h->adb({"shell", "settings", "put", "system", "screen_off_timeout", "1800000"});
  expect_run(vorn({"device", "configure-testing", "restore"}), 0,
             restored_lines("1.0") +
                 "Device restored to original settings again (7 settings reverted): an earlier "
                 "restore had put back these originals, which stay saved\n");
  EXPECT_EQ(h->adb({"shell", "settings", "get", "system", "screen_off_timeout"}).out, "60000\n");
  EXPECT_EQ(read_text(originals), kAppliedOriginals);

  // A headset no setup here kept originals of: factory values.
  fs::remove(originals);
  auto factory = vorn({"device", "configure-testing", "restore", "--json"});
  EXPECT_EQ(factory.exit_code, 0);
  EXPECT_TRUE(factory.out.ends_with(
      "  \"applied_count\": 7,\n  \"failed_count\": 0,\n  \"message\": \"Device restored to "
      "factory defaults (7 settings reverted, no saved originals found)\"\n}\n"))
      << factory.out;
  EXPECT_FALSE(fs::exists(originals));
}

// Two restores at once, round after round after a setup: each gives the
// user's values back, the second as much as the first.
TEST_P(DeviceCommand, ConfigureTestingRestoresAtOnceGiveTheUsersValues) {
  auto& sim = h->add_simulator();
  const auto timeout = [&] {
    return h->adb({"-s", sim.serial(), "shell", "settings", "get", "system", "screen_off_timeout"})
        .out;
  };
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(vorn({"device", "configure-testing", "setup"}).exit_code, 0);
    ASSERT_EQ(timeout(), "1800000\n");
    ProcessResult first, second;
    {
      std::jthread one([&] { first = vorn({"device", "configure-testing", "restore"}); });
      std::jthread two([&] { second = vorn({"device", "configure-testing", "restore"}); });
    }
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_EQ(timeout(), "60000\n");
    EXPECT_EQ(h->adb({"-s", sim.serial(), "shell", "settings", "get", "global",
                      "window_animation_scale"})
                  .out,
              "1.0\n");
  }
}

// A setup and a restore run together on one headset, over and over, the
// restore starting later in each round: each round ends as the two would one
// after the other. The headset holds the test values only with originals
// kept for a restore, and its own values only where a second restore gives
// them back again.
TEST_P(DeviceCommand, ConfigureTestingSetupAndRestoreTogetherKeepTheOriginals) {
  auto& sim = h->add_simulator();
  const fs::path originals =
      config_dir() / ("testing-originals-" + vorn::file_name_part(sim.serial()) + ".json");
  const auto timeout = [&] {
    return h->adb({"-s", sim.serial(), "shell", "settings", "get", "system", "screen_off_timeout"})
        .out;
  };
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(vorn({"device", "configure-testing", "setup"}).exit_code, 0);
  const auto setup_takes = std::chrono::steady_clock::now() - start;
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    fs::remove(originals);
    ASSERT_EQ(h->adb({"-s", sim.serial(), "shell", "settings", "put", "system",
                      "screen_off_timeout", "123456"})
                  .exit_code,
              0);
    ProcessResult set_up, restored;
    {
      std::jthread setup([&] { set_up = vorn({"device", "configure-testing", "setup"}); });
      std::this_thread::sleep_for(setup_takes * round / kRounds);
      std::jthread restore([&] { restored = vorn({"device", "configure-testing", "restore"}); });
    }
    EXPECT_EQ(set_up.exit_code, 0) << set_up.out << set_up.err;
    EXPECT_EQ(restored.exit_code, 0) << restored.out << restored.err;
    if (timeout() == "1800000\n") {
      EXPECT_TRUE(fs::exists(originals)) << "the test values are on the headset with no originals";
    } else {
      EXPECT_EQ(timeout(), "123456\n");
      // The restore ended last: a second one gives the user's value back again.
      ASSERT_EQ(vorn({"device", "configure-testing", "restore"}).exit_code, 0);
      EXPECT_EQ(timeout(), "123456\n");
    }
  }
}

// A second setup finds the test values on the headset: the originals the
// first one kept stay, so the restore gives the user's values back (a
// setting found unset is deleted again). After a restore that put back all
// but one, a setup reads anew only what that restore put back.
TEST_P(DeviceCommand, ConfigureTestingSetupTwiceKeepsTheFirstOriginals) {
  auto& sim = sim_with(R"({"settings": {"global": {"window_animation_scale": "1.5"}},
    "commands": [{"match": "settings put global window_animation_scale 1.5", "exit": 255,
    "stderr": "Security exception: Permission denial\n", "times": 1}]})");
  const fs::path originals =
      config_dir() / ("testing-originals-" + vorn::file_name_part(sim.serial()) + ".json");
  const std::string first =
      "{\n  \"values\": {\n    \"global.animator_duration_scale\": \"1.0\",\n    "
      "\"global.stay_on_while_plugged_in\": \"0\",\n    "
      "\"global.transition_animation_scale\": \"1.0\",\n    "
      "\"global.window_animation_scale\": \"1.5\",\n    \"system.screen_off_timeout\": "
      "\"60000\"\n  }\n}";
  const std::string set_up_again =
      kTestValuesApplied +
      "Device configured for testing (7 settings applied); the originals of an earlier setup "
      "are kept\n";
  expect_run(vorn({"device", "configure-testing", "setup"}), 0,
             kTestValuesApplied + "Device configured for testing (7 settings applied)\n");
  ASSERT_EQ(read_text(originals), first);

  auto mark = sim.mark();
  expect_run(vorn({"device", "configure-testing", "setup"}), 0, set_up_again);
  EXPECT_EQ(sim.shell_commands(mark), setup_sent({}));
  EXPECT_EQ(read_text(originals), first);

  expect_run(vorn({"device", "configure-testing", "restore"}), 1,
             restored_lines("1.5", "FAIL") +
                 "Restore partially applied (6 succeeded, 1 failed); the originals are kept for "
                 "global.window_animation_scale, and a second restore will try them again\n");

  mark = sim.mark();
  expect_run(vorn({"device", "configure-testing", "setup"}), 0, set_up_again);
  EXPECT_EQ(sim.shell_commands(mark),
            setup_sent({"global transition_animation_scale", "global animator_duration_scale",
                        "global stay_on_while_plugged_in", "system screen_off_timeout",
                        "secure immersive_mode_confirmations"}));
  EXPECT_EQ(read_text(originals), first);

  expect_run(
      vorn({"device", "configure-testing", "restore"}), 0,
      restored_lines("1.5") + "Device restored to original settings (7 settings reverted)\n");
  EXPECT_EQ(nlohmann::json::parse(read_text(originals))["values"],
            nlohmann::json::parse(first)["values"]);
  EXPECT_EQ(h->adb({"shell", "settings", "get", "global", "window_animation_scale"}).out, "1.5\n");
  EXPECT_EQ(h->adb({"shell", "settings", "get", "secure", "immersive_mode_confirmations"}).out,
            "null\n");
}

TEST_P(DeviceCommand, ConfigureTestingRestoresSavedValuesSafely) {
  auto& sim = h->add_simulator();
  const std::string serial = sim.serial();
  fs::create_directories(config_dir());
  std::string name = serial;
  std::replace(name.begin(), name.end(), '.', '_');
  std::replace(name.begin(), name.end(), ':', '_');
  vorn::test::write_file(config_dir() / ("testing-originals-" + name + ".json"),
                         R"({"values": {
      "system.screen_off_timeout": "60000; reboot",
      "global.window_animation_scale": "1.5",
      "secure.immersive_mode_confirmations": "x; reboot"}})");
  auto mark = sim.mark();
  auto r = vorn({"--device", serial, "device", "configure-testing", "restore"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "  [OK] global.window_animation_scale = 1.5\n"
            "  [OK] global.transition_animation_scale = 1.0\n"
            "  [OK] global.animator_duration_scale = 1.0\n"
            "  [OK] global.stay_on_while_plugged_in = 0\n"
            "  [OK] system.screen_off_timeout = 86400000\n"
            "  [OK] secure.immersive_mode_confirmations = x; reboot\n"
            "  [OK] broadcast.proximity_sensor = re-enabled\n"
            "\n"
            "Device restored (7 settings reverted); global.transition_animation_scale, "
            "global.animator_duration_scale, global.stay_on_while_plugged_in, "
            "system.screen_off_timeout got the factory value, as no valid original was saved\n");
  EXPECT_NE(r.err.find("Saved value for screen_off_timeout looks invalid (60000; reboot), using "
                       "factory default (86400000)"),
            std::string::npos)
      << r.err;
  // A saved value reaches the headset as one word, never as a command.
  EXPECT_EQ(sim.shell_commands(mark),
            (Lines{whole_answer_line("settings put global window_animation_scale 1.5"),
                   whole_answer_line("settings put global transition_animation_scale 1.0"),
                   whole_answer_line("settings put global animator_duration_scale 1.0"),
                   whole_answer_line("settings put global stay_on_while_plugged_in 0"),
                   whole_answer_line("settings put system screen_off_timeout 86400000"),
                   whole_answer_line("settings put secure immersive_mode_confirmations 'x; reboot'"),
                   whole_answer_line("am broadcast -a com.brevak.vrpowermanager.automation_disable")}));
  EXPECT_EQ(sim.events("reboot", mark), Lines{});
  EXPECT_EQ(h->adb({"shell", "settings", "get", "secure", "immersive_mode_confirmations"}).out,
            "x; reboot\n");
}

// A restore puts back the value the headset held: shown escaped, and
// the headset and JSON get the bytes.
TEST_P(DeviceCommand, ConfigureTestingRestoreShowsTheHeadsetsValueNotObeyed) {
  sim_with(R"({"settings": {"secure": {"immersive_mode_confirmations": "ok\u001b]0;PWN\u0007"}}})");
  ASSERT_EQ(vorn({"device", "configure-testing", "setup"}).exit_code, 0);
  expect_run(vorn({"device", "configure-testing", "restore"}), 0,
             "  [OK] global.window_animation_scale = 1.0\n"
             "  [OK] global.transition_animation_scale = 1.0\n"
             "  [OK] global.animator_duration_scale = 1.0\n"
             "  [OK] global.stay_on_while_plugged_in = 0\n"
             "  [OK] system.screen_off_timeout = 60000\n"
             "  [OK] secure.immersive_mode_confirmations = ok\\u{1b}]0;PWN\\u{7}\n"
             "  [OK] broadcast.proximity_sensor = re-enabled\n"
             "\n"
             "Device restored to original settings (7 settings reverted)\n");
  EXPECT_EQ(h->adb({"shell", "settings", "get", "secure", "immersive_mode_confirmations"}).out,
            "ok\x1b]0;PWN\x07\n");

  ASSERT_EQ(vorn({"device", "configure-testing", "setup"}).exit_code, 0);
  auto json = vorn({"device", "configure-testing", "restore", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["changes"][5]["value"], "ok\x1b]0;PWN\x07");
}

TEST_P(DeviceCommand, ConfigureTestingWithAFailedChangeEndsWithStatus1) {
  sim_with(R"({"commands": [{"match": "settings put global stay_on_while_plugged_in 7",
    "exit": 255, "stderr": "Security exception: Permission denial\n"}]})");
  expect_run(vorn({"device", "configure-testing", "setup"}), 1,
             "  [OK] global.window_animation_scale = 0.0\n"
             "  [OK] global.transition_animation_scale = 0.0\n"
             "  [OK] global.animator_duration_scale = 0.0\n"
             "  [FAIL] global.stay_on_while_plugged_in = 7\n"
             "  [OK] system.screen_off_timeout = 1800000\n"
             "  [OK] secure.immersive_mode_confirmations = confirmed\n"
             "  [OK] broadcast.proximity_sensor = disabled for 2 hours\n"
             "\n"
             "Configuration partially applied (6 succeeded, 1 failed)\n");
}

// A setup keeps the originals it changes for the restore: an original it
// could not read (a failed read, an answer cut short, one that only looks
// whole) stops it before any change, and the originals file of an earlier
// setup (whose restore put that setting back, so that it is read anew)
// stays as it was. Taken for "not set", the restore would write the factory
// value over the user's own.
TEST_P(DeviceCommand, ConfigureTestingSetupChangesNothingWithoutEveryOriginal) {
  const std::string setting = "global.animator_duration_scale";
  const std::string cut = "ADB command failed: the headset's answer was cut off before its end";
  struct Case {
    std::string answer;
    std::string cause;
  };
  const Case cases[] = {
      {R"("stdout": "1.0\n", "cut": "stream")", cut},
      {R"("stdout": "1.0\nvorn-answer-end\n", "cut": "stream")", cut},
      {R"("stderr": "Security exception: Permission denial\n", "exit": 255)",
       "ADB command failed: Security exception: Permission denial (exit status 255)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto& sim = sim_with(R"({"commands": [{"match": "settings get global animator_duration_scale", )" +
                         c.answer + "}]}");
    const fs::path originals =
        config_dir() / ("testing-originals-" + vorn::file_name_part(sim.serial()) + ".json");
    const std::string earlier = R"({"restored": [")" + setting +
                                R"("], "values": {"global.window_animation_scale": "0.5"}})";
    fs::create_directories(config_dir());
    vorn::test::write_file(originals, earlier);
    const auto mark = sim.mark();
    expect_run(vorn({"--device", sim.serial(), "device", "configure-testing", "setup"}), 1,
               "Could not read " + setting + " from the headset (" + c.cause +
                   "); nothing was changed\n");
    for (const auto& command : sim.shell_commands(mark)) {
      EXPECT_EQ(command.find("settings put"), std::string::npos) << command;
    }
    EXPECT_EQ(read_text(originals), earlier);
  }
}

// An original the restore would refuse could not be put back: the setup
// takes it for no original and stops before any change, naming the setting
// and what the headset gave, escaped; the originals file of an earlier
// setup (whose restore put that setting back) stays as it was. A value the
// restore takes is kept as it came.
TEST_P(DeviceCommand, ConfigureTestingSetupKeepsOnlyOriginalsARestoreTakes) {
  const std::string forged_end = "0123456789abcdef0123456789abcdef:0";
  struct Case {
    std::string setting;  // namespace.key
    std::string answer;   // the rule's answer to its read
    std::string shown;    // the value as the refusal shows it; empty: taken
    std::string kept;     // the original kept, when taken
  };
  const Case cases[] = {
      {"global.window_animation_scale", R"("stdout": "1.5\n")", "", "1.5"},
      {"system.screen_off_timeout", R"("stdout": "86400000\n")", "", "86400000"},
      {"global.window_animation_scale",
       R"("stdout": "1.5\n)" + forged_end + R"(\nmore text\n")",
       "\"1.5\\n" + forged_end + "\\nmore text\"", ""},
      {"global.window_animation_scale", R"("stdout": "11\n")", "\"11\"", ""},
      {"global.stay_on_while_plugged_in", R"("stdout": "8\n")", "\"8\"", ""},
      {"system.screen_off_timeout", R"("stdout": "0\n")", "\"0\"", ""},
      {"system.screen_off_timeout", R"("stdout": "90000000\n")", "\"90000000\"", ""},
      {"global.animator_duration_scale", R"("stdout": "1.0\u001b]0;x\u0007\n")",
       "\"1.0\\u{1b}]0;x\\u{7}\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto dot = c.setting.find('.');
    auto& sim = sim_with(R"({"commands": [{"match": "settings get )" + c.setting.substr(0, dot) +
                         " " + c.setting.substr(dot + 1) + "\", " + c.answer + "}]}");
    const fs::path originals =
        config_dir() / ("testing-originals-" + vorn::file_name_part(sim.serial()) + ".json");
    const std::string earlier = R"({"restored": [")" + c.setting + R"("], "values": {}})";
    fs::create_directories(config_dir());
    vorn::test::write_file(originals, earlier);
    const auto mark = sim.mark();
    auto r = vorn({"--device", sim.serial(), "device", "configure-testing", "setup", "--json"});
    const auto sent = sim.shell_commands(mark);
    const bool changed = std::any_of(sent.begin(), sent.end(), [](const std::string& line) {
      return line.find("settings put") != std::string::npos;
    });
    if (c.shown.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_TRUE(changed);
      EXPECT_EQ(nlohmann::json::parse(read_text(originals))["values"][c.setting], c.kept);
      continue;
    }
    const std::string message =
        c.setting + " on the headset reads " + c.shown +
        ", which a restore could not write back; nothing was changed";
    expect_run(r, 1,
               "{\n  \"success\": false,\n  \"mode\": \"setup\",\n  \"changes\": [],\n"
               "  \"applied_count\": 0,\n  \"failed_count\": 0,\n  \"message\": " +
                   nlohmann::json(message).dump() + "\n}\n");
    EXPECT_FALSE(changed);
    EXPECT_EQ(read_text(originals), earlier);
    expect_run(vorn({"--device", sim.serial(), "device", "configure-testing", "setup"}), 1,
               message + "\n");
  }
}

// Originals an earlier setup kept that cannot be read may be the user's all
// the same: a setup over them changes nothing and leaves them, naming the
// file and why. (A restore over each such file: KeptFiles.)
TEST_P(DeviceCommand, ConfigureTestingSetupOverOriginalsThatCannotBeReadChangesNothing) {
  auto& sim = h->add_simulator();
  const fs::path originals =
      config_dir() / ("testing-originals-" + vorn::file_name_part(sim.serial()) + ".json");
  fs::create_directories(config_dir());
  vorn::test::write_file(originals, "{\"values\": {\"global.window_animation_scale\": \"1.5\"");
  const auto mark = sim.mark();
  expect_run(vorn({"device", "configure-testing", "setup"}), 1,
             "Could not read the saved original settings (failed to parse file `" +
                 originals.string() +
                 "`: parse error at line 1, column 51: syntax error while parsing object - "
                 "unexpected end of input; expected '}'); nothing was changed\n");
  EXPECT_EQ(sim.shell_commands(mark), Lines{});
  EXPECT_EQ(read_text(originals), "{\"values\": {\"global.window_animation_scale\": \"1.5\"");
}

// A restore that wrote a factory value where originals were saved says for
// which settings; one without saved originals says so as before.
TEST_P(DeviceCommand, ConfigureTestingRestoreNamesTheFactoryValuesItWrote) {
  auto& sim = h->add_simulator();
  const fs::path originals =
      config_dir() / ("testing-originals-" + vorn::file_name_part(sim.serial()) + ".json");
  fs::create_directories(config_dir());
  struct Case {
    std::string saved;
    std::string message;
  };
  const std::string all_five =
      "global.window_animation_scale, global.transition_animation_scale, "
      "global.animator_duration_scale, global.stay_on_while_plugged_in, system.screen_off_timeout";
  const Case cases[] = {
      {R"({"values": {"global.window_animation_scale": "1.5",
          "global.transition_animation_scale": "1.0", "global.animator_duration_scale": "1.0",
          "global.stay_on_while_plugged_in": "0", "system.screen_off_timeout": "60000"}})",
       "Device restored to original settings (7 settings reverted)"},
      {R"({"values": {"global.window_animation_scale": "1.5\nmore",
          "global.transition_animation_scale": "1.0", "global.animator_duration_scale": "1.0",
          "global.stay_on_while_plugged_in": "0", "system.screen_off_timeout": "60000"}})",
       "Device restored (7 settings reverted); global.window_animation_scale got the factory "
       "value, as no valid original was saved"},
      {R"({"values": {}})",
       "Device restored (7 settings reverted); " + all_five +
           " got the factory value, as no valid original was saved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    vorn::test::write_file(originals, c.saved);
    auto r = vorn({"device", "configure-testing", "restore"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\n\n" + c.message + "\n")) << r.out;
    EXPECT_EQ(nlohmann::json::parse(read_text(originals))["values"],
              nlohmann::json::parse(c.saved)["values"]);
  }
}

// A restore whose change of one setting failed keeps that setting's
// original, and says so; a second restore puts it back, and every other
// original again (never the factory value over them).
TEST_P(DeviceCommand, ConfigureTestingRestoreKeepsWhatItCouldNotPutBack) {
  auto& sim = sim_with(R"({"commands": [{"match": "settings put global window_animation_scale 1.5",
    "exit": 255, "stderr": "Security exception: Permission denial\n", "times": 1}]})");
  const fs::path originals =
      config_dir() / ("testing-originals-" + vorn::file_name_part(sim.serial()) + ".json");
  fs::create_directories(config_dir());
  vorn::test::write_file(originals, R"({"values": {"global.window_animation_scale": "1.5",
      "global.transition_animation_scale": "1.0", "global.animator_duration_scale": "1.0",
      "global.stay_on_while_plugged_in": "0", "system.screen_off_timeout": "60000"}})");
  expect_run(vorn({"device", "configure-testing", "restore"}), 1,
             restored_lines("1.5", "FAIL") +
                 "Restore partially applied (6 succeeded, 1 failed); the originals are kept for "
                 "global.window_animation_scale, and a second restore will try them again\n");
  const std::string values =
      "  \"values\": {\n    \"global.animator_duration_scale\": \"1.0\",\n    "
      "\"global.stay_on_while_plugged_in\": \"0\",\n    \"global.transition_animation_scale\": "
      "\"1.0\",\n    \"global.window_animation_scale\": \"1.5\",\n    "
      "\"system.screen_off_timeout\": \"60000\"\n  }\n}";
  EXPECT_EQ(read_text(originals),
            "{\n  \"applied\": [\n    \"global.animator_duration_scale\",\n    "
            "\"global.stay_on_while_plugged_in\",\n    \"global.transition_animation_scale\",\n    "
            "\"secure.immersive_mode_confirmations\",\n    \"system.screen_off_timeout\"\n  ],\n" +
                values);

  const auto mark = sim.mark();
  expect_run(vorn({"device", "configure-testing", "restore"}), 0,
             restored_lines("1.5") + "Device restored to original settings (7 settings reverted)\n");
  EXPECT_EQ(sim.shell_commands(mark),
            restore_sent("1.5"));
  EXPECT_EQ(read_text(originals),
            "{\n  \"applied\": [\n    \"global.animator_duration_scale\",\n    "
            "\"global.stay_on_while_plugged_in\",\n    \"global.transition_animation_scale\",\n    "
            "\"global.window_animation_scale\",\n    \"secure.immersive_mode_confirmations\",\n    "
            "\"system.screen_off_timeout\"\n  ],\n" +
                values);
  EXPECT_EQ(h->adb({"shell", "settings", "get", "system", "screen_off_timeout"}).out, "60000\n");

  // A file an earlier build wrote, which took away the values it restored:
  // those are left as they are.
  vorn::test::write_file(originals, R"({"restored": ["global.transition_animation_scale",
      "global.animator_duration_scale", "global.stay_on_while_plugged_in",
      "system.screen_off_timeout", "secure.immersive_mode_confirmations"],
      "values": {"global.window_animation_scale": "1.5"}})");
  const auto older = sim.mark();
  expect_run(vorn({"device", "configure-testing", "restore"}), 0,
             "  [OK] global.window_animation_scale = 1.5\n"
             "  [OK] broadcast.proximity_sensor = re-enabled\n"
             "\n"
             "Device restored to original settings (2 settings reverted)\n");
  EXPECT_EQ(sim.shell_commands(older),
            (Lines{whole_answer_line("settings put global window_animation_scale 1.5"),
                   whole_answer_line("am broadcast -a com.brevak.vrpowermanager.automation_disable")}));
}

// A headset that cannot be reached stops the procedure at once with the one
// cause: a restore changes nothing and keeps the originals for a restore
// that can reach it.
TEST_P(DeviceCommand, ConfigureTestingStopsOnceWhereTheHeadsetCannotBeReached) {
  SimOptions locked;
  locked.mode = "unauthorized";
  auto& sim = h->add_simulator(locked);
  const fs::path originals =
      config_dir() / ("testing-originals-" + vorn::file_name_part(sim.serial()) + ".json");
  fs::create_directories(config_dir());
  const std::string saved = R"({"values": {"global.window_animation_scale": "1.5"}})";
  vorn::test::write_file(originals, saved);
  const std::string cause = "Device unauthorized. Please accept the debugging prompt on the device";
  auto mark = sim.mark();
  expect_run(vorn({"device", "configure-testing", "restore"}), 1,
             "Restore stopped: the headset could not be reached (" + cause +
                 "); the saved originals are kept\n");
  EXPECT_EQ(read_text(originals), saved);
  // With the originals of an earlier setup there is nothing to read first.
  expect_run(vorn({"device", "configure-testing", "setup"}), 1,
             "Setup stopped: the headset could not be reached (" + cause +
                 "); the originals of an earlier setup are kept\n");
  EXPECT_EQ(read_text(originals), saved);
  // Without originals there are none to keep, and it says no more.
  fs::remove(originals);
  expect_run(vorn({"device", "configure-testing", "restore"}), 1,
             "Restore stopped: the headset could not be reached (" + cause + ")\n");
  expect_run(vorn({"device", "configure-testing", "setup"}), 1,
             "Could not read global.window_animation_scale from the headset (" + cause +
                 "); nothing was changed\n");
  EXPECT_FALSE(fs::exists(originals));
  EXPECT_EQ(sim.shell_commands(mark), Lines{});
}

TEST_P(DeviceCommand, WakeChoosesTheHeadset) {
  auto& first = h->add_simulator();
  auto& second = h->add_simulator();
  auto mark1 = first.mark();
  auto mark2 = second.mark();
  expect_run(vorn({"device", "wake"}), 1, "",
             "Error: " + vorn::test::several_headsets_text(*h) + "\n");
  expect_run(vorn({"device", "wake", "--json", "-d", second.serial()}), 0,
             "Device wake signal sent\n");
  EXPECT_EQ(first.shell_commands(mark1), Lines{});
  EXPECT_EQ(second.shell_commands(mark2), Lines{whole_answer_line("input keyevent 224")});

  // The settings' default device serves when no --device is given.
  fs::create_directories(config_dir());
  vorn::test::write_file(config_dir() / "config.json",
                         "{\"default_device\": \"" + first.serial() + "\"}");
  mark2 = second.mark();
  expect_run(vorn({"device", "wake"}), 0, "Device wake signal sent\n");
  EXPECT_EQ(first.shell_commands(mark1), Lines{whole_answer_line("input keyevent 224")});
  EXPECT_EQ(second.shell_commands(mark2), Lines{});
}

TEST_P(DeviceCommand, WakeWithoutHeadsets) {
  expect_run(vorn({"device", "wake"}), 1, "", "Error: " + vorn::test::kNoHeadsetText + "\n");
}

TEST_P(DeviceCommand, RebootNamesTheDeviceAsGiven) {
  auto& sim = h->add_simulator();
  auto mark = sim.mark();
  expect_run(vorn({"device", "reboot", "--json", "--device", sim.serial()}), 0,
             fmt::format("{{\n  \"device_id\": \"{0}\",\n  \"message\": \"Rebooting device: "
                         "{0}\"\n}}\n",
                         sim.serial()));
  sim.wait_for("reboot", 1, mark);
  // The reboot drops the connection; until the server has noticed, it still
  // lists the old one as a device.
  sim.wait_for("disconnect", 1, mark);
  h->wait_for_state(sim.serial(), "device");
  // The only headset attached is the one chosen, and so named.
  expect_run(vorn({"device", "reboot"}), 0, "Rebooting device: " + sim.serial() + "\n");
}

// A headset that cannot reboot says why and stays up, while adb exits 0:
// its words fail the reboot, `device reboot` and `adb reboot` alike.
TEST_P(DeviceCommand, ARefusedRebootFailsWithTheHeadsetsWords) {
  auto& sim = sim_with(R"({"reboot": {"refusal": "reboot (reboot,adb) failed\n"}})");
  auto mark = sim.mark();
  expect_run(vorn({"device", "reboot"}), 1, "", "Error: ADB error: reboot (reboot,adb) failed\n");
  expect_run(vorn({"adb", "reboot"}), 1, "",
             "Error: ADB command failed: reboot (reboot,adb) failed\n");
  EXPECT_EQ(sim.events("reboot", mark).size(), 2u);
  EXPECT_EQ(sim.events("restart", mark), Lines{});
}

// A settings file that cannot be read stops every subcommand that needs a
// client before any headset is contacted.
TEST_P(DeviceCommand, UnreadableSettings) {
  auto& sim = h->add_simulator();
  fs::create_directories(config_dir());
  vorn::test::write_file(config_dir() / "config.json", "{\"default_device\": 5\n");
  const std::string error =
      "Error: Settings error: Failed to parse config file " +
      (config_dir() / "config.json").string() +
      ": parse error at line 2, column 1: syntax error while parsing object - unexpected end of "
      "input; expected '}'\n";
  auto mark = sim.mark();
  for (const Lines& args :
       {Lines{"device", "list"}, Lines{"device", "battery"}, Lines{"device", "health-check"},
        Lines{"device", "configure-testing", "setup"}}) {
    expect_run(vorn(args), 1, "", error);
  }
  EXPECT_EQ(sim.shell_commands(mark), Lines{});
  EXPECT_FALSE(fs::exists(config_dir() / "testing-originals-default.json"));
}

// Without a system bus to reach BlueZ on, the scan explains itself and fails.
TEST_P(DeviceCommand, SetupScanWithoutBluetoothGivesTheNote) {
  // A path a socket could have whatever the test's TMPDIR is, so that the
  // bus is missing rather than unreachable.
  const vorn::test::TempDir short_dir(vorn::test::kShortFolderParent);
  std::string bus = "unix:path=" + (short_dir / "no-bus").string();
  expect_run(
      vorn({"--device", "X", "device", "setup", "scan", "-t", "1"},
           {{"DBUS_SYSTEM_BUS_ADDRESS", bus}}),
      1, "Scanning for Vyrel devices over BLE (1s)...\n\n",
      "Error: BLE scan failed: failed to enumerate adapters: Failed to open bus (No such file or "
      "directory)\n\n"
      "Note: Bluetooth LE support is an optional part of vorn. On Linux it works through\n"
      "BlueZ over the system D-Bus through libvorn-bluez.so (beside a built vorn, in\n"
      "lib/vorn/ beside the bin/ of an installed one), which needs libsdbus-c++\n"
      "(scripts/setup installs it) and bluetoothd with an adapter.\n"
      "\n"
      "Without Bluetooth hardware, the setup protocol can still be exercised against the\n"
      "simulated headset of the test suite (tests/peers/ble_headset).\n");
}

}  // namespace

namespace {

class DeviceCommandAsRoot : public vorn::test::AsRoot<DeviceCommand> {};

INSTANTIATE_TEST_SUITE_P(Backends, DeviceCommandAsRoot,
                         ::testing::Values(Backend::Cli, Backend::Builtin), adb_backend_name);

// A setup that cannot keep the originals changes nothing: the restore would
// write the factory values over the user's. Kept from it by another user's
// link at the file's name (in a configuration folder anyone may write to),
// which leads to a file of the user's, or by a folder in its place, which it
// cannot read as an earlier setup's originals either.
TEST_P(DeviceCommandAsRoot, ConfigureTestingSetupThatCannotKeepTheOriginalsChangesNothing) {
  auto& sim = h->add_simulator();
  const fs::path originals =
      config_dir() / ("testing-originals-" + vorn::file_name_part(sim.serial()) + ".json");
  const fs::path mine = h->workdir() / "mine";
  struct Case {
    const char* what;
    std::function<void()> put;
    // The refusal names the folder's mode as the case set it.
    std::function<std::string()> message;
  } cases[] = {
      {"another user's link",
       [&] {
         ASSERT_EQ(::chmod(config_dir().c_str(), 0777), 0);
         ASSERT_TRUE(vorn::test::plant_link_as(vorn::test::kOtherUser, mine, originals));
       },
       [&] {
         return "Could not keep the original settings for a restore (" +
                vorn::test::planted_link_text(
                    originals,
                    vorn::test::InFolder(config_dir(), vorn::test::mode_lets_others(0777))) +
                "); nothing was changed";
       }},
      {"a folder", [&] { fs::create_directory(originals); },
       [&] {
         return "Could not read the saved original settings (failed to read from file `" +
                originals.string() + "`: Is a directory); nothing was changed";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(config_dir());
    fs::create_directories(config_dir());
    vorn::test::write_file(mine, "the user's own file\n", 0600);
    c.put();
    const auto mark = sim.mark();
    expect_run(vorn({"device", "configure-testing", "setup"}), 1, c.message() + "\n");
    for (const auto& command : sim.shell_commands(mark)) {
      EXPECT_EQ(command.find("settings put"), std::string::npos) << command;
    }
    EXPECT_EQ(read_text(mine), "the user's own file\n");
  }
}

}  // namespace
