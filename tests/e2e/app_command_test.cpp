// `vorn app …` as a user runs it: the built program against the private adb
// server and a simulated headset with a few apps (scenario "apps"), once per
// ADB backend. Each case checks the exit status, standard output and
// standard error whole (the assistant's app tool reads standard output as
// the result), and the command lines the headset received.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "e2e/device_e2e.hpp"
#include "e2e/mcp_harness.hpp"
#include "support/device_harness.hpp"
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

using vorn::test::adb_backend_name;

const std::string kFocusPoll =
    whole_answer_line("dumpsys activity activities | grep -E 'mResumedActivity|ResumedActivity'");
const std::string kResumedQuery =
    whole_answer_line("dumpsys activity activities | grep -E 'mResumedActivity|ResumedActivity:'");
const std::string kFocusedQuery =
    whole_answer_line("dumpsys activity activities | grep -E 'mFocusedActivity|mFocusedApp='");
const std::string kWindowQuery = whole_answer_line("dumpsys window | grep mCurrentFocus");
// What the headset's activity manager shows while its home screen is in front.
const std::string kHomeDump =
    "    mResumedActivity: ActivityRecord{80e5a0f u0 com.brevak.vrshell/.HomeActivity t7}\n"
    "  ResumedActivity: ActivityRecord{80e5a0f u0 com.brevak.vrshell/.HomeActivity t7}\n";

class AppCommand : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    h.emplace();
    sim = &add_sim();
  }

  HeadsetSim& add_sim(const std::string& overrides = "{}") {
    SimOptions o;
    o.scenario = "apps";
    o.overrides_json = overrides;
    return h->add_simulator(o);
  }

  ProcessResult vorn(const Lines& args) { return h->run_vorn(args, GetParam()); }

  static void expect_run(const ProcessResult& r, int exit_code, const std::string& out,
                         const std::string& err = "") {
    EXPECT_EQ(r.exit_code, exit_code) << r.out << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
  }

  // Runs vorn and returns the command lines the headset received meanwhile.
  Lines device_lines(const Lines& args, ProcessResult& result, HeadsetSim* on = nullptr) {
    HeadsetSim& s = on ? *on : *sim;
    auto mark = s.mark();
    result = vorn(args);
    return s.shell_commands(mark);
  }

  std::string apk(const std::string& name, const std::string& manifest) {
    vorn::test::write_file(h->workdir() / name, manifest);
    return name;
  }

  // The log as the headset keeps it, read without vorn.
  std::string device_log() { return h->adb({"-s", sim->serial(), "shell", "logcat", "-d"}).out; }

  bool cli() const { return GetParam() == Backend::Cli; }

  std::optional<DeviceHarness> h;
  HeadsetSim* sim = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Backends, AppCommand, ::testing::Values(Backend::Cli, Backend::Builtin),
                         adb_backend_name);

std::string table(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string out = fmt::format("{:<60} {:<15} {:<10}\n", "Package", "Version", "Type") +
                    std::string(85, '-') + "\n";
  for (const auto& [name, type] : rows)
    out += fmt::format("{:<60} {:<15} {:<10}\n", name, "-", type);
  return out + fmt::format("\n{} apps found\n", rows.size());
}

TEST_P(AppCommand, ListInEachFormat) {
  ProcessResult r;
  EXPECT_EQ(device_lines({"app", "list"}, r), Lines{whole_answer_line("pm list packages -3")});
  expect_run(r, 0,
             table({{"com.example.companion", "user"},
                    {"com.example.crashy", "user"},
                    {"com.example.game", "user"},
                    {"com.example.vrgame", "user"}}));
  EXPECT_EQ(device_lines({"app", "list", "--system", "--all", "-f", "vr"}, r),
            (Lines{whole_answer_line("pm list packages"),
                   whole_answer_line("pm list packages -s")}));
  // Listed under "all", each package is what the package manager's system
  // list says it is.
  expect_run(r, 0,
             table({{"com.brevak.vrpowermanager", "system"},
                    {"com.brevak.vrshell", "system"},
                    {"com.example.vrgame", "user"}}));
  expect_run(vorn({"app", "list", "-a", "--json", "-f", "android"}), 0,
             "[\n  {\n    \"package\": \"android\",\n    \"is_system\": true\n  },\n"
             "  {\n    \"package\": \"com.android.settings\",\n    \"is_system\": true\n  },\n"
             "  {\n    \"package\": \"com.android.systemui\",\n    \"is_system\": true\n  }\n]\n");
  EXPECT_EQ(device_lines({"app", "list", "-s", "--format", "plain"}, r),
            Lines{whole_answer_line("pm list packages -s")});
  expect_run(r, 0,
             "android\ncom.android.settings\ncom.android.systemui\ncom.brevak.vexacam\n"
             "com.brevak.vrpowermanager\ncom.brevak.vrshell\n");
  expect_run(vorn({"app", "list", "--json", "-f", "game"}), 0,
             "[\n  {\n    \"package\": \"com.example.game\",\n    \"is_system\": false\n  },\n"
             "  {\n    \"package\": \"com.example.vrgame\",\n    \"is_system\": false\n  }\n]\n");
  // Nothing found: a note on standard error and success, in every format.
  for (const char* format : {"json", "table", "plain"}) {
    expect_run(vorn({"app", "list", "--format", format, "-f", "Game"}), 0, "", "No apps found\n");
  }
  // The system list that fails fails the listing, rather than calling
  // every package the user's.
  auto& no_system_list = add_sim(R"({"commands": [{"match": "pm list packages -s", "exit": 1,
                                                   "stderr": "Error: package service down\n"}]})");
  r = vorn({"app", "list", "-a", "-d", no_system_list.serial()});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.out, "");
}

