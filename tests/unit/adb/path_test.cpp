/*
 * Checks how the adb binary is located and how its version is read. The functions that build
 * candidate paths take the host and an environment lookup as arguments, so the rows for Windows,
 * macOS and Linux all run on one machine. The search itself runs through a fixture that points it
 * at a temporary tree and compares either the path found or the list of rejected places with their
 * reasons. Two tests also rely on a real adb installed at /usr/bin/adb.
 */
#include "adb/path.hpp"

#include <gtest/gtest.h>

#include <map>

#include "config/settings.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vorn::adb;
using vorn::config::Settings;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;
using vorn::test::write_file;
namespace fs = std::filesystem;

// The lambda captures the map by value, so the lookup stays valid after the argument is gone. An
// unknown name yields nullopt rather than an empty string, which lets a row tell an unset variable
// from a blank one.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AdbSearchTables, CommonLocationsPerHost) {
  struct Case {
    HostOs os;
    std::map<std::string, std::string> env;
    std::optional<std::string> home;
    std::vector<std::string> expected;
  };
  // A missing input is treated differently per host. On Windows an unset variable drops its entry,
  // so a row with no variables expects an empty list, and a given home adds nothing. On macOS and
  // Linux a missing home leaves an empty string in the slot, so the list keeps its three
  // positions.
  const Case cases[] = {
      {HostOs::Windows,
       {{"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}, {"PROGRAMFILES", "C:\\Program Files"}},
       std::nullopt,
       {"C:\\Users\\u\\AppData\\Local\\Android\\Sdk\\platform-tools\\adb.exe",
        "C:\\Program Files\\Android\\android-sdk\\platform-tools\\adb.exe"}},
      {HostOs::Windows,
       {{"PROGRAMFILES", "D:\\P"}},
       "C:\\Users\\u",
       {"D:\\P\\Android\\android-sdk\\platform-tools\\adb.exe"}},
      {HostOs::Windows, {}, std::nullopt, {}},
      {HostOs::MacOs,
       {},
       "/Users/u",
       {"/usr/local/bin/adb", "/Users/u/Library/Android/sdk/platform-tools/adb",
        "/opt/homebrew/bin/adb"}},
      {HostOs::MacOs, {}, std::nullopt, {"/usr/local/bin/adb", "", "/opt/homebrew/bin/adb"}},
      {HostOs::Linux,
       {{"LOCALAPPDATA", "ignored"}},
       "/home/u",
       {"/usr/bin/adb", "/usr/local/bin/adb", "/home/u/Android/Sdk/platform-tools/adb"}},
      {HostOs::Linux, {}, std::nullopt, {"/usr/bin/adb", "/usr/local/bin/adb", ""}},
  };
  for (const auto& c : cases) {
    // The streamed number only identifies the host, so a failing row must be told from others of
    // the same host by the printed lists.
    EXPECT_EQ(common_adb_locations(c.os, env_of(c.env), c.home), c.expected)
        << static_cast<int>(c.os);
  }
}

TEST(AdbSearchTables, UnityHubEditorFoldersPerHost) {
  struct Case {
    HostOs os;
    std::map<std::string, std::string> env;
    std::optional<std::string> home;
    std::vector<std::string> expected;
  };
  // Unlike the common locations, a missing home here removes the entry instead of leaving a blank:
  // macOS drops from two folders to one, and Linux from one to none.
  const Case cases[] = {
      {HostOs::Windows,
       {{"PROGRAMFILES", "C:\\Program Files"}, {"PROGRAMFILES(X86)", "C:\\Program Files (x86)"}},
       std::nullopt,
       {"C:\\Program Files\\Unity\\Hub\\Editor", "C:\\Program Files (x86)\\Unity\\Hub\\Editor"}},
      {HostOs::Windows, {{"PROGRAMFILES(X86)", "X:"}}, std::nullopt, {"X:\\Unity\\Hub\\Editor"}},
      {HostOs::MacOs,
       {},
       "/Users/u",
       {"/Applications/Unity/Hub/Editor", "/Users/u/Applications/Unity/Hub/Editor"}},
      {HostOs::MacOs, {}, std::nullopt, {"/Applications/Unity/Hub/Editor"}},
      {HostOs::Linux, {}, "/home/u", {"/home/u/Unity/Hub/Editor"}},
      {HostOs::Linux, {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unity_hub_editor_dirs(c.os, env_of(c.env), c.home), c.expected)
        << static_cast<int>(c.os);
  }
  // Separators and the .exe suffix follow the host argument, not the machine running the test. The
  // macOS layout has no Editor/Data level between the version folder and PlaybackEngines.
  EXPECT_EQ(unity_editor_adb_path(HostOs::Windows, "C:\\E\\6000.0.23f1"),
            "C:\\E\\6000.0.23f1\\Editor\\Data\\PlaybackEngines\\AndroidPlayer\\SDK\\platform-"
            "tools\\adb.exe");
  EXPECT_EQ(unity_editor_adb_path(HostOs::MacOs, "/E/6000.0.23f1"),
            "/E/6000.0.23f1/PlaybackEngines/AndroidPlayer/SDK/platform-tools/adb");
  EXPECT_EQ(unity_editor_adb_path(HostOs::Linux, "/E/6000.0.23f1"),
            "/E/6000.0.23f1/Editor/Data/PlaybackEngines/AndroidPlayer/SDK/platform-tools/adb");
}

// Closing part shared by both forms of the help text. It ends without a newline, so the
// comparisons below also fix how the message ends.
const std::string kRemedies =
    "To fix this:\n"
    "  \u2022 Install Vexa Vyrel Developer Hub (KTLW) from\n"
    "    https://developers.vexa.com/pelinor/documentation/lumic-sdk/ts-ktlw/\n"
    "  \u2022 Or install Android SDK Platform Tools and add adb to your $PATH\n"
    "  \u2022 Or install Android Build Support in Unity Hub (ships its own adb)\n"
    "  \u2022 Or set VORN_ADB_PATH environment variable to your ADB binary path\n"
    "  \u2022 Or use `vorn config set adb-path <PATH>` to set the path for adb commands in your "
    "vorn config.";

TEST(AdbSearch, NotFoundHelpText) {
  // With nothing tried, the "Locations checked" section is left out altogether, heading included.
  EXPECT_EQ(adb_not_found_help({}), "ADB executable not found.\n\n" + kRemedies);
  EXPECT_EQ(adb_not_found_help({{"/a/adb", "why"}, {"adb", "not found in system PATH"}}),
            "ADB executable not found.\n\nLocations checked:\n"
            "  \u2022 /a/adb - why\n  \u2022 adb - not found in system PATH\n\n" +
                kRemedies);
}

TEST(AdbSearch, ExecutableCheck) {
  TempDir tmp;
  auto exec = write_file(tmp / "exec", "#!/bin/sh\n", 0755);
  auto plain = write_file(tmp / "plain", "x", 0644);
  // The check follows symlinks: a link to an executable passes, while one whose target is missing
  // fails like an absent file.
  fs::create_symlink(exec, tmp / "link");
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  EXPECT_TRUE(is_executable_file(exec));
  EXPECT_TRUE(is_executable_file(tmp / "link"));
  EXPECT_FALSE(is_executable_file(plain));
  // A directory normally carries execute bits too, so testing the mode alone would accept it.
  EXPECT_FALSE(is_executable_file(tmp.path()));
  EXPECT_FALSE(is_executable_file(tmp / "gone"));
  EXPECT_FALSE(is_executable_file(tmp / "dangling"));
  // An empty path can really occur, because common_adb_locations yields one when there is no home.
  EXPECT_FALSE(is_executable_file(""));
}

// A tree of candidate places under a temporary root, searched instead of the
// system's own.
class FindAdbTest : public ::testing::Test {
 protected:
  TempDir root;
  // Both variables start out unset, so values from the developer's shell cannot add candidates or
  // change the winner.
  ScopedEnv env{{"VORN_ADB_PATH", std::nullopt}, {"ANDROID_HOME", std::nullopt}};
  // Built from root, so it must stay declared after it: members are initialized in declaration
  // order. The last value is a colon-separated list in the form of PATH.
  AdbSearchPlaces places{{(root / "usr/bin/adb").string(), (root / "usr/local/bin/adb").string()},
                         {(root / "hub/Editor").string()},
                         (root / "path1").string() + ":" + (root / "path2").string()};

  fs::path make_adb(const fs::path& path, mode_t mode = 0755) {
    return write_file(path, "#!/bin/sh\necho fake\n", mode);
  }
  // This is the Linux layout, so the fixture's Unity cases expect the search to run as a Linux
  // host.
  fs::path unity_adb(const std::string& version) {
    return root / "hub/Editor" / version /
           "Editor/Data/PlaybackEngines/AndroidPlayer/SDK/platform-tools/adb";
  }
  // Runs a search that is expected to fail and returns the places it rejected, in order. If a path
  // is found instead, the failure is recorded and an empty list comes back.
  std::vector<TriedPath> tried(const Settings& settings) {
    try {
      auto found = find_adb(settings, places);
      ADD_FAILURE() << "found " << found;
    } catch (const AdbPathError& e) {
      EXPECT_EQ(e.kind(), AdbPathError::Kind::NotFound);
      // The message is rebuilt from the exception's own list, so the text and the list cannot
      // drift apart.
      EXPECT_EQ(std::string(e.what()), adb_not_found_help(e.tried_paths()));
      return e.tried_paths();
    }
    return {};
  }
};

TEST_F(FindAdbTest, NothingAnywhereListsEveryPlaceInOrder) {
  Settings settings;
  settings.adb_path = root / "configured/adb";
  // Mode 0644 makes the file exist without being executable, which gives a different reason from
  // the missing file in the configured path test.
  make_adb(root / "configured/adb", 0644);
  env.set("ANDROID_HOME", (root / "sdk").string());
  // The older version is created first, yet 6000.0.23f1 is expected ahead of 2022.3.10f1, so the
  // order comes from sorting the names in descending order.
  fs::create_directories(root / "hub/Editor/2022.3.10f1");
  fs::create_directories(root / "hub/Editor/6000.0.23f1");
  // A plain file among the version folders must not produce a candidate, so it has no row in the
  // expected list.
  write_file(root / "hub/Editor/not-a-folder", "x");
  make_adb(root / "path1/adb", 0644);  // present but not executable: skipped

  // The whole PATH search adds a single "adb" row, however many directories it holds and even
  // though path1 has a file of that name.
  EXPECT_EQ(tried(settings),
            (std::vector<TriedPath>{
                {(root / "configured/adb").string(),
                 "from settings/VORN_ADB_PATH: file is not executable"},
                {(root / "sdk/platform-tools/adb").string(),
                 "from ANDROID_HOME: not found or not executable"},
                {(root / "usr/bin/adb").string(), "common install location: not found"},
                {(root / "usr/local/bin/adb").string(), "common install location: not found"},
                {unity_adb("6000.0.23f1").string(),
                 "Unity Hub Android Build Support: file does not exist"},
                {unity_adb("2022.3.10f1").string(),
                 "Unity Hub Android Build Support: file does not exist"},
                {"adb", "not found in system PATH"},
            }));
}

// Unset sources leave no trace: without a configured path or ANDROID_HOME, no row is added for
// them.
TEST_F(FindAdbTest, OnlyThePathEntryWhenNothingIsConfigured) {
  places.common_locations.clear();
  places.unity_editor_dirs.clear();
  EXPECT_EQ(tried(Settings{}), (std::vector<TriedPath>{{"adb", "not found in system PATH"}}));
}

TEST_F(FindAdbTest, ConfiguredPathThatDoesNotExistIsListedAndSearchGoesOn) {
  auto common = make_adb(root / "usr/local/bin/adb");
  env.set("VORN_ADB_PATH", (root / "missing").string());
  EXPECT_EQ(find_adb(Settings{}, places), common);
  places.common_locations.clear();
  EXPECT_EQ(
      tried(Settings{}).front(),
      (TriedPath{(root / "missing").string(), "from settings/VORN_ADB_PATH: file does not exist"}));
}

// Every candidate exists from the start, and each step takes away the current winner to expose the
// next. The order of the steps is therefore the precedence being checked, and moving one changes
// what the later lines prove.
TEST_F(FindAdbTest, FirstPassingCandidateWins) {
  auto configured = make_adb(root / "configured/adb");
  auto env_path = make_adb(root / "env/adb");
  auto android_home = make_adb(root / "sdk/platform-tools/adb");
  auto common = make_adb(root / "usr/local/bin/adb");
  auto unity_old = make_adb(unity_adb("2022.3.10f1"));
  auto unity_new = make_adb(unity_adb("2022.3.9f1"));
  auto on_path = make_adb(root / "path2/adb");
  Settings settings;
  settings.adb_path = configured;

  env.set("VORN_ADB_PATH", env_path.string());
  env.set("ANDROID_HOME", (root / "sdk").string());
  EXPECT_EQ(find_adb(settings, places), env_path);  // the variable wins over the setting
  env.set("VORN_ADB_PATH", std::nullopt);
  EXPECT_EQ(find_adb(settings, places), configured);
  settings.adb_path.reset();
  EXPECT_EQ(find_adb(settings, places), android_home);
  env.set("ANDROID_HOME", std::nullopt);
  EXPECT_EQ(find_adb(settings, places), common);
  places.common_locations.clear();
  // Folder names compare character by character: 2022.3.9f1 sorts after 2022.3.10f1.
  EXPECT_EQ(find_adb(settings, places), unity_new);
  // Only the file goes and its version folder stays, so the search has to move on to the next
  // folder rather than stop at the first one.
  fs::remove(unity_new);
  EXPECT_EQ(find_adb(settings, places), unity_old);
  places.unity_editor_dirs.clear();
  // path1 holds no adb, so this also shows that later PATH directories are reached.
  EXPECT_EQ(find_adb(settings, places), on_path);
}

// Uses the default places, so it needs a machine with adb at /usr/bin/adb. The temporary HOME
// keeps installs under the real home out of the search.
TEST(AdbSearch, FindsDebiansAdbOnThisMachine) {
  TempDir home;
  ScopedEnv env{{"VORN_ADB_PATH", std::nullopt},
                {"ANDROID_HOME", std::nullopt},
                {"HOME", home.path().string()}};
  EXPECT_EQ(find_adb(Settings{}), fs::path("/usr/bin/adb"));
}

TEST(AdbVersion, FirstLineOrErrors) {
  TempDir tmp;
  // The doubled backslashes leave the escapes for the shell's printf to expand. The first line
  // thus ends in a carriage return and newline, and both must be gone from the result.
  auto two_lines =
      write_file(tmp / "two", "#!/bin/sh\nprintf 'Android Debug Bridge 9\\r\\nmore\\n'\n", 0755);
  auto silent = write_file(tmp / "silent", "#!/bin/sh\n", 0755);
  // Relies on /bin/sh having an echo that expands octal escapes, as dash does. The resulting byte
  // 0xFF is not valid UTF-8 and appears in the message as the replacement character U+FFFD.
  auto failing = write_file(tmp / "failing", "#!/bin/sh\necho 'bad \\377' >&2\nexit 3\n", 0755);
  auto not_exec = write_file(tmp / "not-exec", "x", 0644);

  EXPECT_EQ(adb_version(two_lines), "Android Debug Bridge 9");
  // Exiting with success but printing nothing is not an error; a fixed text stands in for the
  // version.
  EXPECT_EQ(adb_version(silent), "Unknown version");
  EXPECT_EQ(adb_version("/usr/bin/adb"), "Android Debug Bridge version 1.0.41");

  struct Case {
    fs::path path;
    AdbPathError::Kind kind;
    std::string message;
  };
  // The kind separates a program that ran and returned a nonzero status from one that could not be
  // started. For the first, the message carries its stderr with the trailing newline kept; for the
  // others, it carries the system's error text. Executing a directory reports "Permission denied",
  // just like a file without execute bits.
  const Case errors[] = {
      {failing, AdbPathError::Kind::VersionCheckFailed,
       "ADB at " + failing.string() + " returned error: bad \xEF\xBF\xBD\n"},
      {not_exec, AdbPathError::Kind::ExecutionFailed,
       "Failed to execute ADB at " + not_exec.string() + ": Permission denied"},
      {tmp.path(), AdbPathError::Kind::ExecutionFailed,
       "Failed to execute ADB at " + tmp.path().string() + ": Permission denied"},
      {tmp / "missing", AdbPathError::Kind::ExecutionFailed,
       "Failed to execute ADB at " + (tmp / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : errors) {
    try {
      adb_version(c.path);
      ADD_FAILURE() << c.path;
    } catch (const AdbPathError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
