// Programs vorn runs to write a file for it (adb pulling a recording, a
// trace, a file): while they write in a folder anyone may write to whose
// sticky bit keeps each entry to its owner (as /tmp), another user watches
// that folder and puts a link to the user's own file at every name the
// moment it is free. The user's file stays as it was, and each run brings
// its file whole. The file put in place is the one vorn synced, and an adb
// that cannot see vorn's processes reaches where it is told to write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "e2e/device_e2e.hpp"
#include "e2e/mcp_harness.hpp"
#include "support/as_root.hpp"
#include "support/file_tree.hpp"
#include "support/planter.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace child_writers {

using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::EnvList;
using vorn::test::HeadsetSim;
using vorn::test::Shown;
using vorn::test::shown;
namespace fs = std::filesystem;

constexpr std::string_view kMine = "the user's own notes\n";
const std::string kDeviceTrace = "/data/misc/perfetto-traces/trace";

class ChildWriters : public ::testing::Test {
 protected:
  ChildWriters()
      : sim(h.add_simulator(vorn::test::sim_with(
            R"({"files": {"/sdcard/Download/notes.txt": "pulled notes\n"}})"))) {
    fs::create_directory(shared());
    fs::permissions(shared(), fs::perms(01777));
    vorn::test::write_file(mine(), kMine);
    fs::permissions(mine(), fs::perms(0600));
  }
  fs::path shared() const { return h.workdir() / "shared"; }
  fs::path mine() const { return h.workdir() / "mine.txt"; }
  Shown run(const std::vector<std::string>& args, const EnvList& env = {},
            Backend backend = Backend::Cli) const {
    return shown(h.run_vorn(args, backend, env));
  }
  // A run on the planter's processor, with `input` (when given) as its input.
  vorn::platform::ProcessResult run_beside(const vorn::test::Planter& planter,
                                           const std::vector<std::string>& args,
                                           const EnvList& env = {},
                                           std::optional<std::string> input = std::nullopt) const {
    std::vector<std::string> argv = {VORN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    argv = planter.on_its_processor(std::move(argv));
    const std::string program = argv.front();
    argv.erase(argv.begin());
    return h.run_program(program, argv, Backend::Cli, env, std::move(input));
  }
  std::string device(const std::string& line) const {
    return h.adb({"-s", sim.serial(), "shell", line}).out;
  }
  // Stops a recording started here; the device's path of the video.
  std::string recorded(const vorn::test::Planter& planter, const std::vector<std::string>& stop) {
    EXPECT_EQ(run({"capture", "video", "start"}).code, 0);
    const auto r = shown(run_beside(planter, stop));
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_EQ(r.err.find("/proc/"), std::string::npos) << r;
    std::smatch m;
    static const std::regex saved("Video saved to device: (\\S+)\n");
    return std::regex_search(r.out, m, saved) ? m[1].str() : std::string();
  }
  // A trace captured through the assistant's tool into the shared folder;
  // the tool's answer.
  std::string traced_by_assistant(const vorn::test::Planter& planter,
                                  const std::string& name) const {
    const auto answer = run_beside(
        planter, {"mcp", "server", "--log-output", "none"},
        {{"KTLW_PERFETTO_TRACES_PATH", shared().string()}},
        vorn::test::kInit + vorn::test::call_line(1, "capture_perfetto_trace",
                                                  nlohmann::json{{"duration_ms", 100},
                                                                 {"app", "com.example.game"},
                                                                 {"output_name", name}}
                                                      .dump()));
    EXPECT_EQ(answer.exit_code, 0) << answer.err;
    return answer.out;
  }

  DeviceHarness h;
  HeadsetSim& sim;
};

class ChildWritersAsRoot : public vorn::test::AsRoot<ChildWriters> {};

// Every child writer, with the other user's planter watching the shared
// folder the whole time: the file lands whole, the user's own file is
// untouched, and the headset's copy of a trace goes only once the trace is
// in place.
TEST_F(ChildWritersAsRoot, ALinkPlantedWhileTheChildWritesIsNotWrittenThrough) {
  vorn::test::Planter planter(shared(), mine());

  const std::string video =
      recorded(planter, {"capture", "video", "stop", "--pull", (shared() / "clip.mp4").string()});
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(vorn::test::read_file(shared() / "clip.mp4"), device("cat " + video));
  EXPECT_FALSE(fs::is_symlink(shared() / "clip.mp4"));

  const auto trace = shown(run_beside(
      planter, {"perf", "capture", "-o", "run1", "--duration", "100", "--app", "com.example.game"},
      {{"KTLW_PERFETTO_TRACES_PATH", shared().string()}}));
  EXPECT_EQ(trace.code, 0) << trace;
  EXPECT_TRUE(
      vorn::test::read_file(shared() / "run1.pftrace").starts_with("SIMULATED-PERFETTO-TRACE\n"));
  EXPECT_EQ(device("ls " + kDeviceTrace + " 2>&1"),
            "ls: " + kDeviceTrace + ": No such file or directory\n");

  const std::string answer = traced_by_assistant(planter, "run2");
  EXPECT_NE(answer.find(R"(\"success\": true)"), std::string::npos) << answer;
  EXPECT_TRUE(
      vorn::test::read_file(shared() / "run2.pftrace").starts_with("SIMULATED-PERFETTO-TRACE\n"));
  EXPECT_EQ(device("ls " + kDeviceTrace + " 2>&1"),
            "ls: " + kDeviceTrace + ": No such file or directory\n");

  for (const std::string command : {"files", "adb"}) {
    const fs::path to = shared() / (command + ".txt");
    EXPECT_EQ(
        run_beside(planter, {command, "pull", "/sdcard/Download/notes.txt", to.string()}).exit_code,
        0)
        << command;
    EXPECT_EQ(vorn::test::read_file(to), "pulled notes\n") << command;
  }

  const auto planted = planter.stop();
  EXPECT_FALSE(planted.empty());
  EXPECT_EQ(vorn::test::read_file(mine()), kMine);
  struct stat st {};
  ASSERT_EQ(::stat(mine().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// In a folder others may change with no sticky bit to keep the user's
// entries to the user (0777, or a 2770 folder of a group the other user is
// in), the other user removes a child writer's new working folder and puts a
// folder of their own at its name, with a link to the user's file where the
// child will write: the moment it is made, or once vorn has proven it its own
// and given it its mode (where, empty, it could still be removed; from then
// on it holds an entry of its own and can only be renamed). vorn leaves their
// folder alone and takes another name: the user's file stays as it was, each
// run brings its file, and nothing it says names a path into a descriptor.
TEST_F(ChildWritersAsRoot, AWorkingFolderAnotherUserSwappedIsNotTaken) {
  struct Shared {
    const char* name;
    mode_t mode;
    gid_t group;
  };
  const Shared folders[] = {{"open", 0777, 0}, {"group", 02770, vorn::test::kOtherUser}};
  for (const auto& f : folders) {
    for (const bool when_mode_given : {false, true}) {
      SCOPED_TRACE(std::string(f.name) + (when_mode_given ? ", once proven" : ", when made"));
      const fs::path dir = h.workdir() / (std::string(f.name) + (when_mode_given ? "-proven" : ""));
      fs::create_directory(dir);
      ASSERT_EQ(::chown(dir.c_str(), 0, f.group), 0);
      ASSERT_EQ(::chmod(dir.c_str(), f.mode), 0);
      struct Writer {
        std::string title;
        std::vector<std::string> args;
        std::string made;  // the name the child writes, in the folder
        EnvList env = {};
      };
      const Writer writers[] = {
          {"files pull", {"files", "pull", "/sdcard/Download/notes.txt", (dir / "f.txt").string()},
           "f.txt"},
          {"adb pull", {"adb", "pull", "/sdcard/Download/notes.txt", (dir / "a.txt").string()},
           "a.txt"},
          {"adb pull of a folder", {"adb", "pull", "/sdcard/Download", (dir / "d").string()}, "d"},
          {"perf capture",
           {"perf", "capture", "-o", "run1", "--duration", "100", "--app", "com.example.game"},
           "run1.pftrace",
           {{"KTLW_PERFETTO_TRACES_PATH", dir.string()}}},
          {"capture video stop --pull", {}, "clip.mp4"},
      };
      for (const auto& w : writers) {
        SCOPED_TRACE(w.title);
        vorn::test::Planter planter(dir, mine(), "^\\.vorn_pull\\.", vorn::test::kOtherUser,
                                    {w.made}, 1, when_mode_given);
        if (w.args.empty()) {
          EXPECT_FALSE(
              recorded(planter, {"capture", "video", "stop", "--pull", (dir / w.made).string()})
                  .empty());
        } else {
          const auto r = shown(run_beside(planter, w.args, w.env));
          EXPECT_EQ(r.code, 0) << r;
          EXPECT_EQ(r.out.find("/proc/"), std::string::npos) << r;
          EXPECT_EQ(r.err.find("/proc/"), std::string::npos) << r;
        }
        planter.stop();
        ASSERT_EQ(planter.swapped().size(), 1u);
        // Theirs, as they left it.
        const fs::path theirs = planter.swapped()[0];
        EXPECT_EQ(vorn::test::file_tree(theirs), std::set<std::string>{w.made}) << theirs;
        EXPECT_TRUE(fs::is_symlink(theirs / w.made)) << theirs;
        const fs::path pulled =
            fs::is_directory(dir / w.made) ? dir / w.made / "notes.txt" : dir / w.made;
        EXPECT_TRUE(fs::is_regular_file(pulled)) << pulled;
        EXPECT_FALSE(fs::is_symlink(dir / w.made));
        EXPECT_EQ(vorn::test::read_file(mine()), kMine);
      }
      EXPECT_EQ(vorn::test::read_file(dir / "f.txt"), "pulled notes\n");
      EXPECT_EQ(vorn::test::read_file(dir / "d" / "notes.txt"), "pulled notes\n");
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(mine().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// What a child wrote is the file vorn syncs and then puts in place: every
// descriptor vorn syncs is noted (a library preloaded into it), and the file
// at the destination is one of them.
TEST_F(ChildWriters, TheFileInPlaceIsTheOneSynced) {
  const fs::path log = h.workdir() / "synced";
  EnvList noted = vorn::test::preload_env(VORN_FSYNC_LOG_LIBRARY);
  noted.emplace_back("VORN_FSYNC_LOG", log.string());
  fs::create_directory(h.workdir() / "out");
  const auto synced = [&] {
    std::set<std::pair<dev_t, ino_t>> inodes;
    std::ifstream in(log);
    std::string program;
    unsigned long long dev = 0, ino = 0;
    while (in >> program >> dev >> ino) {
      if (program == "vorn") inodes.emplace(static_cast<dev_t>(dev), static_cast<ino_t>(ino));
    }
    return inodes;
  };
  const auto inode = [](const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return std::pair{st.st_dev, st.st_ino};
  };
  for (const fs::path& folder : {h.workdir() / "out", shared()}) {
    SCOPED_TRACE(folder.string());
    fs::remove(log);
    EXPECT_EQ(run({"capture", "video", "start"}).code, 0);
    const auto r =
        run({"capture", "video", "stop", "--pull", (folder / "clip.mp4").string()}, noted);
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_TRUE(synced().contains(inode(folder / "clip.mp4")));

    fs::remove(log);
    EnvList traced = noted;
    traced.emplace_back("KTLW_PERFETTO_TRACES_PATH", folder.string());
    const auto trace =
        run({"perf", "capture", "-o", "run1", "--duration", "100", "--app", "com.example.game"},
            traced);
    EXPECT_EQ(trace.code, 0) << trace;
    EXPECT_TRUE(synced().contains(inode(folder / "run1.pftrace")));
  }
}

// An adb in a process and mount namespace of its own (as a Windows adb.exe
// run from WSL, or a confined package) sees none of vorn's processes under
// /proc: it is told a plain path, and every way of pulling through it works.
class AdbElsewhereAsRoot : public ChildWritersAsRoot {};

TEST_F(AdbElsewhereAsRoot, AnAdbThatCannotSeeVornsProcessesWritesWhereItIsTold) {
  if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << vorn::test::needs_right_of_root("make a process namespace");
  }
  const fs::path adb = h.workdir() / "adb-elsewhere";
  vorn::test::write_file(adb, "#!/bin/sh\nexec unshare --pid --fork --mount-proc " +
                                  DeviceHarness::adb_path() + " \"$@\"\n");
  fs::permissions(adb, fs::perms(0755));
  const EnvList elsewhere = {{"VORN_ADB_PATH", adb.string()}};
  fs::create_directory(h.workdir() / "out");
  for (const fs::path& folder : {h.workdir() / "out", shared()}) {
    SCOPED_TRACE(folder.string());
    for (const auto& words :
         {std::vector<std::string>{"files", "pull"}, std::vector<std::string>{"adb", "pull"}}) {
      auto args = words;
      args.insert(args.end(),
                  {"/sdcard/Download/notes.txt", (folder / (words[0] + ".txt")).string()});
      EXPECT_EQ(run(args, elsewhere).code, 0) << run(args, elsewhere);
      EXPECT_EQ(vorn::test::read_file(folder / (words[0] + ".txt")), "pulled notes\n");
      args = words;
      args.insert(args.end(), {"/sdcard/Download", (folder / (words[0] + "-folder")).string()});
      EXPECT_EQ(run(args, elsewhere).code, 0) << run(args, elsewhere);
      EXPECT_EQ(vorn::test::read_file(folder / (words[0] + "-folder") / "notes.txt"),
                "pulled notes\n");
    }
    EXPECT_EQ(run({"capture", "video", "start"}, elsewhere).code, 0);
    const auto r =
        run({"capture", "video", "stop", "--pull", (folder / "clip.mp4").string()}, elsewhere);
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_TRUE(fs::is_regular_file(folder / "clip.mp4"));
    const auto trace =
        run({"perf", "capture", "-o", "run1", "--duration", "100", "--app", "com.example.game"},
            {elsewhere[0], {"KTLW_PERFETTO_TRACES_PATH", folder.string()}});
    EXPECT_EQ(trace.code, 0) << trace;
    EXPECT_TRUE(fs::is_regular_file(folder / "run1.pftrace"));
  }
}

}  // namespace child_writers