// The assistant's app tool lists every package by default: each says whether
// it is the system's.
TEST_P(AppCommand, TheToolTellsSystemPackagesFromTheUsers) {
  const auto served = h->run_vorn({"mcp", "server", "--log-output", "none"}, GetParam(), {},
                                  vorn::test::kInit + vorn::test::call_line(1, "vorn_app",
                                                                            R"({"action":"list"})"));
  ASSERT_EQ(served.exit_code, 0) << served.err;
  const auto answer = nlohmann::json::parse(served.out.substr(served.out.find('\n') + 1));
  ASSERT_EQ(answer["result"]["isError"], false) << answer.dump();
  std::map<std::string, bool> listed;
  for (const auto& app : nlohmann::json::parse(answer["result"]["content"][0]["text"].get<std::string>()))
    listed[app["package"]] = app["is_system"];
  EXPECT_EQ(listed, (std::map<std::string, bool>{{"android", true},
                                                 {"com.android.settings", true},
                                                 {"com.android.systemui", true},
                                                 {"com.brevak.vexacam", true},
                                                 {"com.brevak.vrpowermanager", true},
                                                 {"com.brevak.vrshell", true},
                                                 {"com.example.companion", false},
                                                 {"com.example.crashy", false},
                                                 {"com.example.game", false},
                                                 {"com.example.vrgame", false}}));
}

TEST_P(AppCommand, InstallAndARefusedInstall) {
  const std::string game = apk("beta.apk",
                               R"({"package": "com.example.beta", "version_code": 3,
                                   "activities": ["com.example.beta.Main"]})");
  ProcessResult r;
  Lines lines = device_lines({"app", "install", "-r", "-g", game, "--json"}, r);
  expect_run(r, 0,
             "{\n  \"success\": true,\n  \"action\": \"install\",\n  \"apk\": \"beta.apk\",\n"
             "  \"message\": \"Installed beta.apk\"\n}\n",
             "Installing beta.apk...\n\u2713 Installation successful\n");
  EXPECT_EQ(lines, (cli() ? Lines{"pm 'install' '-r' '-g' '/data/local/tmp/beta.apk'",
                                  "rm '/data/local/tmp/beta.apk' </dev/null"}
                          : Lines{whole_answer_line("pm install -r -g /data/local/tmp/beta.apk"),
                                  whole_answer_line("rm -f /data/local/tmp/beta.apk")}));
  expect_run(vorn({"app", "list", "--format", "plain", "-f", "beta"}), 0, "com.example.beta\n");

  // --allow-test alone: no -r, and the device refuses an older version.
  const std::string old = apk("old.apk", R"({"package": "com.example.beta", "version_code": 2})");
  lines = device_lines({"app", "install", "--allow-test", old}, r);
  const std::string refused =
      "Failure [INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected: Update version code 2 is "
      "older than current 3]";
  expect_run(r, 1, "",
             "Installing old.apk...\nError: Installation failed: " +
                 (cli() ? refused : "ADB command failed: " + refused + " (exit status 1)") + "\n");
  EXPECT_EQ(lines.at(0), cli() ? "pm 'install' '-t' '/data/local/tmp/old.apk'"
                               : whole_answer_line("pm install -t /data/local/tmp/old.apk"));

  const std::string test_only =
      apk("test.apk", R"({"package": "com.example.probe", "test_only": true})");
  r = vorn({"app", "install", "-rg", test_only});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: Installation failed: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Failure [INSTALL_FAILED_TEST_ONLY: installPackageLI]" +
                       std::string(cli() ? "" : " (exit status 1)") + "\n"),
            std::string::npos)
      << r.err;
  expect_run(vorn({"app", "install", "-rgt", test_only}), 0, "Installed test.apk\n",
             "Installing test.apk...\n\u2713 Installation successful\n");

  auto mark = sim->mark();
  expect_run(vorn({"app", "install", "gone.apk"}), 1, "",
             "Installing gone.apk...\nError: Not found: APK file not found: gone.apk\n");
  EXPECT_EQ(sim->services(mark), Lines{}) << "the device was contacted";
}

TEST_P(AppCommand, LaunchWithEveryCheck) {
  ProcessResult r;
  Lines lines = device_lines({"app", "launch", "com.example.game", "--cold-start",
                              "--wait-for-idle", "--measure-launch-time", "--verify"},
                             r);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("launch_time_ms=([0-9]+)\n"))) << r.out;
  // The game takes 400 ms to show, and the time includes the polling.
  EXPECT_GE(std::stoul(m[1]), 400u);
  EXPECT_EQ(r.err,
            "Force-stopping com.example.game for cold start...\n"
            "\u2713 Launched com.example.game\n"
            "\u2713 com.example.game is focused and idle\n"
            "Settling 3 second(s) before crash scan...\n"
            "\u2713 no crash signal for com.example.game in recent logcat\n");
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3),
            (Lines{whole_answer_line("pm path com.example.game"),
                   whole_answer_line("am force-stop com.example.game"),
                   whole_answer_line("monkey -p com.example.game -c android.intent.category.LAUNCHER 1")}));
  EXPECT_EQ(lines.back(), whole_answer_line("logcat -d -t 200"));
  for (auto it = lines.begin() + 3; it != lines.end() - 1; ++it) EXPECT_EQ(*it, kFocusPoll);

  // Without options: the confirmation alone; with an activity, as typed.
  expect_run(vorn({"app", "launch", "com.example.vrgame"}), 0, "",
             "\u2713 Launched com.example.vrgame\n");
  EXPECT_EQ(device_lines({"app", "launch", "com.example.game", "-a", ".SettingsActivity"}, r),
            Lines{whole_answer_line("am start -n com.example.game/.SettingsActivity 2>&1")});
  expect_run(r, 0, "", "\u2713 Launched com.example.game/.SettingsActivity\n");
}

