// Files written into a folder that another user may write to (here one that
// everyone may, with a sticky bit, as /tmp): what that user planted on the
// way (a link as a folder, a chain of links, names known ahead, a folder made
// first) is not followed or filled, through either backend, so the file it
// leads to stays as it was; the user's own link there is followed as anywhere
// else. Every writer against each kind of shared folder is the table of
// shared_folder_writers_test.cpp. What vorn reads and acts on (the settings,
// the level a mute kept, the originals a setup kept) is refused the same way
// where another user could have written it or put their link at its name;
// a kept file that is there but cannot be read is named, never taken for none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "e2e/device_e2e.hpp"
#include "e2e/mcp_harness.hpp"
#include "support/account_files.hpp"
#include "support/answer_marker_lines.hpp"
#include "support/as_root.hpp"
#include "support/file_tree.hpp"
#include "support/other_user.hpp"
#include "support/refused_file.hpp"
#include "support/temp_dir.hpp"
#include "support/vorn_runner.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"

namespace shared_folder_links {

using vorn::test::Backend;
using vorn::test::EnvList;
using vorn::test::DeviceHarness;
using vorn::test::Shown;
using vorn::test::shown;
namespace fs = std::filesystem;

constexpr std::string_view kNotes = "the user's own notes\n";

// What a run refused to follow says after its command's own words.
std::string refusal(const fs::path& link) {
  return vorn::test::planted_link_text(link, link.parent_path()) + "\n";
}

class SharedFolderLinks : public ::testing::TestWithParam<Backend> {
 protected:
  SharedFolderLinks() {
    h.add_simulator();
    fs::create_directory(shared());
    fs::permissions(shared(), fs::perms(01777));
    vorn::test::write_file(notes(), kNotes);
  }
  fs::path shared() const { return h.workdir() / "shared"; }
  fs::path notes() const { return h.workdir() / "notes.txt"; }
  Shown run(const std::vector<std::string>& args) const {
    return shown(h.run_vorn(args, GetParam()));
  }

