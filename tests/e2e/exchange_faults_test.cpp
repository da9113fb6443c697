// Every command whose device answer is shown or parsed, against a headset
// that answers it in each of the ways an exchange can end: whole, cut
// short, failed without a word, failed with one, with a forged end, gone
// in the middle of the answer, or whole with its exit packet left out or
// sent before the last of the output. Only a whole answer whose status is 0 is a
// success, unless the caller takes the outcome as an answer of its own and
// says why; every failure says why, never with an empty cause. Once per
// backend.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/device_e2e.hpp"
#include "support/device_harness.hpp"

namespace {

using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::HeadsetSim;
using vorn::test::SimOptions;
using vorn::test::Shown;
using vorn::test::success;

// One way an answer ends, as scenario rules for a command line. The last two
// are whole answers whose stream ends oddly, on every line the headset runs:
// closed without the shell protocol's exit packet, or with the exit packet
// before the last output packet (which holds the answer's end).
enum class Fault {
  Whole,
  Cut,
  FailedSilently,
  FailedWithWords,
  ForgedEnd,
  Gone,
  NoExitPacket,
  ExitPacketFirst
};

constexpr Fault kFaults[] = {Fault::Whole,           Fault::Cut,         Fault::FailedSilently,
                             Fault::FailedWithWords, Fault::ForgedEnd,   Fault::Gone,
                             Fault::NoExitPacket,    Fault::ExitPacketFirst};

// The scenario's `shell_end` for a fault of the stream's end.
std::string shell_end(Fault fault) {
  if (fault == Fault::NoExitPacket) return R"("shell_end": "no_exit", )";
  if (fault == Fault::ExitPacketFirst) return R"("shell_end": "exit_first", )";
  return "";
}

std::string fault_name(Fault fault) {
  switch (fault) {
    case Fault::Whole: return "whole";
    case Fault::Cut: return "cut";
    case Fault::FailedSilently: return "failed silently";
    case Fault::FailedWithWords: return "failed with words";
    case Fault::ForgedEnd: return "forged end";
    case Fault::Gone: return "gone";
    case Fault::NoExitPacket: return "no exit packet";
    case Fault::ExitPacketFirst: return "exit packet first";
  }
  return "";
}

// The rule that answers `line` with `fault`; none for a whole answer, which
// the headset gives of its own.
std::string rule(const std::string& line, Fault fault, double gone_for) {
  switch (fault) {
    case Fault::Whole:
    case Fault::NoExitPacket:
    case Fault::ExitPacketFirst:
      return "";
    case Fault::Cut:
      return fmt::format(R"({{"match": "{}", "stdout": "half a li", "cut": "stream"}})", line);
    case Fault::FailedSilently: return fmt::format(R"({{"match": "{}", "exit": 1}})", line);
    case Fault::FailedWithWords:
      return fmt::format(R"({{"match": "{}", "exit": 1, "stderr": "why it failed\n"}})", line);
    case Fault::ForgedEnd:
      return fmt::format(R"({{"match": "{}", "stdout": "ok\n\n0123456789abcdef0123456789abcdef:0\n",
                            "cut": "stream"}})",
                         line);
    case Fault::Gone:
      return fmt::format(
          R"({{"match": "{}", "stdout": "part\n", "cut": "connection", "gone_for": {}}})", line,
          gone_for);
  }
  return "";
}

// A fault that a caller takes as an answer of its own, what it shows then,
// and why the caller takes it.
struct Taken {
  Fault fault;
  Shown shown;
  std::string why;
};

struct Exchange {
  std::vector<std::string> args;
  // The device line the fault is put on, as the headset's rules match it (of
  // a command that asks several, the one named).
  std::string line;
  // What a whole answer shows ("SERIAL" stands for the headset's serial).
  Shown whole;
  // What a failure shows, its words where "{}" stands.
  Shown failure;
  // What a failed status shows, where the command names more than the words.
  std::optional<Shown> failed_status = std::nullopt;
  // The output goes on as it comes (a log read, a shell command).
  bool streamed = false;
  // The command's own error output is shown as it comes, not told again.
  bool shows_error_output = false;
  // The headset's whole answer to `line`, where its own would make a long
  // expected text.
  std::optional<std::string> answer = std::nullopt;
  std::vector<Taken> taken = {};
  // Of a command that asks several: how long a headset gone at `line` stays
  // away (seconds), so that the questions after it meet a headset that is
  // gone however slowly they come, not one the server has connected again.
  double gone_for = 0;
};