TEST_P(AppCommand, LaunchOfAnAppThatCrashesSoonAfter) {
  h->adb({"-s", sim->serial(), "shell", "logcat", "-c"});
  ProcessResult r = vorn({"app", "launch", "com.example.crashy", "--cold-start", "--wait-for-idle",
                          "--measure-launch-time", "--verify"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("launch_time_ms=[0-9]+\n"))) << r.out;
  std::string fatal;
  for (auto line : vorn::split_lines(device_log())) {
    if (line.find("FATAL EXCEPTION") != std::string_view::npos) fatal = std::string(line);
  }
  ASSERT_NE(fatal, "");
  EXPECT_EQ(r.err,
            "Force-stopping com.example.crashy for cold start...\n"
            "\u2713 Launched com.example.crashy\n"
            "\u2713 com.example.crashy is focused and idle\n"
            "Settling 3 second(s) before crash scan...\n"
            "Error: \u2717 com.example.crashy crashed shortly after launch: FATAL EXCEPTION: " +
                fatal + "\n");
}

// With --json the launch answers its record on standard output, the launch
// time inside it; the progress lines stay on standard error.
TEST_P(AppCommand, LaunchAnswersInJson) {
  expect_run(vorn({"app", "launch", "com.example.vrgame", "--json"}), 0,
             "{\n  \"package\": \"com.example.vrgame\",\n  \"activity\": null,\n"
             "  \"message\": \"Launched com.example.vrgame\"\n}\n",
             "\u2713 Launched com.example.vrgame\n");
  expect_run(vorn({"app", "launch", "com.example.game", "-a", ".SettingsActivity", "--format",
                   "json"}),
             0,
             "{\n  \"package\": \"com.example.game\",\n  \"activity\": \".SettingsActivity\",\n"
             "  \"message\": \"Launched com.example.game/.SettingsActivity\"\n}\n",
             "\u2713 Launched com.example.game/.SettingsActivity\n");
  ProcessResult r = vorn({"app", "launch", "com.example.game", "--measure-launch-time", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.out, m,
      std::regex("\\{\n  \"package\": \"com\\.example\\.game\",\n  \"activity\": null,\n"
                 "  \"message\": \"Launched com\\.example\\.game\",\n"
                 "  \"launch_time_ms\": [0-9]+\n\\}\n")))
      << r.out;
  // A launch that fails its check answers no record.
  expect_run(vorn({"app", "launch", "com.example.companion", "--json"}), 1, "",
             "Error: ADB error: Launch failed: No launchable activity found for "
             "com.example.companion\n");
}

