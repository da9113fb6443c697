// Every writer of vorn, each writing a file of the user's into a folder that
// another user (nobody) may change or not, with that user's hand on the way:
// their link at the file's name, leading to a file of the user's elsewhere;
// their folder on the way, holding such a link; or (where vorn makes the
// folder or a working folder beside the file) their folder swapped in for
// vorn's new one the moment it is made, by a planter acting during the run.
// The folders: 0777 without a sticky bit; 2770 of a group the other user is
// in, their first group (nogroup), one they hold by credentials alone
// (staff, which the group database lists nobody in and nobody has as their
// first), or the user's own group where the account databases make it the
// other user's primary group too (root's, seen so by the run alone); 1777
// (as /tmp); and the user's own, 0700 or 0775 of the user's private group,
// where the same link and folder are the user's own and are followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/device_e2e.hpp"
#include "e2e/mcp_harness.hpp"
#include "support/account_files.hpp"
#include "support/as_root.hpp"
#include "support/file_tree.hpp"
#include "support/other_user.hpp"
#include "support/planter.hpp"
#include "support/temp_dir.hpp"

namespace shared_folder_writers {

using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::EnvList;
using vorn::test::Shown;
namespace fs = std::filesystem;

enum class Kind { Open, Group, CredentialsGroup, PrimaryGroup, Sticky, Own, OwnGroup };
enum class Plant { FinalLink, FolderOnTheWay, Raced };

// What a raced run swaps: the folder vorn makes for the file, or the working
// folder a child writes in beside it.
enum class Race { None, MadeFolder, WorkingFolder };

constexpr std::string_view kMine = "the user's own file\n";

// How one writer is run to write `file` in `folder`.
struct Invocation {
  std::vector<std::string> args;
  EnvList env = {};
  std::optional<std::string> input = std::nullopt;
  std::vector<std::string> before = {};  // a command run first (a recording started)
};

// What a run shows, its texts with "{F}" for the file's folder, "{P}" for the
// folder above it, "{R}" for the rule's refusal and "{W}" for why others may
// write to the row's shared folder.
using Said = Shown;

struct Writer {
  std::string title;
  // The file's folder below the row's own folder, and the file's name there
  // ("{serial}" the headset's). The folder's last name is the one another
  // user makes in the folder above it, or that vorn makes in a raced run.
  std::string place;
  std::string file;
  bool device;  // run on both backends
  std::function<Invocation(const fs::path& folder)> run;
  // The refusal of their link at the file's name, and of their folder on
  // the way (named by the walk's `step`, as a folder vorn `use`s).
  Said at_link;
  Said at_folder;
  const char* step = "failed to open folder";
  const char* use = "fills";
  Race race = Race::None;
  // A raced run that ends otherwise than at_folder: when vorn makes the
  // folder itself (the refusal then "refusing to use folder"), or, with a
  // working folder swapped, "" for a run that lands the file.
  std::optional<Said> raced = std::nullopt;
  // What the user's file holds: what the writer can read first where the
  // user's own link leads it there.
  std::string mine = std::string(kMine);
};

std::string replaced(std::string text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

Shown filled(const Said& said, const fs::path& folder, const std::string& refusal,
             const std::string& why) {
  const auto fill = [&](const std::string& text) {
    return replaced(replaced(replaced(replaced(text, "{F}", folder.string()), "{P}",
                                      folder.parent_path().string()),
                             "{R}", refusal),
                    "{W}", why);
  };
  return {said.code, fill(said.out), fill(said.err)};
}

std::string kind_name(Kind k) {
  switch (k) {
    case Kind::Open: return "Open";
    case Kind::Group: return "Group";
    case Kind::CredentialsGroup: return "CredentialsGroup";
    case Kind::PrimaryGroup: return "PrimaryGroup";
    case Kind::Sticky: return "Sticky";
    case Kind::Own: return "Own";
    case Kind::OwnGroup: return "OwnGroup";
  }
  return "";
}

// Why others may write to a folder of the kind, as vorn says it.
std::string kind_reason(Kind k) {
  switch (k) {
    case Kind::Open: return vorn::test::mode_lets_others(0777);
    case Kind::Group: return vorn::test::group_lets_others(02770, "nogroup (gid 65534)");
    case Kind::CredentialsGroup:
      return vorn::test::group_lets_others(02770, vorn::test::kCredentialsGroupName);
    case Kind::PrimaryGroup: return vorn::test::group_lets_others(02770, "root (gid 0)", "nobody");
    case Kind::Sticky: return vorn::test::mode_lets_others(01777);
    case Kind::Own:
    case Kind::OwnGroup: break;
  }
  return "";
}

// The groups another user holds to act in a folder of the kind.
std::vector<gid_t> kind_groups(Kind k) {
  if (k == Kind::CredentialsGroup) return {vorn::test::kCredentialsGroup};
  if (k == Kind::PrimaryGroup) return {0};
  return {};
}

std::string plant_name(Plant p) {
  switch (p) {
    case Plant::FinalLink: return "FinalLink";
    case Plant::FolderOnTheWay: return "FolderOnTheWay";
    case Plant::Raced: return "Raced";
  }
  return "";
}

using Cell = std::tuple<Backend, Kind, Plant>;

// Gives `folder` the owner, group and mode of the kind.
void make_kind(const fs::path& folder, Kind kind) {
  fs::create_directories(folder);
  const gid_t group = kind == Kind::Group              ? vorn::test::kOtherUser
                      : kind == Kind::CredentialsGroup ? vorn::test::kCredentialsGroup
                                                       : 0;
  const mode_t modes[] = {0777, 02770, 02770, 02770, 01777, 0700, 0775};
  ASSERT_EQ(::chown(folder.c_str(), 0, group), 0);
  ASSERT_EQ(::chmod(folder.c_str(), modes[static_cast<int>(kind)]), 0);
}

// Makes `entry` (made already) the other user's, or leaves it the user's.
void give(const fs::path& entry, bool theirs) {
  if (theirs) {
    ASSERT_EQ(::lchown(entry.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
  }
}

const std::string kPerfStart =
    "Starting Perfetto capture (mode: standard) for 100ms...\n"
    "  Mode: General performance analysis: CPU scheduling, app markers, GPU perf counters, XR "
    "runtime. Identifies CPU vs GPU bottlenecks and frame drops.\n"
    "  Target app: com.example.game\n";

// What `audio mute` says when it cannot keep the level.
const std::string kNotMuted =
    "Audio operation failed: Not muted, as an unmute could not restore the volume: the level (7) "
    "could not be kept: ";
const std::string kSilence = "; `vorn audio set 0` silences it without keeping the level\n";
// Their folder on the way, refused where vorn meant to fill it.
const std::string kTheirFolderFilled =
    vorn::test::others_folder_text("failed to open folder", "{F}", {"{P}", "{W}"});

const std::vector<Writer>& writers() {
  static const std::vector<Writer> all = {
      {"config set", "cfg", "config.json", false,
       [](const fs::path& folder) {
         return Invocation{{"config", "set", "color", "false"}, {{"VORN_CONFIG_DIR", folder.string()}}};
       },
       {1, "", "Error: Failed to read config file {F}/config.json: {R}\n"},
       {1, "", "Error: Failed to read config file {F}/config.json: {R}\n"}, "failed to open folder",
       "reads", Race::MadeFolder,
       Said{1, "", "Error: Failed to determine config path: Failed to create config directory {F}: {R}\n"},
       "{}\n"},
      // A level that cannot be kept for unmuting leaves the headset as it
      // was: muting would lose the user's level.
      {"audio mute", "cfg", "pre-mute-volume-{serial}.txt", true,
       [](const fs::path& folder) {
         return Invocation{{"audio", "mute"}, {{"VORN_CONFIG_DIR", folder.string()}}};
       },
       {1, "", "Error: " + kNotMuted + "{R}" + kSilence},
       {1, "",
        "  WARN Using the default settings: Failed to read config file {F}/config.json: {R}\nError: " +
            kNotMuted + kTheirFolderFilled + kSilence},
       "failed to open folder", "reads", Race::MadeFolder,
       Said{1, "", "Error: " + kNotMuted + kTheirFolderFilled + kSilence},
       // A kept level, which a mute replaces: a file that holds none it
       // keeps, whosever it is.
       "11"},
      {"mcp server --log-file", "logs", "server.log", false,
       [](const fs::path& folder) {
         return Invocation{
             {"mcp", "server", "--log-output", "file", "--log-file", (folder / "server.log").string()},
             {},
             vorn::test::kInit};
       },
       {1, "", "Error: {R}\n"}, {1, "", "Error: {R}\n"}, "refusing to use folder", "fills",
       Race::MadeFolder},
      {"VORN_LOG_PATH", "logs", "vorn.log", false,
       [](const fs::path& folder) {
         return Invocation{{"mcp", "server"},
                           {{"VORN_LOG_PATH", (folder / "vorn.log").string()}},
                           vorn::test::kInit};
       },
       {1, "", "Error: {R}\n"}, {1, "", "Error: {R}\n"}, "refusing to use folder", "fills",
       Race::MadeFolder},
      // The run goes on without its transcript. (A warning's time stamp is
      // left out.)
      {"VORN_ADB_RECORD", "records", "adb.jsonl", false,
       [](const fs::path& folder) {
         return Invocation{{"adb", "shell", "echo", "ok"},
                           {{"VORN_ADB_RECORD", (folder / "adb.jsonl").string()}}};
       },
       {0, "ok\n", "  WARN VORN_ADB_RECORD: failed to append to {F}/adb.jsonl: {R}\n"},
       {0, "ok\n", "  WARN VORN_ADB_RECORD: failed to append to {F}/adb.jsonl: {R}\n"},
       "refusing to use folder", "fills", Race::MadeFolder},
      {"files pull", "pulled", "notes.txt", true,
       [](const fs::path& folder) {
         return Invocation{
             {"files", "pull", "/sdcard/Download/notes.txt", (folder / "notes.txt").string()}};
       },
       {1, "Pulling /sdcard/Download/notes.txt to {F}/notes.txt...\n",
        "Error: Failed to pull file\n\nCaused by:\n    ADB command failed: Failed to pull file: {R}\n"},
       {1, "Pulling /sdcard/Download/notes.txt to {F}/notes.txt...\n",
        "Error: Failed to pull file\n\nCaused by:\n    ADB command failed: Failed to pull file: {R}\n"},
       "failed to open folder", "fills", Race::WorkingFolder,
       Said{0, "Pulling /sdcard/Download/notes.txt to {F}/notes.txt...\nDownloaded: {F}/notes.txt (13 B)\n",
            ""}},
      {"adb pull", "copied", "notes.txt", true,
       [](const fs::path& folder) {
         return Invocation{
             {"adb", "pull", "/sdcard/Download/notes.txt", (folder / "notes.txt").string()}};
       },
       {1, "", "Error: IO error: {R}\n"}, {1, "", "Error: IO error: {R}\n"}, "failed to open folder",
       "fills", Race::WorkingFolder,
       Said{0, "1 file pulled. /sdcard/Download/notes.txt -> {F}/notes.txt\n", ""}},
      {"capture screenshot -o", "shots", "shot.png", true,
       [](const fs::path& folder) {
         return Invocation{{"capture", "screenshot", "-o", (folder / "shot.png").string()}};
       },
       {1, "Capturing screenshot...\n",
        "Error: Failed to write screenshot file\n\nCaused by:\n    {R}\n"},
       {1, "Capturing screenshot...\n",
        "Error: Failed to write screenshot file\n\nCaused by:\n    {R}\n"}},
      // What the stop says of the device's file is left out: its name has
      // the time in it.
      {"capture video stop --pull", "videos", "clip.mp4", true,
       [](const fs::path& folder) {
         return Invocation{{"capture", "video", "stop", "--pull", (folder / "clip.mp4").string()},
                           {},
                           std::nullopt,
                           {"capture", "video", "start"}};
       },
       {1, "Stopping video recording...\n",
        "Error: Failed to stop video recording\n\nCaused by:\n    Failed to pull file: Failed to "
        "pull video file: {R}\n"},
       {1, "Stopping video recording...\n",
        "Error: Failed to stop video recording\n\nCaused by:\n    Failed to pull file: Failed to "
        "pull video file: {R}\n"},
       "failed to open folder", "fills", Race::WorkingFolder,
       Said{0, "Stopping video recording...\nPulled to: {F}/clip.mp4\n", ""}},
      {"perf capture", "traces", "run1.pftrace", true,
       [](const fs::path& folder) {
         return Invocation{
             {"perf", "capture", "-o", "run1", "--duration", "100", "--app", "com.example.game"},
             {{"KTLW_PERFETTO_TRACES_PATH", folder.string()}}};
       },
       {1, kPerfStart, "Error: Capture failed: Failed to pull trace file: {R}\n"},
       {1, kPerfStart, "Error: IO error: {R}\n"}, "refusing to use folder", "fills",
       Race::MadeFolder},
      {"init", "home/.agents/skills/vorn-cli", "SKILL.md", false,
       [](const fs::path& folder) {
         return Invocation{{"init", "--no-prompt"},
                           {{"HOME", folder.parent_path().parent_path().parent_path().string()}}};
       },
       {1, "",
        "Initializing vorn-cli skill...\n\nError: Failed to write {F}/SKILL.md\n\nCaused by:\n    "
        "{R}\n"},
       {1, "",
        "Initializing vorn-cli skill...\n\nError: Failed to create {F}\n\nCaused by:\n    {R}\n"},
       "refusing to use folder", "fills", Race::MadeFolder},
      {"mcp install", "home/.cursor", "mcp.json", false,
       [](const fs::path& folder) {
         return Invocation{{"mcp", "install", "cursor", "--executable", "/bin/sh", "-y"},
                           {{"HOME", folder.parent_path().string()}}};
       },
       {1, "", "Error: Failed to lock configuration file\n\nCaused by:\n    {R}\n"},
       {1, "", "Error: Failed to create configuration directory\n\nCaused by:\n    {R}\n"},
       "refusing to use folder", "fills", Race::MadeFolder, std::nullopt, "{}\n"},
      {"generate-binding -o", "bindings", "vorn.ts", false,
       [](const fs::path& folder) {
         return Invocation{{"generate-binding", "typescript", "-o", folder.string()}};
       },
       {1, "", "Error: {R}\n"}, {1, "", "Error: {R}\n"}, "refusing to use folder", "fills",
       Race::MadeFolder},
      {"telemetry disable", "xdg/VexaXR/device_data", "tools_consent.txt", false,
       [](const fs::path& folder) {
         return Invocation{{"telemetry", "disable"},
                           {{"XDG_CONFIG_HOME", folder.parent_path().parent_path().string()}}};
       },
       {1, "",
        "Error: failed to lock consent file: {F}/tools_consent.txt\n\nCaused by:\n    {R}\n"},
       {1, "", "Error: failed to create directory: {F}\n\nCaused by:\n    {R}\n"},
       "refusing to use folder", "fills", Race::MadeFolder, std::nullopt,
       R"({"ConsentValue": 2, "UserConsentCachedValue": 2})"},
  };
  return all;
}

class SharedFolderWritersAsRoot
    : public vorn::test::AsRoot<::testing::TestWithParam<Cell>> {
 protected:
  SharedFolderWritersAsRoot()
      : sim(h.add_simulator(vorn::test::sim_with(
            R"({"files": {"/sdcard/Download/notes.txt": "pulled notes\n"}})"))) {}
  Backend backend() const { return std::get<0>(GetParam()); }
  Kind kind() const { return std::get<1>(GetParam()); }
  Plant plant() const { return std::get<2>(GetParam()); }
  bool shared() const { return kind() != Kind::Own && kind() != Kind::OwnGroup; }

  DeviceHarness h;
  vorn::test::HeadsetSim& sim;
};

std::string cell_name(const ::testing::TestParamInfo<Cell>& info) {
  const auto& [backend, kind, plant] = info.param;
  return (backend == Backend::Cli ? "Cli" : "Builtin") + ("_" + kind_name(kind)) + "_" +
         plant_name(plant);
}

std::vector<Cell> cells() {
  std::vector<Cell> out;
  for (Backend b : {Backend::Cli, Backend::Builtin}) {
    for (Kind k : {Kind::Open, Kind::Group, Kind::CredentialsGroup, Kind::PrimaryGroup,
                   Kind::Sticky, Kind::Own, Kind::OwnGroup}) {
      for (Plant p : {Plant::FinalLink, Plant::FolderOnTheWay, Plant::Raced}) {
        // Another user can take nothing of the user's in a sticky folder or
        // one of the user's alone: no race there.
        if (p == Plant::Raced && (k == Kind::Sticky || k == Kind::Own || k == Kind::OwnGroup)) {
          continue;
        }
        out.emplace_back(b, k, p);
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cells, SharedFolderWritersAsRoot, ::testing::ValuesIn(cells()), cell_name);

// What a run shows, less what changes from run to run: a log line's time
// stamp, and the name and size of a recording on the headset.
Shown steady(Shown r) {
  std::string err;
  for (std::size_t at = 0; at < r.err.size();) {
    std::size_t end = r.err.find('\n', at);
    end = end == std::string::npos ? r.err.size() : end + 1;
    std::string line = r.err.substr(at, end - at);
    if (line.size() > 4 && std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '-') {
      line = line.substr(line.find(' '));
    }
    err += line;
    at = end;
  }
  std::string out;
  for (std::size_t at = 0; at < r.out.size();) {
    std::size_t end = r.out.find('\n', at);
    end = end == std::string::npos ? r.out.size() : end + 1;
    const std::string line = r.out.substr(at, end - at);
    if (!line.starts_with("Video saved to device: ") && !line.starts_with("File size: ")) {
      out += line;
    }
    at = end;
  }
  return {r.code, out, err};
}

TEST_P(SharedFolderWritersAsRoot, NoWriteReachesAnotherFile) {
  // The other user's primary group is the user's in the run's account
  // databases alone.
  std::optional<vorn::test::AccountFiles> accounts;
  if (kind() == Kind::PrimaryGroup) {
    if (!vorn::test::AccountFiles::can_bind()) {
      GTEST_SKIP() << vorn::test::needs_right_of_root("make a mount namespace");
    }
    accounts.emplace(h.workdir() / "accounts",
                     std::vector{vorn::test::kNobodyInRootsGroup});
  }
  int row = 0;
  for (const auto& w : writers()) {
    ++row;
    if (!w.device && backend() == Backend::Builtin) continue;
    if (plant() == Plant::Raced && w.race == Race::None) continue;
    SCOPED_TRACE(w.title);
    const fs::path folder = h.workdir() / ("w" + std::to_string(row)) / w.place;
    const std::string file = replaced(w.file, "{serial}", sim.serial());
    const fs::path target = folder / file;
    // The user's file elsewhere, in a folder of the user's alone.
    const fs::path mine_dir = h.workdir() / ("mine" + std::to_string(row));
    const fs::path mine = vorn::test::write_file(mine_dir / "file", w.mine, 0600);
    std::optional<vorn::test::Planter> planter;
    std::string refusal;
    Said expected;
    switch (plant()) {
      case Plant::FinalLink:
        fs::create_directories(folder.parent_path());
        make_kind(folder, kind());
        fs::create_symlink(mine, target);
        give(target, shared());
        refusal = vorn::test::planted_link_text(target, {folder, kind_reason(kind())});
        expected = w.at_link;
        break;
      case Plant::FolderOnTheWay:
        make_kind(folder.parent_path(), kind());
        fs::create_directory(folder);
        fs::create_symlink(mine, target);
        give(target, shared());
        give(folder, shared());
        refusal = vorn::test::others_folder_text(
            w.step, folder, {folder.parent_path(), kind_reason(kind())}, w.use);
        expected = w.at_folder;
        break;
      case Plant::Raced:
        if (w.race == Race::MadeFolder) {
          make_kind(folder.parent_path(), kind());
          planter.emplace(folder.parent_path(), mine, "^" + folder.filename().string() + "$",
                          vorn::test::kOtherUser, std::vector<std::string>{file}, 1, false,
                          kind_groups(kind()));
          refusal = vorn::test::others_folder_text(
              "refusing to use folder", folder, {folder.parent_path(), kind_reason(kind())});
        } else {
          fs::create_directories(folder.parent_path());
          make_kind(folder, kind());
          planter.emplace(folder, mine, "^\\.vorn_pull\\.", vorn::test::kOtherUser,
                          std::vector<std::string>{file}, 1, false, kind_groups(kind()));
        }
        expected = w.raced.value_or(w.at_folder);
        break;
    }
    const auto mine_before = vorn::test::file_tree_contents(mine_dir);
    const auto folder_before = vorn::test::file_tree_contents(folder);
    const Invocation run = w.run(folder);
    const auto vorn = [&](const std::vector<std::string>& args) {
      std::vector<std::string> argv = {VORN_BINARY};
      argv.insert(argv.end(), args.begin(), args.end());
      if (planter) argv = planter->on_its_processor(std::move(argv));
      if (accounts) argv = accounts->around(argv);
      const std::string program = argv.front();
      argv.erase(argv.begin());
      return steady(vorn::test::shown(h.run_program(program, argv, backend(), run.env, run.input)));
    };
    if (!run.before.empty()) {
      const Shown started = vorn(run.before);
      EXPECT_EQ(started.code, 0) << started;
    }
    const Shown r = vorn(run.args);
    if (planter) planter->stop();
    if (!shared()) {
      // The user's own link, or their own folder holding it: followed.
      EXPECT_EQ(r.code, 0) << r;
      EXPECT_NE(vorn::test::file_tree_contents(mine_dir), mine_before) << "not written through";
      EXPECT_TRUE(fs::is_symlink(target));
      continue;
    }
    EXPECT_EQ(r, filled(expected, folder, refusal, kind_reason(kind())));
    EXPECT_EQ(vorn::test::file_tree_contents(mine_dir), mine_before);
    // Nothing made beside their link, or in their folder.
    if (plant() != Plant::Raced) {
      EXPECT_EQ(vorn::test::file_tree_contents(folder), folder_before);
    }
    if (plant() == Plant::Raced) {
      // Theirs, as they left it: their link alone.
      for (const auto& theirs : planter->swapped()) {
        EXPECT_EQ(vorn::test::file_tree_contents(theirs),
                  (std::map<std::string, std::string>{{file, "-> " + mine.string()}}))
            << theirs;
      }
      if (w.race == Race::MadeFolder) {
        EXPECT_EQ(planter->swapped().size(), 1u);
      } else {
        // The built-in client's own pull of a file writes through the
        // folder it holds: no working folder to swap.
        const bool working = backend() == Backend::Cli;
        EXPECT_EQ(planter->swapped().size(), working ? 1u : 0u);
        EXPECT_EQ(r.code == 0, fs::is_regular_file(fs::symlink_status(target))) << target;
      }
    }
  }
}

}  // namespace shared_folder_writers