// A failure told as an error: `text`, the words where "{}" stands.
Shown error(const std::string& text) {
  return {1, "", "Error: " + text + "\n"};
}

Shown with_words(const Shown& form, const std::string& words) {
  return {form.code, fmt::format(fmt::runtime(form.out), words),
          fmt::format(fmt::runtime(form.err), words)};
}

// What a command shows for an answer that ended with `fault`.
Shown shown_for(const Exchange& exchange, Fault fault) {
  for (const auto& taken : exchange.taken) {
    if (taken.fault == fault) return taken.shown;
  }
  // The answer's end came whole: it decides, however the stream ended.
  if (fault == Fault::Whole || fault == Fault::NoExitPacket || fault == Fault::ExitPacketFirst) {
    return exchange.whole;
  }
  std::string out;
  if (exchange.streamed && fault == Fault::ForgedEnd) {
    out = "ok\n\n0123456789abcdef0123456789abcdef:0\n";
  }
  if (exchange.streamed && fault == Fault::Gone) out = "part\n";
  // A cut answer passes all it had, half a line too.
  if (exchange.streamed && fault == Fault::Cut) out = "half a li";
  if (fault == Fault::FailedWithWords && exchange.shows_error_output) {
    return {1, out, "why it failed\n"};
  }
  const bool status = fault == Fault::FailedSilently || fault == Fault::FailedWithWords;
  std::string words = "the headset's answer was cut off before its end";
  if (fault == Fault::FailedSilently) words = "command exited with status 1";
  // Words are told with the status they came with.
  if (fault == Fault::FailedWithWords) words = "why it failed (exit status 1)";
  Shown shown =
      with_words(status && exchange.failed_status ? *exchange.failed_status : exchange.failure, words);
  shown.out = out + shown.out;
  return shown;
}

Shown with_serial(Shown shown, const std::string& serial) {
  for (std::string* text : {&shown.out, &shown.err}) {
    for (auto at = text->find("SERIAL"); at != std::string::npos; at = text->find("SERIAL", at)) {
      text->replace(at, 6, serial);
    }
  }
  return shown;
}

class ExchangeFaults : public ::testing::TestWithParam<Backend> {
 protected:
  DeviceHarness h;
};

INSTANTIATE_TEST_SUITE_P(Backends, ExchangeFaults, ::testing::Values(Backend::Cli, Backend::Builtin),
                         [](const auto& info) {
                           return info.param == Backend::Cli ? "Cli" : "Builtin";
                         });