// Another app's crash in the recent log is not the launched app's.
TEST_P(AppCommand, AnotherAppsCrashIsNotTheLaunchedAppsOwn) {
  h->adb({"-s", sim->serial(), "shell", "logcat", "-c"});
  ASSERT_EQ(vorn({"app", "launch", "com.example.crashy", "--wait-for-idle"}).exit_code, 0);
  // The crash lands in the log before the check below reads it.
  for (int i = 0; i < 100 && device_log().find("FATAL EXCEPTION") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(device_log().find("Process: com.example.crashy, PID: "), std::string::npos);
  expect_run(vorn({"app", "launch", "com.example.game", "--verify", "--verify-window", "0"}), 0, "",
             "\u2713 Launched com.example.game\n"
             "Settling 0 second(s) before crash scan...\n"
             "\u2713 no crash signal for com.example.game in recent logcat\n");
}

// The verdict of --verify is the log's: a log that was not read says no
// verdict, and only the package's own processes' ANRs and native crashes
// count, whatever other app's name begins with the package's.
TEST_P(AppCommand, VerifyReadsTheWholeLogOfThePackagesOwnProcesses) {
  const std::string started = "\u2713 Launched com.example.game\nSettling 0 second(s) before crash scan...\n";
  const std::string clean = started + "\u2713 no crash signal for com.example.game in recent logcat\n";
  auto log_line = [](const std::string& tag, const std::string& message) {
    return "12-13 10:00:04.000  1021  1100 E " + tag + ": " + message;
  };
  const std::string helper_anr = log_line("ActivityManager", "ANR in com.example.game.helper");
  const std::string own_anr =
      log_line("ActivityManager", "ANR in com.example.game:remote (com.example.game/.Sync)");
  const std::string helper_crash =
      log_line("DEBUG", "pid: 4400, tid: 4400, name: main  >>> com.example.game.helper <<<");
  const std::string unread =
      "Error: could not tell whether com.example.game crashed: the headset's log was not read: ";
  struct Case {
    std::string logcat;  // the rule's answer to the log read
    int code;
    std::string err;
  };
  const Case cases[] = {
      {R"("stdout": ")" + helper_anr + "\\n" + helper_crash + R"(\n")", 0, clean},
      {R"("stdout": ")" + own_anr + R"(\n")", 1,
       started + "Error: \u2717 com.example.game crashed shortly after launch: ANR: " + own_anr +
           "\n"},
      {R"("stderr": "logcat: Permission denied\n", "exit": 1)", 1,
       started + unread + "ADB command failed: logcat: Permission denied (exit status 1)\n"},
      {R"("stdout": ")" + helper_anr + R"(\n", "cut": "stream")", 1,
       started + unread + "ADB command failed: the headset's answer was cut off before its end\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logcat);
    auto& headset =
        add_sim(R"({"commands": [{"match": "logcat -d -t 200", )" + c.logcat + "}]}");
    expect_run(vorn({"-d", headset.serial(), "app", "launch", "com.example.game", "--verify",
                     "--verify-window", "0"}),
               c.code, "", c.err);
  }
}

TEST_P(AppCommand, LaunchFailures) {
  ProcessResult r;
  EXPECT_EQ(device_lines({"app", "launch", "com.example.game", "-a", ".Nope"}, r),
            Lines{whole_answer_line("am start -n com.example.game/.Nope 2>&1")});
  // The activity manager's complete answer, its error output included.
  expect_run(r, 1, "",
             "Error: ADB error: Launch failed: com.example.game/.Nope: Starting: Intent { "
             "cmp=com.example.game/.Nope }\nError type 3\nError: Activity class "
             "{com.example.game/com.example.game.Nope} does not exist.\n");

  // An app without a launcher, which the package manager knows.
  EXPECT_EQ(device_lines({"app", "launch", "com.example.companion", "--measure-launch-time"}, r),
            (Lines{whole_answer_line("monkey -p com.example.companion -c android.intent.category.LAUNCHER 1"),
                   whole_answer_line("pm path com.example.companion")}));
  expect_run(r, 1, "",
             "Error: ADB error: Launch failed: No launchable activity found for "
             "com.example.companion\n");
  // monkey says the same of a package the headset does not have.
  EXPECT_EQ(device_lines({"app", "launch", "com.nope.x"}, r),
            (Lines{whole_answer_line("monkey -p com.nope.x -c android.intent.category.LAUNCHER 1"),
                   whole_answer_line("pm path com.nope.x")}));
  expect_run(r, 1, "", "Error: Not found: Package not found: com.nope.x\n");

  // An activity the device shell would read specially reaches it as one word.
  EXPECT_EQ(device_lines({"app", "launch", "com.example.game", "-a", ".Main;reboot"}, r),
            Lines{whole_answer_line("am start -n 'com.example.game/.Main;reboot' 2>&1")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(sim->events("reboot"), Lines{});

  // No time to wait: the first poll decides, and shows what it saw (an app
  // that takes a minute to show, so that a slow run cannot find it in front).
  expect_run(vorn({"app", "install",
                   apk("slow.apk", R"({"package": "com.example.slow", "launch_ms": 60000,
                                       "activities": ["com.example.slow.Main"]})")}),
             0, "Installed slow.apk\n", "Installing slow.apk...\n\u2713 Installation successful\n");
  EXPECT_EQ(
      device_lines({"app", "launch", "com.example.slow", "--cold-start", "--wait-for-idle",
                    "--wait-timeout", "0", "--measure-launch-time"},
                   r),
      (Lines{whole_answer_line("pm path com.example.slow"),
             whole_answer_line("am force-stop com.example.slow"),
             whole_answer_line("monkey -p com.example.slow -c android.intent.category.LAUNCHER 1"),
             kFocusPoll}));
  expect_run(r, 1, "",
             "Force-stopping com.example.slow for cold start...\n"
             "\u2713 Launched com.example.slow\n"
             "Error: com.example.slow did not become the focused activity within 0s \u2014 most "
             "recent ResumedActivity dump:\n" +
                 kHomeDump);
}

// The app in front is the package named whole: an app whose name begins
// with the package's is another app, and the wait goes on.
TEST_P(AppCommand, WaitForIdleWantsThePackageNamedWhole) {
  for (const std::string front : {"com.example.gamer/.Main", "com.example.game.vr/.Main"}) {
    SCOPED_TRACE(front);
    const std::string dump = "  mResumedActivity: ActivityRecord{1 u0 " + front + " t1}";
    auto& other = add_sim(R"({"commands": [{"match": "dumpsys activity activities | grep -E 'mResumedActivity|ResumedActivity'",
                                           "stdout": ")" + dump + R"(\n"}]})");
    expect_run(vorn({"--device", other.serial(), "app", "launch", "com.example.game",
                     "--wait-for-idle", "--wait-timeout", "0"}),
               1, "",
               "\u2713 Launched com.example.game\nError: com.example.game did not become the "
               "focused activity within 0s \u2014 most recent ResumedActivity dump:\n" + dump +
                   "\n");
  }
}

// Only the activity manager's own error lines fail a start: a package or an
// activity whose name holds "Error" starts like any other.
TEST_P(AppCommand, ANameHoldingErrorStarts) {
  auto& named = add_sim(R"({"packages": [{"name": "com.example.Error", "launch_ms": 100,
                                          "activities": ["com.example.Error.ErrorActivity"]}]})");
  ProcessResult r;
  EXPECT_EQ(device_lines({"--device", named.serial(), "app", "launch", "com.example.Error", "-a",
                          ".ErrorActivity"},
                         r, &named),
            Lines{whole_answer_line("am start -n com.example.Error/.ErrorActivity 2>&1")});
  expect_run(r, 0, "", "\u2713 Launched com.example.Error/.ErrorActivity\n");
}