  DeviceHarness h;
};

INSTANTIATE_TEST_SUITE_P(Backends, SharedFolderLinks,
                         ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

class SharedFolderLinksAsRoot : public vorn::test::AsRoot<SharedFolderLinks> {};

INSTANTIATE_TEST_SUITE_P(Backends, SharedFolderLinksAsRoot,
                         ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

// A link planted as a folder on the way leads into one of the user's
// folders just as well: what would be written or made through it (a
// capture's traces folder too) is refused, and nothing appears in the user's
// folder.
TEST_P(SharedFolderLinksAsRoot, AnotherUsersFolderLinkOnTheWayIsNotFollowed) {
  const fs::path mine = h.workdir() / "mine";
  fs::create_directory(mine);
  const fs::path planted = shared() / "planted";
  ASSERT_TRUE(vorn::test::plant_link_as(vorn::test::kOtherUser, mine, planted));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Shown refused;
    vorn::test::EnvList env = {};
  };
  const Case cases[] = {
      {"a file pulled",
       {"files", "pull", "/sdcard/Download/notes.txt", (planted / "notes.txt").string()},
       {1, "Pulling /sdcard/Download/notes.txt to " + (planted / "notes.txt").string() + "...\n",
        "Error: Failed to pull file\n\nCaused by:\n    ADB command failed: Failed to pull file: " +
            refusal(planted)}},
      {"a folder pulled",
       {"adb", "pull", "/sdcard/Download", (planted / "Download").string()},
       {1, "", "Error: IO error: " + refusal(planted)}},
      {"a screenshot",
       {"capture", "screenshot", "-o", (planted / "shot.png").string()},
       {1, "Capturing screenshot...\n",
        "Error: Failed to write screenshot file\n\nCaused by:\n    " + refusal(planted)}},
      {"a capture's traces folder",
       {"perf", "capture", "--app", "com.example.game", "-o", "run1", "--duration", "100", "-m", "cpu"},
       {1,
        "Starting Perfetto capture (mode: cpu) for 100ms...\n"
        "  Mode: CPU thread analysis: extended scheduling events (wakeup, waking, process exit), app "
        "markers. No GPU overhead.\n"
        "  Target app: com.example.game\n",
        "Error: IO error: " + refusal(planted)},
       {{"KTLW_PERFETTO_TRACES_PATH", (planted / "kzp" / "traces").string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(h.run_vorn(c.args, GetParam(), c.env)), c.refused);
    EXPECT_EQ(vorn::test::file_tree(mine), std::set<std::string>{});
  }
}

// In a sticky folder anyone may write to (as /tmp), another user's file at
// the name of a file vorn writes cannot be replaced by a user who is not its
// owner: each writer says whose file stopped it and why, in one text, and the
// file stays theirs. (A user of its own runs vorn, with the right to read and
// write what root keeps for the test, but not the one that passes over the
// sticky bit.)
TEST_P(SharedFolderLinksAsRoot, AnotherUsersFileTheStickyBitKeepsIsNamed) {
  const auto refused = [&](const std::string& name) {
    return "failed to replace file `" + (shared() / name).string() +
           "`: it belongs to another user (nobody (uid 65534)), and in a folder others may write "
           "to (`" + shared().string() + "`: its mode 1777 lets others write to it) the sticky bit "
           "lets only its owner replace or remove it; have its owner remove it, or write to "
           "another name\n";
  };
  struct Case {
    const char* what;
    std::string name;  // in the shared folder
    std::vector<std::string> args;
    std::string out;
    std::string err;  // before the refusal
  };
  const fs::path notes = shared() / "notes.txt";
  const Case cases[] = {
      {"adb pull", "notes.txt", {"adb", "pull", "/sdcard/Download/notes.txt", notes.string()}, "",
       "Error: IO error: "},
      {"files pull", "notes.txt", {"files", "pull", "/sdcard/Download/notes.txt", notes.string()},
       "Pulling /sdcard/Download/notes.txt to " + notes.string() + "...\n",
       "Error: Failed to pull file\n\nCaused by:\n    ADB command failed: Failed to pull file: "},
      {"a screenshot", "shot.png", {"capture", "screenshot", "-o", (shared() / "shot.png").string()},
       "Capturing screenshot...\n", "Error: Failed to write screenshot file\n\nCaused by:\n    "},
      {"generated bindings", "vorn.ts", {"generate-binding", "typescript", "-o", shared().string()},
       "", "Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path theirs = vorn::test::write_file(shared() / c.name, "their own\n", 0644);
    ASSERT_EQ(::chown(theirs.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
    std::vector<std::string> args = {"--reuid=64102",
                                     "--regid=64102",
                                     "--clear-groups",
                                     "--inh-caps=+dac_override,+dac_read_search",
                                     "--ambient-caps=+dac_override,+dac_read_search",
                                     VORN_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(shown(h.run_program("setpriv", args, GetParam())),
              (Shown{1, c.out, c.err + refused(c.name)}));
    EXPECT_EQ(vorn::test::read_file(theirs), "their own\n");
    EXPECT_EQ(vorn::test::file_tree(shared()), std::set<std::string>{c.name});
    fs::remove(theirs);
  }
}

// A chain that starts with another user's folder link, leading to a folder
// of theirs in which their own link (allowed there: the folder is theirs
// alone) leads to the user's file: the first link is refused, not only the
// links of the chain's last path.
TEST_P(SharedFolderLinksAsRoot, AChainThroughAnotherUsersFolderLinkIsNotFollowed) {
  const fs::path bdir = shared() / "bdir";
  fs::create_directory(bdir);
  ASSERT_EQ(::chown(bdir.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
  const fs::path shots = shared() / "shots";
  ASSERT_TRUE(vorn::test::plant_link_as(vorn::test::kOtherUser, bdir, shots));
  for (const char* name : {"shot.png", "cap.png"}) {
    ASSERT_TRUE(vorn::test::plant_link_as(vorn::test::kOtherUser, notes(), bdir / name));
  }
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Shown refused;
  };
  const Case cases[] = {
      {"a file pulled",
       {"files", "pull", "/sdcard/Download/notes.txt", (shots / "shot.png").string()},
       {1, "Pulling /sdcard/Download/notes.txt to " + (shots / "shot.png").string() + "...\n",
        "Error: Failed to pull file\n\nCaused by:\n    ADB command failed: Failed to pull file: " +
            refusal(shots)}},
      {"a screenshot",
       {"capture", "screenshot", "-o", (shots / "cap.png").string()},
       {1, "Capturing screenshot...\n",
        "Error: Failed to write screenshot file\n\nCaused by:\n    " + refusal(shots)}},
  };
  const auto before = vorn::test::file_tree(shared());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.args), c.refused);
    EXPECT_EQ(vorn::test::read_file(notes()), kNotes);
    EXPECT_EQ(vorn::test::file_tree(shared()), before);
  }
}

// A screenshot's default name is known ahead (its time to the second): in a
// shared working folder another user can plant a link under every name of
// the next minute and a half.
TEST_P(SharedFolderLinksAsRoot, DefaultScreenshotNamesPlantedAheadAreNotFollowed) {
  fs::permissions(h.workdir(), fs::perms(01777));
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (int ahead = -1; ahead <= 90; ++ahead) {
    // The capture service's picture is a JPEG, named so.
    const std::string name =
        fmt::format("screenshot_{:%Y%m%d_%H%M%S}.jpg", now + std::chrono::seconds(ahead));
    ASSERT_TRUE(vorn::test::plant_link_as(vorn::test::kOtherUser, notes(), h.workdir() / name));
  }
  const auto before = vorn::test::file_tree(h.workdir());
  const auto r = run({"capture", "screenshot"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Capturing screenshot...\n");
  const std::string prefix = "Error: Failed to write screenshot file\n\nCaused by:\n    failed to follow link `";
  ASSERT_TRUE(r.err.starts_with(prefix)) << r.err;
  const std::string link = r.err.substr(prefix.size(), r.err.find('`', prefix.size()) - prefix.size());
  EXPECT_TRUE(before.contains(link)) << link;
  EXPECT_EQ(r.err, "Error: Failed to write screenshot file\n\nCaused by:\n    " +
                       vorn::test::planted_link_text(link, fs::path(".")) + "\n");
  EXPECT_EQ(vorn::test::read_file(notes()), kNotes);
  EXPECT_EQ(vorn::test::file_tree(h.workdir()), before);
}

// A folder pulled into a shared folder has a name known ahead: when another
// user made a folder of that name first, it is refused, named, and nothing
// lands in it, through either command. So is a folder of theirs that a file
// pulled to its name would go inside, by adb's rule. A folder of the user's
// own there is filled.
TEST_P(SharedFolderLinksAsRoot, AFolderAnotherUserMadeFirstIsNotFilled) {
  // Named as the folder that was there, never as one that could not be made.
  struct Case {
    const char* theirs;  // in the shared folder
    std::string remote;
    fs::path local;
    const char* step;  // the refusal's
  };
  const Case cases[] = {
      {"Download", "/sdcard/Download", shared(), "refusing to use folder"},
      {"x.bin", "/sdcard/Download/notes.txt", shared() / "x.bin", "failed to open folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theirs);
    const fs::path theirs = shared() / c.theirs;
    fs::create_directory(theirs);
    fs::permissions(theirs, fs::perms(0777));
    ASSERT_EQ(::chown(theirs.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
    const std::string refused = vorn::test::others_folder_text(c.step, theirs, shared()) + "\n";
    EXPECT_EQ(run({"adb", "pull", c.remote, c.local.string()}),
              (Shown{1, "", "Error: IO error: " + refused}));
    EXPECT_EQ(run({"files", "pull", c.remote, c.local.string()}),
              (Shown{1, "Pulling " + c.remote + " to " + c.local.string() + "...\n",
                     "Error: Failed to pull file\n\nCaused by:\n    ADB command failed: Failed to "
                     "pull file: " +
                         refused}));
    EXPECT_EQ(vorn::test::file_tree(shared()), std::set<std::string>{c.theirs});
    fs::remove(theirs);
  }

  fs::create_directory(shared() / "Download");
  const auto r = run({"adb", "pull", "/sdcard/Download", shared().string()});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(vorn::test::file_tree(shared() / "Download").contains("notes.txt"));
}

// The settings (and the hub's settings) out of the user's reach: another
// user's folder on the way to them in a shared sticky XDG_CONFIG_HOME (the
// configuration folder made first there, or the hub's), or named by
// VORN_CONFIG_DIR, or a config.json vorn refuses to obey (one anyone may
// write to). Another user who can do any of these could otherwise stop every
// command: only the config commands, which act on that very file, fail on
// it. The others go on with the defaults (never the adb the refused file or
// folder names) and say once why.
struct OutOfReach {
  const char* what;
  EnvList env;
  // What is said once a run; "" when nothing is refused.
  std::string settings;  // "Using the default settings: ..."
  std::string hub;       // "Using the default hub settings: ..."
};

// The refusal of another user's folder on the way to a file vorn obeys.
std::string folder_refusal(const fs::path& folder) {
  return vorn::test::others_folder_text("failed to open folder", folder, folder.parent_path(),
                                        "reads");
}

TEST_P(SharedFolderLinksAsRoot, SettingsOutOfReachLeaveEveryCommandButConfigOnTheDefaults) {
  const fs::path xdg = h.workdir() / "xdg";
  fs::create_directory(xdg);
  fs::permissions(xdg, fs::perms(01777));
  const fs::path marker = h.workdir() / "ran";
  const fs::path adb = vorn::test::write_file(h.workdir() / "bin" / "adb",
                                              "#!/bin/sh\ntouch '" + marker.string() + "'\n", 0755);
  const std::string obeyed = R"({"adb_path": ")" + adb.string() + R"(", "default_device": "127.0.0.1:1"})";
  // A folder another user made first, with a file of theirs that names their adb.
  auto theirs = [&](const fs::path& folder, const char* file) {
    vorn::test::write_file(folder / file, obeyed);
    fs::permissions(folder, fs::perms(0777));
    for (const auto& p : {folder, folder / file}) {
      EXPECT_EQ(::chown(p.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
    }
  };
  auto settings = [](const fs::path& file, const std::string& why) {
    return "Using the default settings: Failed to read config file " + file.string() + ": " + why;
  };
  const std::string hub = "failed to read from file `" + (xdg / "kzp" / "mcp-config.json").string() +
                          "`: " + folder_refusal(xdg / "kzp");
  theirs(xdg / "vorn", "config.json");
  theirs(xdg / "kzp", "mcp-config.json");
  theirs(xdg / "theirs", "config.json");
  const fs::path refused = h.workdir() / "config" / "config.json";
  vorn::test::write_file(refused, obeyed);
  ASSERT_TRUE(vorn::test::make_refused(refused, vorn::test::Refusal::OthersMayWrite));
  const fs::path own = h.workdir() / "own";
  const std::vector<OutOfReach> rows = {
      {"their vorn folder in XDG_CONFIG_HOME",
       {{"VORN_CONFIG_DIR", std::nullopt}, {"XDG_CONFIG_HOME", xdg.string()}},
       settings(xdg / "vorn" / "config.json", folder_refusal(xdg / "vorn")),
       hub},
      {"their hub folder in XDG_CONFIG_HOME",
       {{"VORN_CONFIG_DIR", own.string()}, {"XDG_CONFIG_HOME", xdg.string()}},
       "",
       hub},
      {"their folder named by VORN_CONFIG_DIR",
       {{"VORN_CONFIG_DIR", (xdg / "theirs").string()}},
       settings(xdg / "theirs" / "config.json", folder_refusal(xdg / "theirs")),
       ""},
      {"a config.json others may write to",
       {},
       settings(refused, vorn::test::refusal_text(refused, vorn::test::Refusal::OthersMayWrite)),
       ""},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"device", "list"},
      {"files", "ls", "/sdcard/Download"},
      {"capture", "screenshot", "-o", (h.workdir() / "shot.png").string()},
      {"app", "list"},
      {"shell", "echo", "ok"},
      {"adb", "devices"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EnvList env = row.env;
    env.emplace_back("NO_COLOR", "1");
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0] + " " + args[1]);
      const auto r = shown(h.run_vorn(args, GetParam(), env));
      EXPECT_EQ(r.code, 0) << r;
      std::vector<std::string> warnings;
      for (const auto line : vorn::split_lines(r.err)) {
        // The log line's time stamp comes first.
        if (line.find(" WARN ") != std::string_view::npos) {
          warnings.emplace_back(line.substr(line.find(' ')));
        }
      }
      EXPECT_EQ(warnings, row.settings.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{"  WARN " + row.settings});
    }

    // The assistant's server starts, answers and reaches the headset.
    const auto server = h.run_vorn({"mcp", "server", "--log-output", "none"}, GetParam(), env,
                                   vorn::test::kInit + vorn::test::call_line(1, "take_screenshot", "{}"));
    EXPECT_EQ(server.exit_code, 0) << server.err;
    std::string said;
    if (!row.settings.empty()) said += "Warning: " + row.settings + "\n";
    if (!row.hub.empty()) said += "Warning: Using the default hub settings: " + row.hub + "\n";
    EXPECT_EQ(server.err, said);
    const auto lines = vorn::split_lines(server.out);
    ASSERT_EQ(lines.size(), 2u) << server.out;
    EXPECT_EQ(lines[0], vorn::test::kInitAnswer);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["result"]["isError"], false) << lines[1];

    // The config commands act on the file itself: they fail on it, and only
    // on it.
    const std::pair<std::vector<std::string>, std::string> config[] = {
        {{"config", "get", "color"}, "true\n"},
        {{"config", "set", "color", "false"}, "color set to: false\n"},
    };
    for (const auto& [args, answer] : config) {
      SCOPED_TRACE(args[1]);
      const auto r = shown(h.run_vorn(args, GetParam(), env));
      if (row.settings.empty()) {
        EXPECT_EQ(r, (Shown{0, answer, ""}));
      } else {
        const std::string error = row.settings.substr(row.settings.find("Failed"));
        EXPECT_EQ(r, (Shown{1, "", "Error: " + error + "\n"}));
      }
    }
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_P(SharedFolderLinks, TheUsersOwnLinkIsFollowed) {
  const fs::path shot = shared() / "shot.png";
  fs::create_symlink(notes(), shot);
  const auto r = run({"capture", "screenshot", "-o", shot.string()});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(fs::is_symlink(shot));
  // The capture service's picture, a JPEG whatever the name says.
  EXPECT_TRUE(vorn::test::read_file(notes()).starts_with("\xFF\xD8")) << "not written through";
  EXPECT_EQ(vorn::test::file_tree(shared()), std::set<std::string>{"shot.png"});
}

class SharedFolderSettingsAsRoot : public vorn::test::AsRoot<> {};

// The configuration folder named by VORN_CONFIG_DIR may be a folder another
// user made in a shared folder: a change of the settings is not written into
// it (nor is its lock made there), so their link at config.json, followed
// in their own folder, never leads the write to a file of the user's; nor
// are the settings read from it, so their link never picks which file of the
// user's is obeyed.
TEST_F(SharedFolderSettingsAsRoot, AnotherUsersConfigurationFolderIsNotEntered) {
  vorn::test::VornRunner vorn;
  const fs::path shared = vorn.home() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  const fs::path theirs = shared / "vorn";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms(0777));
  ASSERT_EQ(::chown(theirs.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
  const fs::path other = vorn.home() / "editor" / "settings.json";
  vorn::test::write_file(other, "{}");
  ASSERT_TRUE(vorn::test::plant_link_as(vorn::test::kOtherUser, other, theirs / "config.json"));
  vorn.set_env("VORN_CONFIG_DIR", theirs.string());
  const auto before = vorn::test::file_tree(vorn.home());
  // A change reads the settings first: both stop there.
  for (const auto& args : {std::vector<std::string>{"config", "set", "color", "false"},
                           std::vector<std::string>{"config", "get", "color"}}) {
    SCOPED_TRACE(args[1]);
    const auto r = vorn.run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Failed to read config file " + (theirs / "config.json").string() +
                         ": " +
                         vorn::test::others_folder_text("failed to open folder", theirs, shared,
                                                        "reads") +
                         "\n");
  }
  EXPECT_EQ(vorn::test::read_file(other), "{}");
  EXPECT_EQ(vorn::test::file_tree(vorn.home()), before);
}

// The adb settings may name (a run of it leaves `named`), and the stand-in
// that device access finds in ANDROID_HOME when it takes the defaults for a
// settings file it cannot use (a run leaves `found`; the machine's own adb
// would reach the machine's own server). The runs use the adb executable.
struct AdbStandIns {
  fs::path adb;
  fs::path named;
  fs::path found;
};

AdbStandIns adb_stand_ins(vorn::test::VornRunner& vorn) {
  AdbStandIns s{vorn.home() / "bin" / "adb", vorn.home() / "ran", vorn.home() / "found"};
  vorn::test::write_file(s.adb, "#!/bin/sh\ntouch '" + s.named.string() + "'\n", 0755);
  vorn::test::write_file(vorn.home() / "sdk" / "platform-tools" / "adb",
                         "#!/bin/sh\ntouch '" + s.found.string() + "'\n", 0755);
  vorn.set_env("VORN_USE_ADB", "1");
  vorn.set_env("ANDROID_HOME", (vorn.home() / "sdk").string());
  return s;
}

// Settings name a program vorn runs (adb_path). In a configuration folder
// others may write to, a config.json another user made is refused, naming
// it and its owner, and the program it names never runs; the user's own file
// there is obeyed.
TEST_F(SharedFolderSettingsAsRoot, AnotherUsersFileIsNotObeyed) {
  struct Case {
    const char* what;
    fs::perms folder;
    bool others;
  };
  const Case cases[] = {
      {"another user's, in a folder anyone may write to", fs::perms(01777), true},
      {"another user's, in a folder its group may write to", fs::perms(0770), true},
      {"the user's own, in a folder anyone may write to", fs::perms(01777), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
        vorn::test::VornRunner vorn;
    const AdbStandIns adb = adb_stand_ins(vorn);
    vorn::test::write_file(vorn.config_file(), R"({"adb_path": ")" + adb.adb.string() + R"("})");
    fs::permissions(vorn.config_dir(), c.folder);
    if (c.others) {
      ASSERT_EQ(::chown(vorn.config_file().c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
    }
        (void)vorn.run({"adb", "devices"});
    const auto r = vorn.run({"config", "get", "adb-path"});
    if (c.others) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: Failed to read config file " + vorn.config_file().string() +
                           ": refusing to use file `" + vorn.config_file().string() +
                           "`: it belongs to another user (nobody (uid 65534)), who may write "
                           "to it; remove it or have your own user make it\n");
    }
        EXPECT_EQ(fs::exists(adb.named), !c.others);
    EXPECT_EQ(fs::exists(adb.found), c.others);
  }
}

// A settings file its group may write (0660), or an entry of its access
// control list lets a group write, as a group's member other than the user
// (nobody, holding `held`) may have written it: refused with `why`, and the
// adb it names never runs; obeyed where `why` is empty (the user wrote it).
struct GroupCase {
  const char* what;
  gid_t group;                // the file's
  std::optional<gid_t> acl;   // the group an entry of its ACL lets write to it
  gid_t held;                 // the group the other user writes with
  std::string why;            // the refusal's reason; "" when obeyed
  // The account databases of the runs, when they are not the machine's:
  // accounts changed, and lines added.
  std::vector<std::pair<std::string, std::string>> accounts = {};
  std::string more_accounts = {};
  std::string more_groups = {};
  bool own_databases = false;
};

void expect_group_judged(const GroupCase& c) {
  SCOPED_TRACE(c.what);
  vorn::test::VornRunner vorn;
  const AdbStandIns adb = adb_stand_ins(vorn);
  if (c.own_databases) {
    const vorn::test::AccountFiles accounts(vorn.home() / "accounts", c.accounts, c.more_accounts,
                                            c.more_groups);
    vorn.set_prefix(accounts.around({VORN_BINARY}));
  }
  const fs::path file = vorn::test::write_file(vorn.config_file(), "{}", 0660);
  ASSERT_EQ(::chown(file.c_str(), 0, c.group), 0);
  if (c.acl) {
    ASSERT_TRUE(vorn::test::give_acl_write(file, *c.acl, true));
  }
  // The settings that name the adb to run, as written by whoever may: the
  // other user holding the group, or (where that group may not write) the
  // user.
  const std::string text = R"({"adb_path": ")" + adb.adb.string() + R"("})";
  const bool by_them = !c.why.empty();
  if (by_them) {
    const int folder = ::open(vorn.config_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_TRUE(vorn::test::act_as(
        vorn::test::kOtherUser,
        [&] {
          const int fd = ::openat(folder, "config.json", O_WRONLY | O_TRUNC | O_CLOEXEC);
          return fd >= 0 &&
                 ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        },
        {c.held}));
    ::close(folder);
  } else {
    vorn::test::write_file(file, text, 0660);
  }
  EXPECT_EQ(vorn::test::read_file(file), text);
  (void)vorn.run({"adb", "devices"});
  const auto r = vorn.run({"config", "get", "adb-path"});
  if (by_them) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Failed to read config file " + file.string() +
                         ": refusing to use file `" + file.string() + "`: " + c.why +
                         "; make it yours alone with `chmod 600 " +
                         vorn::util::shell_word(file.string()) + "`\n");
  } else {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, adb.adb.string() + "\n");
  }
  EXPECT_EQ(fs::exists(adb.named), !by_them);
  EXPECT_EQ(fs::exists(adb.found), by_them);
}

// A group is the user's alone only when it is the user's private group. The
// settings file of a group another user holds by their credentials alone
// (staff, which lists nobody and is nobody's first group), or that an entry
// of its access control list lets such a group write, is refused: that user
// wrote the adb it names, which never runs. The user's own private group
// (root's here) may write the file, which is obeyed.
TEST_F(SharedFolderSettingsAsRoot, AGroupIsTheUsersAloneOnlyByConvention) {
  const gid_t staff = vorn::test::kCredentialsGroup;
  const std::string staff_name(vorn::test::kCredentialsGroupName);
  const GroupCase cases[] = {
      {"its group held by credentials alone", staff, std::nullopt, staff,
       vorn::test::group_lets_others(0660, staff_name)},
      {"an ACL entry of a group held by credentials alone", 0, staff, staff,
       vorn::test::acl_lets_others("group " + staff_name)},
      {"the user's private group", 0, std::nullopt, 0, ""},
  };
  for (const auto& c : cases) expect_group_judged(c);
}

class AccountsSettingsAsRoot : public vorn::test::AsRoot<> {};

// Every member of the user's group counts: where the account databases make
// it another account's primary group (nobody's), or a second entry of its id
// lists another user, or an entry cannot be read (one too large to read,
// which may be such an account), the group is not the user's alone, and a
// settings file it may write, or an entry of its ACL lets it write, is
// refused. The databases are the runs' alone.
TEST_F(AccountsSettingsAsRoot, EveryMemberOfTheUsersGroupCounts) {
  if (!vorn::test::AccountFiles::can_bind()) {
    GTEST_SKIP() << vorn::test::needs_right_of_root("make a mount namespace");
  }
  const std::string root_group = "root (gid 0)";
  const std::string too_large =
      "wide:x:64120:64120:" + std::string(std::size_t{17} << 20, 'w') + ":/nonexistent:/bin/false\n";
  const GroupCase cases[] = {
      {"its group the user's, another account's primary group", 0, std::nullopt, 0,
       vorn::test::group_lets_others(0660, root_group, "nobody"),
       {vorn::test::kNobodyInRootsGroup}, "", "", true},
      {"an ACL entry of the user's group, another account's primary group", 0, 0, 0,
       vorn::test::acl_lets_others("group " + root_group),
       {vorn::test::kNobodyInRootsGroup}, "", "", true},
      {"its group the user's, a second entry of its id listing another user", 0, std::nullopt, 0,
       vorn::test::group_lets_others(0660, root_group, "nobody"), {}, "", "wheel0:x:0:nobody\n",
       true},
      {"its group the user's, an account entry too large to read", 0, std::nullopt, 0,
       "its mode 0660 lets its group root (gid 0) write to it, and an entry of the account "
       "databases cannot be read, so others may be in the group",
       {}, too_large, "", true},
      {"the user's private group, the databases' other entries ordinary", 0, std::nullopt, 0, "",
       {}, "carol:x:64121:64121::/nonexistent:/bin/false\n", "carol:x:64121:\n", true},
  };
  for (const auto& c : cases) expect_group_judged(c);
}

// A settings change holds the configuration folder it made from then on. One
// another user removed in the moment after it was made, while it was still
// empty (they may, where they may change the folder above it), and replaced
// with their own, holding their link at config.json: the change looks again,
// and refuses their folder as it would have at the start, in its words.
TEST_F(SharedFolderSettingsAsRoot, AConfigurationFolderRemovedWhenMadeIsLookedForAgain) {
  vorn::test::VornRunner vorn;
  const fs::path shared = vorn.home() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(0777));
  const fs::path profile = vorn.home() / "mine" / "profile";
  vorn::test::write_file(profile, "the user's profile\n");
  const std::string link_text = profile.string();
  vorn::test::FirstEventActor remover(vorn::test::kOtherUser, shared, IN_OPEN, [&](int folder) {
    if (::unlinkat(folder, "cfg", AT_REMOVEDIR) != 0 || ::mkdirat(folder, "cfg", 0777) != 0) {
      return false;
    }
    const int cfg = ::openat(folder, "cfg", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return cfg >= 0 && ::symlinkat(link_text.c_str(), cfg, "config.json") == 0;
  });
  ASSERT_TRUE(remover.watching());
  vorn.set_env("VORN_CONFIG_DIR", (shared / "cfg").string());
  vorn.set_env("LD_PRELOAD", VORN_MKDIR_RACE);
  vorn.set_env("VORN_TEST_CREATE_RACE_NAME", "config.json.vorn_lock");
  const auto r = vorn.run({"config", "set", "color", "false"});
  EXPECT_TRUE(remover.acted());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Failed to write config file " + (shared / "cfg" / "config.json").string() +
                       ": " +
                       vorn::test::others_folder_text("failed to open folder", shared / "cfg",
                                                      {shared, vorn::test::mode_lets_others(0777)}) +
                       "\n");
  EXPECT_EQ(vorn::test::read_file(profile), "the user's profile\n");
  EXPECT_EQ(vorn::test::file_tree(shared / "cfg"), std::set<std::string>{"config.json"});
}

// The settings are opened without following a link, once the walk has
// looked at their name: a link put there in between (by another user who may
// change the folder, or by the user) fails the open, and is named with whose
// it is. The file it leads to is not read.
TEST_F(SharedFolderSettingsAsRoot, ALinkPutAtTheSettingsAfterTheLookIsNamed) {
  struct Case {
    const char* what;
    fs::perms folder;
    uid_t planter;
    std::string whose;  // the link, as the refusal names it
  };
  const Case cases[] = {
      {"another user's, where others may change the folder", fs::perms(0777),
       vorn::test::kOtherUser,
       "a symbolic link of another user (" + std::string(vorn::test::kOtherUserName) + ")"},
      {"the user's own, in the user's folder", fs::perms(0700), 0, "a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::test::VornRunner vorn;
    const fs::path file = vorn::test::write_file(vorn.config_file(), R"({"color": true})", 0600);
    fs::permissions(vorn.config_dir(), c.folder);
    const fs::path theirs = vorn::test::write_file(vorn.home() / "theirs.json", R"({"color": false})");
    const fs::path cue = vorn.home() / "cue";
    fs::create_directory(cue);
    const vorn::platform::FileHandle settings_folder(
        ::open(vorn.config_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(settings_folder.get(), 0);
    const std::string link_text = theirs.string();
    vorn::test::FirstEventActor planter(c.planter, cue, IN_OPEN, [&](int) {
      return ::unlinkat(settings_folder.get(), "config.json", 0) == 0 &&
             ::symlinkat(link_text.c_str(), settings_folder.get(), "config.json") == 0;
    });
    ASSERT_TRUE(planter.watching());
    vorn.set_env("LD_PRELOAD", VORN_MKDIR_RACE);
    vorn.set_env("VORN_TEST_OPEN_RACE_NAME", "config.json");
    vorn.set_env("VORN_TEST_OPEN_RACE_CUE", cue.string());
    const auto r = vorn.run({"config", "get", "color"});
    EXPECT_TRUE(planter.acted());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Failed to read config file " + file.string() +
                         ": failed to open file `" + file.string() + "`: it was replaced by " +
                         c.whose + " between vorn's look at it and its open; try again\n");
    EXPECT_TRUE(fs::is_symlink(file));
  }
}

class SharedFolderTranscriptAsRoot : public vorn::test::AsRoot<> {};

// The adb transcript ($VORN_ADB_RECORD) holds everything adb printed, tokens
// included. In a folder anyone may write to, a link another user planted at
// its name (leading to a file of the user's), or a file or FIFO of theirs
// there, is not written to: the run goes on without its transcript.
TEST_F(SharedFolderTranscriptAsRoot, AnotherUsersEntryAtTheNameIsNotWritten) {
  DeviceHarness h;
  h.add_simulator();
  const fs::path shared = h.workdir() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777));
  const fs::path record = shared / "adb.jsonl";
  const fs::path profile = h.workdir() / "profile";
  enum class Planted { Link, File, Fifo };
  struct Case {
    const char* what;
    Planted planted;
    std::string warning;
  };
  const std::string others_entry = vorn::test::others_file_text(record, shared);
  const Case cases[] = {
      {"a link to the user's file", Planted::Link, refusal(record)},
      {"a file of theirs", Planted::File, others_entry + "\n"},
      {"a FIFO of theirs that they read", Planted::Fifo, others_entry + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::test::write_file(profile, std::string(kNotes));
    fs::remove(record);
    vorn::platform::FileHandle reader;
    switch (c.planted) {
      case Planted::Link:
        ASSERT_TRUE(vorn::test::plant_link_as(vorn::test::kOtherUser, profile, record));
        break;
      case Planted::File:
        vorn::test::write_file(record, "", 0666);
        ASSERT_EQ(::chown(record.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
        break;
      case Planted::Fifo:
        ASSERT_EQ(::mkfifo(record.c_str(), 0666), 0);
        ASSERT_EQ(::chown(record.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
        reader = vorn::platform::FileHandle(::open(record.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(reader.get(), 0);
        break;
    }
    const auto r = shown(h.run_vorn({"adb", "shell", "echo", "ok"}, Backend::Cli,
                                    {{"VORN_ADB_RECORD", record.string()}, {"NO_COLOR", "1"}}));
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_EQ(r.out, "ok\n");
    // The one adb run warns (the headset is chosen from the server's list,
    // asked on its socket). A log line's time stamp comes first.
    std::string warnings;
    for (auto line : vorn::split_lines(r.err)) {
      warnings += std::string(line.substr(std::min(line.find(' '), line.size()))) + "\n";
    }
    const std::string warning =
        "  WARN VORN_ADB_RECORD: failed to append to " + record.string() + ": " + c.warning;
    EXPECT_EQ(warnings, warning);
    EXPECT_EQ(vorn::test::read_file(profile), kNotes);
    if (c.planted == Planted::File) {
      EXPECT_EQ(vorn::test::read_file(record), "");
    }
    if (c.planted == Planted::Fifo) {
      char byte = 0;
      EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "a line reached the other user";
    }
  }
}

class SharedFolderBindingsAsRoot : public vorn::test::AsRoot<> {};

// Generated bindings go through the one writer too: into a shared folder
// (`-o /tmp`, say) another user's link at a generated file's name or at the
// output folder's is refused, a FIFO there is refused at once instead of
// waited on, and the user's own link is written through.
TEST_F(SharedFolderBindingsAsRoot, GeneratedFilesKeepTheSharedFolderRules) {
  enum class Planted { OthersFileLink, OthersFolderLink, Fifo, OwnLink };
  struct Case {
    const char* title;
    Planted planted;
    std::string output;  // in the shared folder
    std::string error;   // empty: written
  };
  vorn::test::VornRunner vorn;
  const fs::path shared = vorn.home() / "shared";
  const fs::path mine = vorn.home() / "mine";
  const Case cases[] = {
      {"another user's link at a generated file's name", Planted::OthersFileLink, "",
       "Error: " + refusal(shared / "vorn.ts")},
      {"another user's link as the output folder", Planted::OthersFolderLink, "out",
       "Error: " + refusal(shared / "out")},
      {"a FIFO at a generated file's name", Planted::Fifo, "",
       "Error: failed to replace file `" + (shared / "vorn.ts").string() + "`: not a regular file\n"},
      {"the user's own link", Planted::OwnLink, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove_all(shared);
    fs::remove_all(mine);
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));
    vorn::test::write_file(mine / "profile", "the user's profile\n");
    switch (c.planted) {
      case Planted::OthersFileLink:
        ASSERT_TRUE(vorn::test::plant_link_as(vorn::test::kOtherUser, mine / "profile", shared / "vorn.ts"));
        break;
      case Planted::OthersFolderLink:
        ASSERT_TRUE(vorn::test::plant_link_as(vorn::test::kOtherUser, mine, shared / "out"));
        break;
      case Planted::Fifo:
        ASSERT_EQ(::mkfifo((shared / "vorn.ts").c_str(), 0666), 0);
        break;
      case Planted::OwnLink:
        fs::create_symlink(mine / "profile", shared / "vorn.ts");
        break;
    }
    const auto r = vorn.run({"generate-binding", "typescript", "-o", (shared / c.output).string()});
    EXPECT_EQ(r.exit_code, c.error.empty() ? 0 : 1) << r.err;
    EXPECT_EQ(r.err, c.error.empty() ? "generated " + (shared / "vorn.ts").string() + "\n" : c.error);
    if (c.error.empty()) {
      EXPECT_TRUE(fs::is_symlink(shared / "vorn.ts"));
      EXPECT_NE(vorn::test::read_file(mine / "profile").find("export"), std::string::npos);
    } else {
      EXPECT_EQ(vorn::test::read_file(mine / "profile"), "the user's profile\n");
      EXPECT_EQ(vorn::test::file_tree(mine), std::set<std::string>{"profile"});
    }
  }
}

// Another user who makes a folder on the way to the output folder in the
// moment between vorn's look at its name (missing) and its mkdir (held open
// by a preloaded mkdirat that waits at that moment, for a planter watching
// the shared folder): the mkdir fails, and the folder is refused as one that
// was there before, before vorn makes anything in it or follows the
// planter's link there.
TEST_F(SharedFolderBindingsAsRoot, AFolderAnotherUserMakesMeanwhileIsNotFilled) {
  vorn::test::VornRunner vorn;
  const fs::path shared = vorn.home() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777));
  const fs::path profile = vorn.home() / "mine" / "profile";
  vorn::test::write_file(profile, "the user's profile\n");
  const std::string link_text = profile.string();
  vorn::test::FirstEventActor planter(vorn::test::kOtherUser, shared, IN_OPEN, [&](int folder) {
    if (::mkdirat(folder, "gen", 0777) != 0) return false;
    const int gen = ::openat(folder, "gen", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return gen >= 0 && ::symlinkat(link_text.c_str(), gen, "vorn.ts") == 0;
  });
  ASSERT_TRUE(planter.watching());
  vorn.set_env("LD_PRELOAD", VORN_MKDIR_RACE);
  vorn.set_env("VORN_TEST_RACE_NAME", "gen");
  const auto r = vorn.run({"generate-binding", "typescript", "-o", (shared / "gen" / "out").string()});
  EXPECT_TRUE(planter.acted());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: " +
                       vorn::test::others_folder_text("refusing to use folder", shared / "gen", shared) +
                       "\n");
  EXPECT_EQ(vorn::test::read_file(profile), "the user's profile\n");
  EXPECT_EQ(vorn::test::file_tree(shared / "gen"), std::set<std::string>{"vorn.ts"});
}

}  // namespace shared_folder_links

namespace shared_folder_links {

// The files vorn keeps in the configuration folder and later acts on with the
// headset: the level `audio mute` kept, which `audio unmute` sets, and the
// originals `configure-testing setup` kept, which `restore` writes back. The
// user's own is used. One others may write to, or another user's link (in a
// folder anyone may write to) to a file of the user's that holds other
// values, is not; nor is one that is there but cannot be read. Each is named
// with why, never taken for none: unmute and restore fail and send nothing,
// so the headset stays as it is, and the file stays as it was.
struct KeptForTheHeadset {
  const char* what;
  std::string file;  // its name in the configuration folder
  std::string text;  // what the user's file holds
  std::string other_text;  // what the file another user's link leads to holds
  // A text that does not load, and why that is said of `file`.
  std::optional<std::pair<std::string, std::function<std::string(const fs::path&)>>> damaged;
  std::vector<std::string> args;
  Shown used;  // what a run that uses it shows
  std::vector<std::string> sent_used;  // the shell commands that run sends
  // What a run that refuses it for `why` shows, and what it sends.
  std::function<Shown(const std::string& why)> refused;
  std::vector<std::string> sent_refused;
  // Whether a run that used it removes it (a level, once restored), or keeps
  // it (the originals, marked as put back, for another restore).
  bool spent = true;
};

// How the file is put in the configuration folder. The last six are there
// but cannot be read: a text that does not load, a file past what such a
// file may hold, a folder or a FIFO at the name, another user's file (root
// alone can make one in the user's folder), and a file the user may not
// open (as root's 0600 file is to a user; here another user's, read by root
// without its right to override file modes).
enum class Kept {
  Own,
  OthersMayWrite,
  AnotherUsersLink,
  Damaged,
  TooLarge,
  Folder,
  Fifo,
  AnotherUsers,
  Unopenable
};

class KeptFiles : public ::testing::TestWithParam<Backend> {
 protected:
  KeptFiles() : sim(h.add_simulator()) {}

  std::vector<KeptForTheHeadset> rows() const {
    const std::string serial = sim.serial();
    const auto restored = [](const std::string& window, const std::string& timeout,
                             const std::string& immersive, const std::string& summary) {
      return "  [OK] global.window_animation_scale = " + window +
             "\n"
             "  [OK] global.transition_animation_scale = 1.0\n"
             "  [OK] global.animator_duration_scale = 1.0\n"
             "  [OK] global.stay_on_while_plugged_in = 0\n"
             "  [OK] system.screen_off_timeout = " + timeout +
             "\n"
             "  [OK] secure.immersive_mode_confirmations = " + immersive +
             "\n"
             "  [OK] broadcast.proximity_sensor = re-enabled\n"
             "\n" + summary + "\n";
    };
    const auto puts = [](const std::string& window, const std::string& timeout,
                         const std::string& immersive) {
      return std::vector<std::string>{
          vorn::test::whole_answer_line("settings put global window_animation_scale " + window),
          vorn::test::whole_answer_line("settings put global transition_animation_scale 1.0"),
          vorn::test::whole_answer_line("settings put global animator_duration_scale 1.0"),
          vorn::test::whole_answer_line("settings put global stay_on_while_plugged_in 0"),
          vorn::test::whole_answer_line("settings put system screen_off_timeout " + timeout),
          vorn::test::whole_answer_line(immersive),
          vorn::test::whole_answer_line("am broadcast -a com.brevak.vrpowermanager.automation_disable")};
    };
    const auto originals = [](const std::string& window, const std::string& timeout) {
      return R"({"values": {"global.window_animation_scale": ")" + window +
             R"(", "global.transition_animation_scale": "1.0", "global.animator_duration_scale": "1.0",)"
             R"( "global.stay_on_while_plugged_in": "0", "system.screen_off_timeout": ")" + timeout +
             R"("}})";
    };
    return {
        {"the level a mute kept",
         "pre-mute-volume-" + serial + ".txt",
         "11",
         "3",
         std::pair{std::string("loud\n"),
                   [](const fs::path& file) {
                     return "file `" + file.string() +
                            "` holds no volume level but \"loud\"; remove it, or write a level "
                            "from 0 to 15 in it, and try again";
                   }},
         {"audio", "unmute", "-d", serial},
         vorn::test::success("Audio unmuted (volume restored to 11)\n"),
         {vorn::test::whole_answer_line("cmd media_session volume --set 11 --stream 3")},
         [](const std::string& why) {
           return Shown{1, "", "Error: Audio operation failed: The volume kept by `vorn audio mute` was not used: " +
                                   why + "\n"};
         },
         {}},
        {"the originals a setup kept",
         "testing-originals-" + vorn::file_name_part(serial) + ".json",
         originals("1.5", "60000"),
         originals("0.5", "30000"),
         std::pair{std::string(R"({"values": {"global.window_animation_scale": "1.5")"),
                   [](const fs::path& file) {
                     return "failed to parse file `" + file.string() +
                            "`: parse error at line 1, column 51: syntax error while parsing "
                            "object - unexpected end of input; expected '}'";
                   }},
         {"--device", serial, "device", "configure-testing", "restore"},
         vorn::test::success(
             restored("1.5", "60000", "(deleted)",
                      "Device restored to original settings (7 settings reverted)")),
         puts("1.5", "60000", "settings delete secure immersive_mode_confirmations"),
         [](const std::string& why) {
           return Shown{
               1, "Could not read the saved original settings (" + why + "); nothing was changed\n",
               ""};
         },
         {},
         false},
    };
  }

  // Runs every row with its file kept as `kept`.
  void expect_kept(Kept kept) {
    for (const auto& row : rows()) {
      SCOPED_TRACE(row.what);
      if (kept == Kept::Damaged && !row.damaged) continue;
      const int n = configs_++;
      const fs::path config = h.workdir() / ("config-" + std::to_string(n));
      fs::create_directories(config);
      ASSERT_EQ(::chmod(config.c_str(), 0700), 0);
      const fs::path file = config / row.file;
      const fs::path elsewhere = h.workdir() / ("elsewhere-" + std::to_string(n));
      std::string why;
      // What the file holds, where it is one.
      std::optional<std::string> text = row.text;
      if (kept == Kept::AnotherUsersLink) {
        text.reset();
        vorn::test::write_file(elsewhere, row.other_text, 0600);
        ASSERT_EQ(::chmod(config.c_str(), 0777), 0);
        ASSERT_TRUE(vorn::test::plant_link_as(vorn::test::kOtherUser, elsewhere, file));
        why = vorn::test::planted_link_text(file, {config, vorn::test::mode_lets_others(0777)});
      } else if (kept == Kept::Folder) {
        text.reset();
        fs::create_directory(file);
        why = "failed to read from file `" + file.string() + "`: Is a directory";
      } else if (kept == Kept::Fifo) {
        text.reset();
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        why = "failed to open file `" + file.string() + "`: not a regular file";
      } else {
        if (kept == Kept::Damaged) {
          text = row.damaged->first;
          why = row.damaged->second(file);
        } else if (kept == Kept::TooLarge) {
          // A remnant that only starts as the file did.
          *text += std::string(1 << 20, '\0');
          why = fmt::format(
              "failed to read from file `{}`: the file is 1.00 MiB ({} bytes), more "
              "than the 1.00 MiB it may hold",
              file.string(), text->size());
        }
        vorn::test::write_file(file, *text, 0600);
        if (kept == Kept::OthersMayWrite) {
          ASSERT_TRUE(vorn::test::make_refused(file, vorn::test::Refusal::OthersMayWrite));
          why = vorn::test::refusal_text(file, vorn::test::Refusal::OthersMayWrite);
        } else if (kept == Kept::AnotherUsers || kept == Kept::Unopenable) {
          ASSERT_EQ(::chown(file.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
          why = kept == Kept::AnotherUsers
                    ? vorn::test::refusal_text(file, vorn::test::Refusal::AnotherUsers)
                    : "failed to open file `" + file.string() + "`: Permission denied";
        }
      }
      const auto volume = [&] {
        return h.adb({"-s", sim.serial(), "shell", "cmd media_session volume --get --stream 3"}).out;
      };
      const std::string volume_before = volume();
      const auto mark = sim.mark();
      const EnvList env = {{"VORN_CONFIG_DIR", config.string()}};
      std::vector<std::string> without_override = {"--bounding-set=-dac_override,-dac_read_search",
                                                   VORN_BINARY};
      without_override.insert(without_override.end(), row.args.begin(), row.args.end());
      const auto r = shown(kept == Kept::Unopenable
                               ? h.run_program("setpriv", without_override, GetParam(), env)
                               : h.run_vorn(row.args, GetParam(), env));
      Shown steady = r;
      steady.err.clear();
      for (const auto line : vorn::split_lines(r.err)) {
        // A log line's time stamp comes first.
        const auto at = line.find(" WARN ");
        steady.err += std::string(at == std::string_view::npos ? line : line.substr(at)) + "\n";
      }
      if (kept == Kept::Own) {
        EXPECT_EQ(steady, row.used);
        EXPECT_EQ(sim.shell_commands(mark), row.sent_used);
      } else {
        EXPECT_EQ(steady, row.refused(why));
        EXPECT_EQ(sim.shell_commands(mark), row.sent_refused);
        if (row.sent_refused.empty()) {
          EXPECT_EQ(volume(), volume_before);
        }
      }
      if (kept == Kept::AnotherUsersLink) {
        EXPECT_EQ(vorn::test::read_file(elsewhere), row.other_text);
      }
      // A level that was used is spent, the originals stay for another
      // restore; a refused file is left as it was, for its owner to judge.
      std::set<std::string> left;
      for (const auto& entry : fs::directory_iterator(config)) left.insert(entry.path().filename().string());
      EXPECT_EQ(left, kept == Kept::Own && row.spent ? std::set<std::string>{}
                                                     : std::set<std::string>{row.file});
      if (kept != Kept::Own && text) {
        EXPECT_EQ(vorn::test::read_file(file), *text);
      }
    }
  }

  DeviceHarness h;
  vorn::test::HeadsetSim& sim;
  int configs_ = 0;  // the configuration folders made
};

INSTANTIATE_TEST_SUITE_P(Backends, KeptFiles, ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

TEST_P(KeptFiles, TheUsersOwnIsUsed) { expect_kept(Kept::Own); }

TEST_P(KeptFiles, OneOthersMayWriteIsNotUsed) { expect_kept(Kept::OthersMayWrite); }

TEST_P(KeptFiles, OneThatCannotBeReadIsNamed) {
  const std::pair<Kept, const char*> kinds[] = {{Kept::Damaged, "a text that does not load"},
                                                {Kept::TooLarge, "too large"},
                                                {Kept::Folder, "a folder"},
                                                {Kept::Fifo, "a FIFO"}};
  for (const auto& [kept, what] : kinds) {
    SCOPED_TRACE(what);
    expect_kept(kept);
  }
}

class KeptFilesAsRoot : public vorn::test::AsRoot<KeptFiles> {};

INSTANTIATE_TEST_SUITE_P(Backends, KeptFilesAsRoot, ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

TEST_P(KeptFilesAsRoot, AnotherUsersLinkIsNotFollowed) { expect_kept(Kept::AnotherUsersLink); }

TEST_P(KeptFilesAsRoot, AnotherUsersFileIsNamed) {
  for (Kept kept : {Kept::AnotherUsers, Kept::Unopenable}) {
    SCOPED_TRACE(kept == Kept::AnotherUsers ? "another user's" : "one the user may not open");
    expect_kept(kept);
  }
}

}  // namespace shared_folder_links