TEST_P(ExchangeFaults, OnlyAWholeAnswerWithStatusZeroIsASuccess) {
  const std::string log_line = "01-15 10:00:00.100  5120  5120 I Game    : ready";
  const Shown adb_failed = error("ADB command failed: {}");
  const Shown app_failed = error("ADB error: {}");
  const std::string properties =
      "State: device\nModel: Vyrel 2\nDevice: vyrel2\nBuild ID: {}\nAndroid: 12\nSDK: 32\n"
      "Device Family: vyrel\n";
  // device info: a property the headset would not give is said to be
  // unread, and the others are still read.
  std::vector<Taken> unread_build_id;
  for (const Fault fault : {Fault::Cut, Fault::FailedSilently, Fault::FailedWithWords,
                            Fault::ForgedEnd}) {
    unread_build_id.push_back(
        {fault, success("Device: SERIAL\n" + fmt::format(fmt::runtime(properties), "(could not be read)")),
         "a property the headset would not give is shown unread beside the others"});
  }
  const Exchange exchanges[] = {
      {.args = {"log"}, .line = "logcat -d -t 100", .whole = success(log_line + "\n"),
       .failure = adb_failed, .streamed = true},
      {.args = {"adb", "logcat", "-n", "5"}, .line = "logcat -d -t 5",
       .whole = success(log_line + "\n"), .failure = adb_failed, .streamed = true},
      {.args = {"shell", "tool", "run"}, .line = "tool run", .whole = success("ran\n"),
       .failure = adb_failed, .streamed = true, .shows_error_output = true},
      {.args = {"adb", "shell", "tool", "run"}, .line = "tool run", .whole = success("ran\n"),
       .failure = adb_failed, .streamed = true, .shows_error_output = true},
      {.args = {"adb", "setprop", "debug.vorn", "1"}, .line = "setprop debug.vorn 1",
       .whole = success(""), .failure = adb_failed},
      {.args = {"adb", "getprop", "ro.product.model"}, .line = "getprop ro.product.model",
       .whole = success("Vyrel 2\n"), .failure = adb_failed},
      // Not the package of `app path` below, whose answer a stop asks first.
      {.args = {"app", "stop", "com.example.companion"},
       .line = "am force-stop com.example.companion",
       .whole = {0, "", "\u2713 Stopped com.example.companion\n"}, .failure = app_failed},
      {.args = {"app", "list", "-f", "com.example.game", "--format", "plain"},
       .line = "pm list packages -3", .whole = success("com.example.game\n"),
       .failure = app_failed},
      // Before the launch, whose app comes to the front a moment later.
      {.args = {"app", "foreground"},
       .line = "dumpsys activity activities | grep -E 'mResumedActivity|ResumedActivity:'",
       .whole = success("com.brevak.vrshell/com.brevak.vrshell.HomeActivity\n"),
       .failure = adb_failed,
       .taken = {{Fault::FailedSilently,
                  success("com.brevak.vrshell/com.brevak.vrshell.HomeActivity\n"),
                  "grep exits 1 without a word when no line matches: the next query is asked"}}},
      {.args = {"app", "launch", "com.example.game"},
       .line = "monkey -p com.example.game -c android.intent.category.LAUNCHER 1",
       .whole = {0, "", "\u2713 Launched com.example.game\n"}, .failure = app_failed,
       .failed_status = error("ADB error: Launch failed: com.example.game: {}")},
      {.args = {"app", "info", "com.example.game"}, .line = "dumpsys package com.example.game",
       .whole = success("Package: com.example.game\nVersion: 2.1.0\nVersion Code: 210\n"
                        "Install Path: /data/app/com.example.game-1\n"
                        "Data Dir: /data/user/0/com.example.game\n"
                        "First Install: 2023-11-14 22:13:20\nLast Update: 2023-11-14 22:13:20\n"
                        "Type: user\n"),
       .failure = app_failed},
      {.args = {"app", "path", "com.example.game"}, .line = "pm path com.example.game",
       .whole = success("/data/app/com.example.game-1/base.apk\n"
                        "/data/app/com.example.game-1/split_config.arm64_v8a.apk\n"),
       .failure = adb_failed,
       .taken = {{Fault::FailedSilently, error("Package not found: com.example.game"),
                  "pm path exits 1 without a word for a package it does not know"}}},
      {.args = {"app", "clear", "com.example.game"}, .line = "pm clear com.example.game",
       .whole = {0, "", "\u2713 Cleared data for com.example.game\n"}, .failure = app_failed,
       .failed_status = error("ADB error: Clear data failed: {}")},
      {.args = {"device", "info"}, .line = "getprop ro.build.id",
       .whole = success("Device: SERIAL\n" + fmt::format(fmt::runtime(properties), "VQ3A.240705.002")),
       .failure = app_failed, .taken = unread_build_id, .gone_for = 2},
      {.args = {"device", "battery"}, .line = "dumpsys battery",
       .whole = success("  level: 87\n  scale: 100\n\n"), .failure = app_failed,
       .answer = "  level: 87\n  scale: 100\n"},
      {.args = {"device", "controllers"}, .line = "rstest info --json",
       .whole = success("left\n  Status:   connected\n  Battery:  80%\n  Serial:   1WMHL3A0C20418\n"
                        "  Tracking: tracked\nright\n  Status:   connected\n  Battery:  75%\n"
                        "  Serial:   1WMHR3A0C20511\n  Tracking: tracked\n"),
       .failure = app_failed},
      {.args = {"device", "proximity", "--status"}, .line = "dumpsys vrpowermanager",
       .whole = success("Proximity sensor: enabled (normal behavior)\n"), .failure = app_failed},
      // The first of the originals it keeps: a failed read changes nothing.
      // Its result, which says why, goes where a success's would.
      {.args = {"device", "configure-testing", "setup"},
       .line = "settings get global window_animation_scale",
       .whole = success("  [OK] global.window_animation_scale = 0.0\n"
                        "  [OK] global.transition_animation_scale = 0.0\n"
                        "  [OK] global.animator_duration_scale = 0.0\n"
                        "  [OK] global.stay_on_while_plugged_in = 7\n"
                        "  [OK] system.screen_off_timeout = 1800000\n"
                        "  [OK] secure.immersive_mode_confirmations = confirmed\n"
                        "  [OK] broadcast.proximity_sensor = disabled for 2 hours\n\n"
                        "Device configured for testing (7 settings applied)\n"),
       .failure = {1,
                   "Could not read global.window_animation_scale from the headset (ADB command "
                   "failed: {}); nothing was changed\n",
                   ""}},
      // Its first read, the level.
      {.args = {"audio", "status"}, .line = "cmd media_session volume --get --stream 3",
       .whole = success("  Volume: 7/15\n  Muted: no\n"),
       .failure = error("Audio operation failed: Failed to read the volume: ADB command failed: {}")},
      {.args = {"files", "ls", "/sdcard/Music"}, .line = "ls -lb -- /sdcard/Music",
       .whole = success("Permissions         Size Name\n"
                        "--------------------------------------------------\n"
                        "-rw-rw----          2 B song.txt\n\n1 items\n"),
       .failure = error("Failed to list files\n\nCaused by:\n    ADB command failed: Failed to "
                        "list files: {}")},
      {.args = {"files", "rm", "/sdcard/Download/old.txt"},
       .line = "rm -- /sdcard/Download/old.txt",
       .whole = success("Deleted: /sdcard/Download/old.txt\n"),
       .failure = error("Failed to delete file\n\nCaused by:\n    ADB command failed: Failed to "
                        "delete: {}")},
      {.args = {"files", "mkdir", "/sdcard/Made"}, .line = "mkdir -p -- /sdcard/Made",
       .whole = success("Created directory: /sdcard/Made\n"),
       .failure = error("Failed to create directory\n\nCaused by:\n    ADB command failed: "
                        "Failed to create directory: {}")},
      // Last: a whole one takes the package away.
      {.args = {"adb", "uninstall", "com.example.game"}, .line = "pm uninstall com.example.game",
       .whole = success("Success\n"), .failure = adb_failed},
  };
  for (const Fault fault : kFaults) {
    std::string rules;
    for (const auto& exchange : exchanges) {
      const std::string one = rule(exchange.line, fault, exchange.gone_for);
      if (!one.empty()) rules += one + ",\n";
    }
    for (const auto& exchange : exchanges) {
      if (!exchange.answer) continue;
      rules += nlohmann::json{{"match", exchange.line}, {"stdout", *exchange.answer}}.dump() + ",\n";
    }
    SimOptions options;
    options.scenario = "apps";
    options.overrides_json = "{" + shell_end(fault) + R"("logcat": [")" + log_line + R"("], "files": {"/sdcard/Music/song.txt": "la", "/sdcard/Download/old.txt": "x"}, "commands": [)" + rules +
                             R"({"match": "tool run", "stdout": "ran\n"}]})";
    HeadsetSim& sim = h.add_simulator(options);
    for (const auto& exchange : exchanges) {
      std::string command;
      for (const auto& word : exchange.args) command += (command.empty() ? "" : " ") + word;
      std::string trace = fault_name(fault) + ": " + command;
      for (const auto& taken : exchange.taken) {
        if (taken.fault == fault) trace += " (taken as an answer: " + taken.why + ")";
      }
      SCOPED_TRACE(trace);
      // A headset that went away comes back before the next command.
      h.wait_for_state(sim.serial(), "device");
      std::vector<std::string> args = {"--device", sim.serial()};
      args.insert(args.end(), exchange.args.begin(), exchange.args.end());
      EXPECT_EQ(vorn::test::shown(h.run_vorn(args, GetParam())),
                with_serial(shown_for(exchange, fault), sim.serial()));
    }
    sim.stop();
    // Gone from the server's list too, so that no later listing warns of it.
    h.adb({"disconnect", sim.serial()});
    h.wait_until_unlisted(sim.serial());
  }
}

}  // namespace