TEST_P(AppCommand, InfoPathAndForeground) {
  ProcessResult r;
  EXPECT_EQ(device_lines({"app", "info", "com.example.game"}, r),
            Lines{whole_answer_line("dumpsys package com.example.game")});
  expect_run(r, 0,
             "Package: com.example.game\nVersion: 2.1.0\nVersion Code: 210\n"
             "Install Path: /data/app/com.example.game-1\nData Dir: /data/user/0/com.example.game\n"
             "First Install: 2023-11-14 22:13:20\nLast Update: 2023-11-14 22:13:20\nType: user\n");
  expect_run(vorn({"app", "info", "--json", "android"}), 0,
             "{\n  \"package\": \"android\",\n  \"version_name\": \"12\",\n"
             "  \"version_code\": \"32\",\n  \"install_path\": \"/system/framework\",\n"
             "  \"is_system\": true,\n  \"first_install_time\": \"2023-11-14 22:13:20\",\n"
             "  \"last_update_time\": \"2023-11-14 22:13:20\",\n"
             "  \"data_dir\": \"/data/user/0/android\",\n  \"uid\": \"10100\"\n}\n");
  expect_run(vorn({"app", "info", "com.nope"}), 1, "",
             "Error: Not found: Package not found: com.nope\n");

  EXPECT_EQ(device_lines({"app", "path", "com.example.game", "--json"}, r),
            Lines{whole_answer_line("pm path com.example.game")});
  expect_run(r, 0,
             "/data/app/com.example.game-1/base.apk\n"
             "/data/app/com.example.game-1/split_config.arm64_v8a.apk\n");
  expect_run(vorn({"app", "path", "com.nope"}), 1, "", "Error: Package not found: com.nope\n");

  EXPECT_EQ(device_lines({"app", "foreground"}, r), Lines{kResumedQuery});
  expect_run(r, 0, "com.brevak.vrshell/com.brevak.vrshell.HomeActivity\n");
  vorn({"app", "launch", "com.example.vrgame"});
  expect_run(vorn({"app", "foreground", "--json"}), 0,
             "{\n  \"package\": \"com.example.vrgame\",\n"
             "  \"activity\": \"com.unity3d.player.UnityPlayerActivity\",\n"
             "  \"message\": \"Foreground: "
             "com.example.vrgame/com.unity3d.player.UnityPlayerActivity\"\n}\n");
}

// An answer the headset's side cuts short before the command's exit status
// is an error through either backend, never a shorter list or a bare record:
// adb 29 ends such an exchange as if the command had succeeded.
TEST_P(AppCommand, AnAnswerCutShortIsAnError) {
  auto& cut = add_sim(R"({"commands": [
    {"match": "pm list packages -3", "stdout": "package:com.example.game\n", "cut": "stream"},
    {"match": "dumpsys package com.example.game", "stdout": "Packages:\n", "cut": "stream"},
    {"match": "pm path com.example.vrgame", "stdout": "package:/data/app/base.apk\n",
     "cut": "stream"},
    {"match": "am force-stop com.example.game", "cut": "stream"},
    {"match": "am start -n com.example.game/.Main",
     "stdout": "Starting: Intent { cmp=com.example.game/.Main }\n", "cut": "stream"},
    {"match": "logcat -d -t 200", "stdout": "01-01 00:00:00.000 I ActivityManager: Start\n",
     "cut": "stream"}]})");
  const std::string cut_short = "the headset's answer was cut off before its end";
  const std::pair<Lines, std::string> cases[] = {
      {{"app", "list"}, "Error: ADB error: " + cut_short + "\n"},
      {{"app", "info", "com.example.game"}, "Error: ADB error: " + cut_short + "\n"},
      // The cause is told once.
      {{"app", "path", "com.example.vrgame"}, "Error: ADB command failed: " + cut_short + "\n"},
      // An action is done only when its answer ended whole.
      {{"app", "stop", "com.example.game"}, "Error: ADB error: " + cut_short + "\n"},
      {{"app", "launch", "com.example.game", "-a", ".Main"},
       "Error: ADB error: " + cut_short + "\n"},
      // A crash scan of a log cut short saw nothing, which is no "no crash".
      {{"app", "launch", "com.example.vrgame", "--verify", "--verify-window", "0"},
       "\u2713 Launched com.example.vrgame\nSettling 0 second(s) before crash scan...\n"
       "Error: could not tell whether com.example.vrgame crashed: the headset's log was not read: "
       "ADB command failed: " +
           cut_short + "\n"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(args[1]);
    Lines with_device = {"--device", cut.serial()};
    with_device.insert(with_device.end(), args.begin(), args.end());
    expect_run(vorn(with_device), 1, "", error);
  }
}

// The app in front, and the launch's wait for it, are read only from a dump
// that ended whole: a cut one could end in the middle of a name, or hold the
// package in a line the headset never finished. A poll that could not read
// its dump asks again until its deadline, which then says why it saw none.
TEST_P(AppCommand, TheAppInFrontIsReadOnlyFromAWholeDump) {
  const std::string cut_short = "the headset's answer was cut off before its end";
  const std::string forged = R"(\n0123456789abcdef0123456789abcdef:0\n)";
  const std::string resumed =
      "  mResumedActivity: ActivityRecord{1 u0 com.example.game/.Main t1}\\n";
  struct Case {
    std::string rules;
    Lines args;
    std::string err;
  };
  const Case cases[] = {
      {R"({"match": "dumpsys activity activities | grep -E 'mResumedActivity|ResumedActivity:'",
           "stdout": "  mResumedActivity: ActivityRecord{1 u0 com.example.game/.Ma",
           "cut": "stream"})",
       {"app", "foreground"},
       "Error: ADB command failed: " + cut_short + "\n"},
      {R"({"match": "dumpsys activity activities", "stdout": ""},
          {"match": "dumpsys window | grep mCurrentFocus",
           "stdout": "  mCurrentFocus=Window{1 u0 com.example.game/com.example.game.Main}\n)" +
           forged + R"(", "cut": "stream"})",
       {"app", "foreground"},
       "Error: ADB command failed: " + cut_short + "\n"},
      {R"({"match": "dumpsys activity activities | grep -E 'mResumedActivity|ResumedActivity'",
           "stdout": ")" + resumed + R"(", "cut": "stream"})",
       {"app", "launch", "com.example.game", "--wait-for-idle", "--wait-timeout", "0"},
       "\u2713 Launched com.example.game\nError: com.example.game did not become the "
       "focused activity within 0s \u2014 the last ResumedActivity dump was not read: ADB command "
       "failed: " + cut_short + "\n"},
      {R"({"match": "dumpsys activity activities | grep -E 'mResumedActivity|ResumedActivity'",
           "stdout": ")" + resumed + forged + R"(", "cut": "stream"})",
       {"app", "launch", "com.example.game", "--wait-for-idle", "--wait-timeout", "0"},
       "\u2713 Launched com.example.game\nError: com.example.game did not become the "
       "focused activity within 0s \u2014 the last ResumedActivity dump was not read: ADB command "
       "failed: " + cut_short + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    auto& cut = add_sim(R"({"commands": [)" + c.rules + "]}");
    Lines with_device = {"--device", cut.serial()};
    with_device.insert(with_device.end(), c.args.begin(), c.args.end());
    expect_run(vorn(with_device), 1, "", c.err);
  }
}

