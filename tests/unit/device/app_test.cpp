#include "device/app.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adb/cli_backend.hpp"
#include "adb/library_backend.hpp"
#include "support/device_harness.hpp"
#include "support/temp_dir.hpp"
#include "util/output.hpp"

using namespace vorn;
using device::AppInfo;
using device::LaunchResult;

namespace {

TEST(InstallFailure, TheInstallerLineOrTheWholeText) {
  const std::pair<const char*, const char*> cases[] = {
      {"ADB command failed: install failed: Performing Push Install\r\n"
       "app.apk: 1 file pushed.\r\nFailure [INSTALL_FAILED_VERSION_DOWNGRADE]\r\nmore "
       "INSTALL_FAILED\n",
       "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]"},
      {"  ADB command failed: install failed: no space\n\n",
       "ADB command failed: install failed: no space"},
      {"", ""},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(device::install_failure_message(text), message) << text;
  }
}

TEST(InstallApk, AMissingFileFailsBeforeTheDevice) {
  vorn::test::TempDir dir;
  auto missing = (dir.path() / "nope.apk").string();
  // An adb that does not exist: reaching the device would fail differently.
  adb::ClientAndDefault client{
      adb::AdbClient("adb", std::make_shared<adb::CliBackend>(dir.path() / "no-adb")),
      std::nullopt};
  try {
    device::install_apk(client, missing, std::nullopt, {});
    FAIL();
  } catch (const device::AppError& e) {
    EXPECT_EQ(e.kind(), device::AppError::Kind::ApkNotFound);
    EXPECT_EQ(std::string(e.what()), "APK file not found: " + missing);
    EXPECT_EQ(e.debug_text(), "ApkNotFound(\"" + missing + "\")");
  }
}

std::vector<std::string> names(const std::vector<AppInfo>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.package.raw());
  return out;
}

TEST(PackageList, EntriesFilteredAndInByteOrder) {
  struct Case {
    const char* output;
    std::optional<std::string> filter;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"package:b\npackage:a\npackage:ab\n", std::nullopt, {"a", "ab", "b"}},
      // Upper case sorts before lower case, and bytes above ASCII after both.
      {"package:b\npackage:\xc3\xa9t\xc3\xa9\npackage:B\npackage:a\n",
       std::nullopt,
       {"B", "a", "b", "\xc3\xa9t\xc3\xa9"}},
      // "package:" alone is an empty name; a blank before the prefix, another
      // prefix or a short line is no entry; a CR before the line end goes.
      {"package:\n package:x\nPackage:y\npackage\nWARNING: linker\r\npackage:z\r\n",
       std::nullopt,
       {"", "z"}},
      {"package:com.foo.app\npackage:com.Foo.app\n", "Foo", {"com.Foo.app"}},
      {"package:com.foo.app\n", "", {"com.foo.app"}},
      // The name is kept as it stands, blanks included.
      {"package:com.x \n", std::nullopt, {"com.x "}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto apps = device::parse_package_list(c.output, false, c.filter);
    EXPECT_EQ(names(apps), c.expected) << c.output;
  }
  auto system = device::parse_package_list("package:b\npackage:a\n", true, std::nullopt);
  EXPECT_EQ(system, (std::vector<AppInfo>{{"a", {}, {}, {}, true}, {"b", {}, {}, {}, true}}));
  EXPECT_EQ(device::app_list_message(0), "No apps found matching the criteria.");
  EXPECT_EQ(device::app_list_message(1), "Found 1 app(s)");
  EXPECT_EQ(device::package_list_command(device::AppListKind::ThirdParty), "pm list packages -3");
  EXPECT_EQ(device::package_list_command(device::AppListKind::System), "pm list packages -s");
  EXPECT_EQ(device::package_list_command(device::AppListKind::All), "pm list packages");
}