// The package and activity managers' texts are the headset's: what they hold
// that a terminal would obey (a window title, a cleared screen, C1's CSI) is
// shown escaped in every terminal form, and JSON keeps the bytes.
TEST_P(AppCommand, TheHeadsetsTextsAreShownNotObeyed) {
  auto& pwn = add_sim(R"({"commands": [
    {"match": "pm list packages -3", "stdout": "package:com.example.game\npackage:com.ex\u001b[2Jample\n"},
    {"match": "dumpsys package com.example.pwn", "stdout":
      "  Package [com.example.pwn] (1):\n    versionCode=3 minSdk=29\n    versionName=1.0\u001b]0;PWN\u0007\n    codePath=/data/app/p\u009b2J\n"},
    {"match": "pm path com.example.pwn", "stdout": "package:/data/app/p\u001b]0;PWN\u0007/base.apk\n"},
    {"match": "dumpsys activity activities | grep -E 'mResumedActivity|ResumedActivity:'",
     "stdout": "  ResumedActivity: ActivityRecord{1 u0 com.ex\u001b[2Jample/.Main t7}\n"}]})");
  auto run = [&](Lines args) {
    args.insert(args.end(), {"-d", pwn.serial()});
    return vorn(args);
  };
  const std::string odd = "com.ex\\u{1b}[2Jample";
  expect_run(run({"app", "list"}), 0, table({{odd, "user"}, {"com.example.game", "user"}}));
  expect_run(run({"app", "list", "--format", "plain"}), 0, odd + "\ncom.example.game\n");
  expect_run(run({"app", "info", "com.example.pwn"}), 0,
             "Package: com.example.pwn\nVersion: 1.0\\u{1b}]0;PWN\\u{7}\nVersion Code: 3\n"
             "Install Path: /data/app/p\\u{9b}2J\nType: user\n");
  expect_run(run({"app", "path", "com.example.pwn"}), 0,
             "/data/app/p\\u{1b}]0;PWN\\u{7}/base.apk\n");
  expect_run(run({"app", "foreground"}), 0, odd + "/" + odd + ".Main\n");
  expect_run(run({"app", "info", "--json", "com.example.pwn"}), 0,
             "{\n  \"package\": \"com.example.pwn\",\n"
             "  \"version_name\": \"1.0\\u001b]0;PWN\\u0007\",\n  \"version_code\": \"3\",\n"
             "  \"install_path\": \"/data/app/p\\u009b2J\",\n  \"is_system\": false\n}\n");
}

// A version name is the app's own text, which the package manager writes as
// it is: its line breaks start lines that read as the package's fields. None
// of them is taken for one, in any form or through the assistant's tool.
TEST_P(AppCommand, AVersionNameWritesNoOtherField) {
  auto& forged = add_sim(R"({"packages": [{"name": "com.example.forge", "version_code": 3,
    "uid": 10130, "version_name":
    "1.0\n    versionCode=999\n    codePath=/data/app/FORGED\n    versionName=6.6.6\n    pkgFlags=[ SYSTEM ]"}]})");
  auto run = [&](Lines args) {
    args.insert(args.end(), {"-d", forged.serial(), "com.example.forge"});
    return vorn(args);
  };
  const std::string text =
      "Package: com.example.forge\nData Dir: /data/user/0/com.example.forge\n"
      "First Install: 2023-11-14 22:13:20\nLast Update: 2023-11-14 22:13:20\nType: user\n";
  expect_run(run({"app", "info"}), 0, text);
  expect_run(run({"app", "info", "--format", "plain"}), 0, text);
  const std::string json =
      "{\n  \"package\": \"com.example.forge\",\n  \"is_system\": false,\n"
      "  \"first_install_time\": \"2023-11-14 22:13:20\",\n"
      "  \"last_update_time\": \"2023-11-14 22:13:20\",\n"
      "  \"data_dir\": \"/data/user/0/com.example.forge\",\n  \"uid\": \"10130\"\n}\n";
  expect_run(run({"app", "info", "--json"}), 0, json);

  const auto served = h->run_vorn(
      {"mcp", "server", "--log-output", "none"}, GetParam(), {},
      vorn::test::kInit +
          vorn::test::call_line(1, "vorn_app",
                                R"({"action":"info","package":"com.example.forge","target":")" +
                                    forged.serial() + R"("})"));
  ASSERT_EQ(served.exit_code, 0) << served.err;
  const auto answer = nlohmann::json::parse(served.out.substr(served.out.find('\n') + 1));
  EXPECT_EQ(answer["result"]["content"][0]["text"], json);
}

TEST_P(AppCommand, ForegroundFallsBackToTheWindowManager) {
  // A headset whose activity manager answers nothing useful.
  auto& quiet =
      add_sim(R"({"commands": [{"match": "dumpsys activity activities", "stdout": ""}]})");
  ProcessResult r;
  EXPECT_EQ(device_lines({"app", "foreground", "-d", quiet.serial()}, r, &quiet),
            (Lines{kResumedQuery, kFocusedQuery, kWindowQuery}));
  // The window's activity is reported as it stands.
  expect_run(r, 0, "com.brevak.vrshell/com.brevak.vrshell.HomeActivity\n");

  auto& silent = add_sim(R"({"commands": [{"match": "dumpsys activity activities", "stdout": ""},
                                           {"match": "dumpsys window", "exit": 1}]})");
  expect_run(vorn({"app", "foreground", "-d", silent.serial()}), 0,
             "Could not determine foreground app\n");
  expect_run(vorn({"app", "foreground", "-d", silent.serial(), "--format", "json"}), 0,
             "{\n  \"package\": null,\n  \"activity\": null,\n"
             "  \"message\": \"Could not determine foreground app\"\n}\n");
}

TEST_P(AppCommand, StopClearAndUninstall) {
  ProcessResult r;
  EXPECT_EQ(device_lines({"app", "stop", "com.example.game", "--json"}, r),
            (Lines{whole_answer_line("pm path com.example.game"),
                   whole_answer_line("am force-stop com.example.game")}));
  expect_run(r, 0, "", "\u2713 Stopped com.example.game\n");
  // The activity manager stops a package it does not know without a word:
  // the package manager is asked first.
  EXPECT_EQ(device_lines({"app", "stop", "com.nope"}, r),
            (Lines{whole_answer_line("pm path com.nope")}));
  expect_run(r, 1, "", "Error: Not found: Package not found: com.nope\n");

  EXPECT_EQ(device_lines({"app", "clear", "com.example.game"}, r),
            Lines{whole_answer_line("pm clear com.example.game")});
  expect_run(r, 0, "", "\u2713 Cleared data for com.example.game\n");
  expect_run(vorn({"app", "clear", "com.nope"}), 1, "",
             "Error: ADB error: Clear data failed: Failed (exit status 1)\n");

  vorn({"app", "install", apk("beta.apk", R"({"package": "com.example.beta"})")});
  EXPECT_EQ(device_lines({"app", "uninstall", "com.example.beta"}, r),
            Lines{whole_answer_line("pm uninstall com.example.beta")});
  expect_run(r, 0, "Uninstalled com.example.beta\n",
             "Uninstalling com.example.beta...\n\u2713 Uninstall successful\n");
  EXPECT_EQ(device_lines({"app", "uninstall", "com.nope"}, r),
            Lines{whole_answer_line("pm uninstall com.nope")});
  expect_run(r, 1, "",
             "Uninstalling com.nope...\n"
             "Error: Uninstall failed: Failure [DELETE_FAILED_INTERNAL_ERROR] (exit status 1)\n");

  // adb itself refuses "uninstall -k" without asking the device: the package
  // manager is asked directly, whichever backend runs it.
  EXPECT_EQ(device_lines({"app", "uninstall", "--keep-data", "com.example.game", "--json"}, r),
            Lines{whole_answer_line("pm uninstall -k com.example.game")});
  expect_run(r, 0,
             "{\n  \"success\": true,\n  \"action\": \"uninstall\",\n  \"package\": "
             "\"com.example.game\",\n  \"keep_data\": true,\n  \"message\": \"Uninstalled "
             "com.example.game, keeping its data and cache\"\n}\n",
             "Uninstalling com.example.game...\n\u2713 Uninstall successful\n");
  EXPECT_EQ(device_lines({"app", "uninstall", "-k", "com.nope"}, r),
            Lines{whole_answer_line("pm uninstall -k com.nope")});
  expect_run(r, 1, "",
             "Uninstalling com.nope...\n"
             "Error: Uninstall failed: Failure [DELETE_FAILED_INTERNAL_ERROR] (exit status 1)\n");
}

// The package manager's success is a line that is "Success" alone, as adb
// reads it: a refusal that names the word is no success, whichever command
// asks and through either backend; a success after other lines is one.
TEST_P(AppCommand, ThePackageManagersSuccessIsAWholeLine) {
  const std::string flag = "Failure [INSTALL_FAILED_INTERNAL_ERROR: Success flag missing]";
  auto& headset = add_sim(R"({"commands": [
    {"pattern": "pm install **", "stdout": ")" + flag + R"(\n"},
    {"match": "pm uninstall com.example.game", "stdout": "Failure [DELETE_FAILED: Success flag missing]\n"},
    {"match": "pm uninstall com.example.companion", "stdout": "\tpkg: com.example.companion\r\nSuccess\r\n"},
    {"match": "pm clear com.example.game", "stdout": "Failed: Success flag missing\n"}]})");
  const std::string d = headset.serial();
  apk("app.apk", R"({"package": "com.example.flag"})");
  struct Case {
    Lines args;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"-d", d, "app", "install", "app.apk"}, 1, "",
       "Installing app.apk...\nError: Installation failed: " +
           (cli() ? flag : "ADB command failed: " + flag) + "\n"},
      {{"-d", d, "adb", "install", "app.apk"}, 1, "",
       "Error: Installation failed: " + (cli() ? flag : "ADB command failed: " + flag) + "\n"},
      {{"-d", d, "app", "uninstall", "com.example.game"}, 1, "",
       "Uninstalling com.example.game...\n"
       "Error: Uninstall failed: Failure [DELETE_FAILED: Success flag missing]\n"},
      {{"-d", d, "adb", "uninstall", "com.example.game"}, 1, "",
       "Error: ADB command failed: Failure [DELETE_FAILED: Success flag missing]\n"},
      {{"-d", d, "app", "clear", "com.example.game"}, 1, "",
       "Error: ADB error: Clear data failed: Failed: Success flag missing\n"},
      {{"-d", d, "app", "uninstall", "com.example.companion"}, 0,
       "Uninstalled com.example.companion\n",
       "Uninstalling com.example.companion...\n\u2713 Uninstall successful\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2] + " " + c.args[3]);
    expect_run(vorn(c.args), c.code, c.out, c.err);
  }
}