TEST(PackageDump, TheFieldsOfThePackagesOwnBlock) {
  using Info = device::AppPackageInfo;
  // Fields in the order of Info after the package: version name, version
  // code, install path, system, first install, last update, data folder, uid.
  struct Case {
    const char* dump;
    Info expected;
  };
  const Case cases[] = {
      // An updated system package: the installed one is described first, its
      // hidden system copy after it.
      {"Activity Resolver Table:\n"
       "      versionCode=1\n"
       "Packages:\n"
       "  Package [p] (4f6a2c1):\n"
       "    userId=1000\n"
       "    codePath=/data/app/~~x==/p-1\r\n"
       "    versionCode=571000171\u00a0minSdk=29 targetSdk=32\n"
       "    versionName=57.0.0.171\n"
       "    dataDir=/data/user/0/p\n"
       "    pkgFlags=[ SYSTEM HAS_CODE ALLOW_CLEAR_USER_DATA ]\n"
       "    firstInstallTime=2023-11-14 22:13:20\n"
       "    lastUpdateTime=2024-07-05 10:00:00\n"
       "\n"
       "Hidden system packages:\n"
       "  Package [p] (1b2c3d4):\n"
       "    codePath=/system/priv-app/VrShell\n"
       "    versionCode=570000000 minSdk=29\n"
       "    versionName=57.0.0.0\n"
       "    pkgFlags=[ HAS_CODE ]\n",
       {"p", "57.0.0.171", "571000171", "/data/app/~~x==/p-1", true, "2023-11-14 22:13:20",
        "2024-07-05 10:00:00", "/data/user/0/p", "1000"}},
      // A version name with line breaks writes lines that read as fields:
      // a field given twice with two values is not known, whichever is first.
      {"  Package [p] (1):\n"
       "    userId=10100\n"
       "    codePath=/data/app/p-1\n"
       "    versionCode=3 minSdk=29\n"
       "    versionName=1.0\n"
       "    versionCode=999\n"
       "    codePath=/data/app/FORGED\n"
       "    versionName=6.6.6\n"
       "    pkgFlags=[ SYSTEM ]\n"
       "    dataDir=/data/user/0/p\n"
       "    pkgFlags=[ HAS_CODE ]\n"
       "    lastUpdateTime=2024-07-05 10:00:00\n"
       "    lastUpdateTime=2024-07-05 10:00:00\n",
       {"p", {}, {}, {}, false, {}, "2024-07-05 10:00:00", "/data/user/0/p", "10100"}},
      // One that writes the next package's head ends the block there: what
      // follows is not the package's.
      {"  Package [p] (1):\n"
       "    codePath=/data/app/p-1\n"
       "    versionCode=3 minSdk=29\n"
       "    versionName=1.0\n"
       "  Package [p] (2):\n"
       "    versionCode=999\n"
       "    dataDir=/data/user/0/p\n",
       {"p", "1.0", "3", "/data/app/p-1", false, {}, {}, {}, {}}},
      // Only the block of the package asked for; none without it.
      {"  Package [pp] (1):\n    versionName=9\n  Package [p] (2):\n    versionName=1\n",
       {"p", "1", {}, {}, false, {}, {}, {}, {}}},
      {"versionName=1\nuserId=7\npkgFlags=[ SYSTEM ]\n", {"p", {}, {}, {}, false, {}, {}, {}, {}}},
      {"", {"p", {}, {}, {}, false, {}, {}, {}, {}}},
      // "SYSTEM" without "pkgFlags" is no flag; empty values stay empty texts.
      {"  Package [p] (1):\n  flags=[ SYSTEM ]\n  versionName=\n  versionCode=\n",
       {"p", "", "", {}, false, {}, {}, {}, {}}},
      // The first rule that matches takes the line: a versionName line that
      // mentions pkgFlags and SYSTEM sets only the name.
      {"Package [p]\nversionName=SYSTEM pkgFlags\n",
       {"p", "SYSTEM pkgFlags", {}, {}, false, {}, {}, {}, {}}},
      // Keys must start the trimmed line.
      {"Package [p]\n  x versionName=1\n", {"p", {}, {}, {}, false, {}, {}, {}, {}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(device::parse_package_info("p", c.dump), c.expected) << c.dump;
}

TEST(ApkPaths, LinesThatBeginWithThePrefix) {
  EXPECT_EQ(device::parse_apk_paths("package:/data/app/a/base.apk\r\n  package:/skipped\n"
                                    "package:/data/app/a/split_config.arm64_v8a.apk\nother\n"),
            (std::vector<vorn::util::OutsideText>{"/data/app/a/base.apk",
                                                  "/data/app/a/split_config.arm64_v8a.apk"}));
  EXPECT_EQ(device::parse_apk_paths("package:\n"), std::vector<vorn::util::OutsideText>{""});
}

LaunchResult found(const std::string& package, const std::string& activity) {
  return {package, activity, "Foreground: " + package + "/" + activity};
}

TEST(ForegroundParsers, ActivityComponent) {
  struct Case {
    const char* output;
    std::optional<LaunchResult> expected;
  };
  const Case cases[] = {
      {"    mResumedActivity: ActivityRecord{8e1f4a2 u0 com.brevak.vrshell/.HomeActivity t3}\n",
       found("com.brevak.vrshell", "com.brevak.vrshell.HomeActivity")},
      {"  ResumedActivity: ActivityRecord{5a u0 com.example.game/com.other.Main t9}",
       found("com.example.game", "com.other.Main")},
      // A token that starts with "{" is skipped even with "/" and "."; so is
      // one with two "/"; the next candidate on a later line counts.
      {"{com.a/.B} x/y/z.w\n\n  mFocusedApp=ActivityRecord{1 u0 com.c/.D t1}",
       found("com.c", "com.c.D")},
      // "/" and "." in either order.
      {"rec u0 a.b/c", found("a.b", "c")},
      {"rec u0 ab/c.d", found("ab", "c.d")},
      // Tokens split at Unicode white space too.
      {"rec\u00a0com.e/.F", found("com.e", "com.e.F")},
      {"rec u0 com.noslash t3", std::nullopt},
      {"  \n\t", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device::parse_activity_component(c.output), c.expected) << c.output;
  }
}

TEST(ForegroundParsers, CurrentFocus) {
  struct Case {
    const char* output;
    std::optional<LaunchResult> expected;
  };
  const Case cases[] = {
      {"  mCurrentFocus=Window{5c2d1e0 u0 com.brevak.vrshell/com.brevak.vrshell.HomeActivity}\n",
       found("com.brevak.vrshell", "com.brevak.vrshell.HomeActivity")},
      // Not expanded; every trailing brace goes.
      {"  mCurrentFocus=Window{1 u0 com.a/.Main}}}", found("com.a", ".Main")},
      // A line without a space is skipped, so is one without exactly one "/".
      {"mCurrentFocus=Window{com.a/.Main}\nx y/z/w\nmCurrentFocus=Window{2 u0 com.b/.C}",
       found("com.b", ".C")},
      {"  mCurrentFocus=null\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device::parse_current_focus(c.output), c.expected) << c.output;
  }
}

TEST(CrashScan, RulesInLineOrder) {
  const std::string pkg = "com.example.game";
  struct Case {
    std::string log;
    std::optional<std::string> expected;
  };
  const std::string fatal =
      "12-13 10:00:05.000  4400  4400 E AndroidRuntime: FATAL EXCEPTION: main";
  const std::string other_fatal =
      "12-13 10:00:05.000  5500  5500 E AndroidRuntime: FATAL EXCEPTION: main";
  auto process = [](const std::string& name, int pid) {
    return fmt::format("12-13 10:00:05.001  {0}  {0} E AndroidRuntime: Process: {1}, PID: {0}\n",
                       pid, name);
  };
  const std::string own = fatal + "\n" + process("com.example.game", 4400);
  const std::string other = other_fatal + "\n" + process("com.other.app", 5500);
  const std::string anr =
      "12-13 10:00:04.000  1021  1100 E ActivityManager: ANR in com.example.game";
  const Case cases[] = {
      // The package's own fatal exception, and one of its named processes'.
      {"  " + fatal + "  \r\n" + process("com.example.game", 4400), "FATAL EXCEPTION: " + fatal},
      {fatal + "\n" + process("com.example.game:remote", 4400), "FATAL EXCEPTION: " + fatal},
      // Another process's fatal exception is no signal, whatever its name
      // holds; nor is one whose process is not named.
      {other, std::nullopt},
      {fatal + "\n" + process("com.example.game.helper", 4400), std::nullopt},
      {fatal + "\n" + process("com.example", 4400), std::nullopt},
      {fatal + "\n", std::nullopt},
      {fatal + "\n12-13 E AndroidRuntime: Process: com.example.game, PID: x\n", std::nullopt},
      {fatal + "\n12-13 E AndroidRuntime: Process: , PID: 4400\n", std::nullopt},
      // Another app's crash before the package's own.
      {other + own, "FATAL EXCEPTION: " + fatal},
      // Two reports at once, interleaved: each "Process:" line answers the
      // oldest open report.
      {other_fatal + "\n" + fatal + "\n" + process("com.other.app", 5500) +
           process("com.example.game", 4400),
       "FATAL EXCEPTION: " + fatal},
      {fatal + "\n" + other_fatal + "\n" + process("com.example.game", 4400) +
           process("com.other.app", 5500),
       "FATAL EXCEPTION: " + fatal},
      {fatal + "\n" + other_fatal + "\n" + process("com.other.app", 4400) +
           process("com.example.game", 5500),
       "FATAL EXCEPTION: " + other_fatal},
      // The first signal decides, whichever rule it matches.
      {anr + "\n" + own, "ANR: " + anr},
      // An ANR of another package is no signal; the later crash is.
      {"E ActivityManager: ANR in com.other.app\n" + own, "FATAL EXCEPTION: " + fatal},
      // A fatal exception line is still tested by the other rules.
      {"FATAL EXCEPTION after ANR in com.example.game",
       "ANR: FATAL EXCEPTION after ANR in com.example.game"},
      {"F DEBUG   : >>> com.example.game <<<",
       "native crash: F DEBUG   : >>> com.example.game <<<"},
      {"F libc    : Fatal signal 11 (SIGSEGV) pid 4400 (com.example.game)",
       "native crash: F libc    : Fatal signal 11 (SIGSEGV) pid 4400 (com.example.game)"},
      {"F libc    : Fatal signal 11 (SIGSEGV) pid 4400 (com.other)", std::nullopt},
      // Case matters.
      {"fatal exception in com.example.game\nanr in com.example.game", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(device::scan_logcat_for_crash(c.log, pkg), c.expected) << c.log;
}

// An ANR or a native crash counts only when it names one of the package's
// own processes (PKG, or PKG:NAME), as the system and the crash dumper write
// their lines: another app whose name begins with the package's is another
// app.
TEST(CrashScan, AnrsAndNativeCrashesOfThePackagesOwnProcesses) {
  const std::string pkg = "com.example.game";
  const std::string am = "12-13 10:00:04.000  1021  1100 E ActivityManager: ";
  const std::string libc = "12-13 10:00:04.000  4400  4400 F libc    : ";
  const std::string debug = "12-13 10:00:04.100  6100  6100 F DEBUG   : ";
  const std::string fatal_signal =
      "Fatal signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0 in tid 4410 "
      "(UnityMain), pid 4400 ";
  const std::pair<std::string, bool> cases[] = {
      {am + "ANR in com.example.game", true},
      {am + "ANR in com.example.game (com.example.game/.MainActivity)", true},
      {am + "ANR in com.example.game:remote", true},
      {am + "ANR in com.example.game:remote (com.example.game/.Sync)", true},
      {am + "ANR in com.example.game.helper", false},
      {am + "ANR in com.example.game.helper (com.example.game.helper/.Main)", false},
      {am + "ANR in com.example.gamer", false},
      {am + "ANR in com.example", false},
      {am + "ANR in com.other.app (com.example.game/.MainActivity)", false},
      {debug + "pid: 4400, tid: 4410, name: UnityMain  >>> com.example.game <<<", true},
      {debug + "pid: 4400, tid: 4410, name: UnityMain  >>> com.example.game:unity <<<", true},
      {debug + "pid: 4400, tid: 4410, name: UnityMain  >>> com.example.game.helper <<<", false},
      {debug + "pid: 4400, tid: 4410, name: UnityMain  >>> com.example.game", false},
      {libc + fatal_signal + "(com.example.game)", true},
      {libc + fatal_signal + "(com.example.game:unity)", true},
      {libc + fatal_signal + "(com.example.game.helper)", false},
      // The kernel's short name of a long one: not the package's name whole.
      {libc + fatal_signal + "(om.example.game)", false},
      {libc + "signal 11 (SIGSEGV) in com.example.game", false},
  };
  for (const auto& [line, crashed] : cases) {
    SCOPED_TRACE(line);
    const auto found = device::scan_logcat_for_crash(line + "\n", pkg);
    if (!crashed) {
      EXPECT_EQ(found, std::nullopt);
    } else if (line.find("ANR") != std::string::npos) {
      EXPECT_EQ(found, "ANR: " + line);
    } else {
      EXPECT_EQ(found, "native crash: " + line);
    }
  }
}

std::string json_text(const nlohmann::ordered_json& j) {
  return to_pretty_json(j);
}

TEST(AppRecords, JsonForms) {
  nlohmann::ordered_json j;
  to_json(j, AppInfo{"com.x", {}, {}, {}, false});
  EXPECT_EQ(json_text(j), "{\n  \"package\": \"com.x\",\n  \"is_system\": false\n}");
  to_json(j, AppInfo{"com.x", "1.0", "7", "/p", true});
  EXPECT_EQ(json_text(j),
            "{\n  \"package\": \"com.x\",\n  \"version_name\": \"1.0\",\n  \"version_code\": "
            "\"7\",\n  \"install_path\": \"/p\",\n  \"is_system\": true\n}");
  to_json(j, device::AppPackageInfo{"com.x", "1.0", "7", "/p", false, "t1", "t2", "/d", "10123"});
  EXPECT_EQ(json_text(j),
            "{\n  \"package\": \"com.x\",\n  \"version_name\": \"1.0\",\n  \"version_code\": "
            "\"7\",\n  \"install_path\": \"/p\",\n  \"is_system\": false,\n"
            "  \"first_install_time\": \"t1\",\n  \"last_update_time\": \"t2\",\n"
            "  \"data_dir\": \"/d\",\n  \"uid\": \"10123\"\n}");
  to_json(j, LaunchResult{{}, {}, "Could not determine foreground app"});
  EXPECT_EQ(json_text(j),
            "{\n  \"package\": null,\n  \"activity\": null,\n"
            "  \"message\": \"Could not determine foreground app\"\n}");
}

// The focus wait against a simulated headset, with no time to wait.
TEST(FocusWait, TimeOutZeroDecidesOnTheFirstDump) {
  vorn::test::DeviceHarness h;
  auto& sim = h.add_simulator();
  vorn::test::InProcessEnv env(h, vorn::test::Backend::Builtin);
  adb::AdbClient client(
      vorn::test::DeviceHarness::adb_path(),
      std::make_shared<adb::LibraryBackend>(vorn::test::DeviceHarness::adb_path(), sim.serial()));
  const std::string dump =
      "    mResumedActivity: ActivityRecord{80e5a0f u0 com.brevak.vrshell/.HomeActivity t7}\n"
      "  ResumedActivity: ActivityRecord{80e5a0f u0 com.brevak.vrshell/.HomeActivity t7}\n";
  auto mark = sim.mark();
  EXPECT_NO_THROW(device::wait_for_focus(client, "com.brevak.vrshell", 0));
  EXPECT_EQ(sim.shell_commands(mark),
            std::vector<std::string>{vorn::test::whole_answer_line(
                "dumpsys activity activities | grep -E 'mResumedActivity|ResumedActivity'")});
  // Only the package named whole is in front: one whose name begins another's,
  // or lies inside it, is not.
  for (const char* focused : {"com.brevak.vr", "brevak.vr", "com.example.vrgame"}) {
    mark = sim.mark();
    try {
      device::wait_for_focus(client, focused, 0);
      ADD_FAILURE() << focused;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string(focused) +
                    " did not become the focused activity within 0s \u2014 most "
                    "recent ResumedActivity dump:\n" +
                    dump);
    }
    EXPECT_EQ(sim.shell_commands(mark).size(), 1u) << focused;
  }
}

}  // namespace