// A name that no Android package can have is refused before any device work,
// in the same words through either backend: sent, a line too long for adb
// came back as if the headset had answered it.
TEST_P(AppCommand, NamesNoPackageCanHaveAreRefused) {
  const std::string huge(70000, 'a');
  const std::string too_long =
      "Package name too long (70000 bytes): an Android package name has at most 255 characters";
  const std::string odd =
      "Invalid package name 'com.x;reboot': an Android package name holds only letters, "
      "digits, '_' and '.'";
  struct Case {
    Lines args;
    std::string err;
  };
  const Case cases[] = {
      {{"app", "info", huge}, "Error: Invalid argument: " + too_long + "\n"},
      {{"app", "launch", huge}, "Error: Invalid argument: " + too_long + "\n"},
      {{"app", "path", huge}, "Error: " + too_long + "\n"},
      {{"app", "uninstall", huge},
       "Uninstalling " + huge + "...\nError: Invalid argument: " + too_long + "\n"},
      {{"app", "uninstall", "-k", huge},
       "Uninstalling " + huge + "...\nError: Invalid argument: " + too_long + "\n"},
      {{"app", "stop", "com.x;reboot"}, "Error: Invalid argument: " + odd + "\n"},
      {{"app", "clear", "com.x;reboot"}, "Error: Invalid argument: " + odd + "\n"},
      {{"app", "launch", "com.x;reboot", "-a", ".Main"}, "Error: Invalid argument: " + odd + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2].substr(0, 20));
    ProcessResult r;
    EXPECT_EQ(device_lines(c.args, r), Lines{});
    expect_run(r, 1, "", c.err);
  }
  EXPECT_EQ(sim->events("reboot"), Lines{});

  // The longest name is still asked about.
  const std::string longest(255, 'a');
  ProcessResult r;
  EXPECT_EQ(device_lines({"app", "info", longest}, r),
            Lines{whole_answer_line("dumpsys package " + longest)});
  expect_run(r, 1, "", "Error: Not found: Package not found: " + longest + "\n");
}

// A device line too long to send fails before anything is sent, in the same
// words through either backend, and is never read as the headset's answer:
// without a terminal type, the shell service's name ("shell,v2,raw:") and the
// answer's end leave 65441 bytes of a request for the command.
TEST_P(AppCommand, ALineTooLongToSendIsAnError) {
  const std::string activity = "." + std::string(70000, 'a');
  const auto mark = sim->mark();
  const ProcessResult r = h->run_vorn({"app", "launch", "com.example.game", "-a", activity},
                                      GetParam(), {{"TERM", std::nullopt}});
  EXPECT_EQ(sim->shell_commands(mark), Lines{});
  expect_run(r, 1, "",
             "Error: ADB error: the command is 70037 bytes once quoted for the headset's shell; "
             "at most 65441 fit: pass a script file instead\n");
}

// A default device that is not attached stops every app command, `path` and
// `foreground` too, before anything reaches the headset that is; so does a
// --device one.
TEST_P(AppCommand, AWrongDefaultDeviceStopsEveryCommand) {
  vorn::test::write_file(h->workdir() / "config" / "config.json",
                         R"({"default_device": "127.0.0.1:1"})");
  auto mark = sim->mark();
  const Lines commands[] = {{"app", "path", "com.example.vrgame"},
                            {"app", "foreground"},
                            {"app", "info", "com.example.vrgame"}};
  for (const auto& args : commands) {
    expect_run(vorn(args), 1, "",
               "Error: " +
                   vorn::test::not_attached_text(*h, "127.0.0.1:1", "the default-device setting") +
                   "\n");
    Lines chosen = {"-d", "127.0.0.1:1"};
    chosen.insert(chosen.end(), args.begin(), args.end());
    expect_run(vorn(chosen), 1, "",
               "Error: " + vorn::test::not_attached_text(*h, "127.0.0.1:1", "-d/--device") + "\n");
  }
  EXPECT_EQ(sim->shell_commands(mark), Lines{});
}

// A headset that is not attached while another one is: the commands that
// adb would spend waiting for it fail at once, in the same words through
// both backends.
TEST(AppCommandWithoutTheHeadset, FailsAtOnceInTheSameWords) {
  DeviceHarness h;
  h.add_simulator();
  const std::string not_attached =
      "Error: " + vorn::test::not_attached_text(h, "127.0.0.1:1", "-d/--device") + "\n";
  struct Case {
    Lines args;
    std::string err;
  };
  const Case cases[] = {
      {{"-d", "127.0.0.1:1", "app", "uninstall", "com.x"}, not_attached},
      {{"-d", "127.0.0.1:1", "app", "uninstall", "-k", "com.x"}, not_attached},
      {{"-d", "127.0.0.1:1", "app", "foreground"}, not_attached},
  };
  for (const auto& c : cases) {
    for (Backend backend : {Backend::Cli, Backend::Builtin}) {
      SCOPED_TRACE(c.args.back() + (backend == Backend::Cli ? " through adb" : " built in"));
      auto r = h.run_vorn(c.args, backend);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
}

}  // namespace
