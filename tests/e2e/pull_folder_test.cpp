// Folders pulled from the simulated headset with `vorn adb pull` (the adb
// executable, the built-in client) and `vorn files pull`: the local tree is
// the one Debian's adb makes for the same command, whichever way vorn
// reached the device, and a pull that fails leaves no part of a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "adb/cli_backend.hpp"
#include "adb/library_backend.hpp"
#include "core/files.hpp"
#include "e2e/device_e2e.hpp"
#include "support/adb_failure.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::HeadsetSim;
using vorn::test::Shown;
using vorn::test::shown;
using vorn::test::success;
using Tree = std::map<std::string, std::string>;
namespace fs = std::filesystem;

const char* const kFolders = R"({"files": {
  "/sdcard/Pics/a.txt": "alpha",
  "/sdcard/Pics/b.txt": "bravo!",
  "/sdcard/Pics/sub/c.txt": "charlie",
  "/sdcard/Pics/sub/none": {"dir": true},
  "/sdcard/Void": {"dir": true},
  "/sdcard/Odd/fine.txt": "fine",
  "/sdcard/Odd/red\u001b[31m.txt": "escape",
  "/sdcard/Linked/a.txt": "alpha",
  "/sdcard/Linked/to-a": {"link": "a.txt"},
  "/sdcard/Linked/gone": {"link": "/sdcard/nowhere"}
}})";

const Tree kPics = {{"a.txt", "alpha"},
                    {"b.txt", "bravo!"},
                    {"sub", "/"},
                    {"sub/c.txt", "charlie"},
                    {"sub/none", "/"}};

class PullFolder : public ::testing::TestWithParam<Backend> {
 protected:
  PullFolder() : sim(h.add_simulator(vorn::test::sim_with(kFolders))) {
    fs::create_directories(h.workdir() / "work/there");
  }
  Shown run(const std::vector<std::string>& args) const {
    return shown(h.run_vorn(args, GetParam()));
  }
  // What the working folder holds.
  Tree work() const { return vorn::test::file_tree_contents(h.workdir() / "work"); }

  DeviceHarness h;
  HeadsetSim& sim;
};

INSTANTIATE_TEST_SUITE_P(Backends, PullFolder, ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

// Each command against the tree Debian's adb 29 leaves for it: a new name
// becomes the folder, an existing folder gets it under its own name, with
// or without a trailing "/".
TEST_P(PullFolder, LandsAsAdbPutsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string lands;  // under work/
  } cases[] = {
      {{"adb", "pull", "/sdcard/Pics", "work/new"},
       "1 file pulled. /sdcard/Pics -> work/new\n", "new"},
      {{"adb", "pull", "/sdcard/Pics/", "work/new"},
       "1 file pulled. /sdcard/Pics/ -> work/new\n", "new"},
      {{"adb", "pull", "/sdcard/Pics", "work/there"},
       "1 file pulled. /sdcard/Pics -> work/there\n", "there/Pics"},
      {{"adb", "pull", "/sdcard/Pics/", "work/there/"},
       "1 file pulled. /sdcard/Pics/ -> work/there/\n", "there/Pics"},
      {{"files", "pull", "/sdcard/Pics", "work/new"},
       "Pulling /sdcard/Pics to work/new...\nDownloaded: work/new (unknown)\n", "new"},
      {{"files", "pull", "/sdcard/Pics/", "work/new"},
       "Pulling /sdcard/Pics/ to work/new...\nDownloaded: work/new (unknown)\n", "new"},
      {{"files", "pull", "/sdcard/Pics", "work/there"},
       "Pulling /sdcard/Pics to work/there...\nDownloaded: work/there/Pics (unknown)\n",
       "there/Pics"},
      {{"files", "pull", "/sdcard/Pics/", "work/there/"},
       "Pulling /sdcard/Pics/ to work/there/...\nDownloaded: work/there/Pics (unknown)\n",
       "there/Pics"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " pull " + c.args[2] + " " + c.args[3]);
    EXPECT_EQ(run(c.args), success(c.out));
    Tree expected = vorn::test::tree_under(c.lands, kPics);
    expected["there"] = "/";
    EXPECT_EQ(work(), expected);
    fs::remove_all(h.workdir() / "work" / c.lands);
  }
}

// Without a destination both commands pull into the working folder, as
// ./Pics; an empty folder pulls as an empty folder.
TEST_P(PullFolder, IntoTheWorkingFolderAndEmptyFolders) {
  EXPECT_EQ(run({"adb", "pull", "/sdcard/Pics/"}),
            success("1 file pulled. /sdcard/Pics/ -> ./\n"));
  EXPECT_EQ(vorn::test::file_tree_contents(h.workdir() / "Pics"), kPics);
  fs::remove_all(h.workdir() / "Pics");
  EXPECT_EQ(run({"files", "pull", "/sdcard/Pics"}),
            success("Pulling /sdcard/Pics to ....\nDownloaded: ./Pics (unknown)\n"));
  EXPECT_EQ(vorn::test::file_tree_contents(h.workdir() / "Pics"), kPics);

  EXPECT_EQ(run({"adb", "pull", "/sdcard/Void", "work/void"}),
            success("1 file pulled. /sdcard/Void -> work/void\n"));
  EXPECT_EQ(run({"files", "pull", "/sdcard/Void", "work/there"}),
            success("Pulling /sdcard/Void to work/there...\nDownloaded: work/there/Void (unknown)\n"));
  EXPECT_EQ(work(), (Tree{{"there", "/"}, {"there/Void", "/"}, {"void", "/"}}));
}

// A name the headset lists that cannot be a local file name is skipped with
// a warning, shown escaped; the rest of the folder is pulled.
TEST_P(PullFolder, ANameThatCannotBeALocalNameIsSkipped) {
  for (const char* command : {"adb", "files"}) {
    SCOPED_TRACE(command);
    auto r = run({command, "pull", "/sdcard/Odd", "work/odd"});
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_NE(r.err.find("Skipped \"/sdcard/Odd/red\\u{1b}[31m.txt\": its name cannot be a local "
                         "file name\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("red\x1b"), std::string::npos) << r.err;
    EXPECT_EQ(work(), (Tree{{"odd", "/"}, {"odd/fine.txt", "fine"}, {"there", "/"}}));
    fs::remove_all(h.workdir() / "work/odd");
  }
}

// A link in the folder is pulled as the file it leads to; one that leads
// nowhere is passed over with a warning naming it, and the rest comes.
TEST_P(PullFolder, ALinkThatLeadsNowhereIsSkipped) {
  // The reason is the device's (the built-in client's) or adb's own words.
  const std::string by_adb =
      "failed to stat remote object '/sdcard/Linked/gone': No such file or directory\n";
  const std::pair<const char*, std::string> cases[] = {
      {"adb", GetParam() == Backend::Cli ? by_adb : "open failed: No such file or directory\n"},
      {"files", "adb: error: " + by_adb},
  };
  for (const auto& [command, reason] : cases) {
    SCOPED_TRACE(command);
    auto r = run({command, "pull", "/sdcard/Linked", "work/linked"});
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_NE(r.err.find(" Skipped link \"/sdcard/Linked/gone\": " + reason), std::string::npos)
        << r.err;
    EXPECT_EQ(work(), (Tree{{"linked", "/"},
                            {"linked/a.txt", "alpha"},
                            {"linked/to-a", "alpha"},
                            {"there", "/"}}));
    fs::remove_all(h.workdir() / "work/linked");
  }
}

// A folder cannot replace a file: nothing is written and the file stays.
TEST_P(PullFolder, AFolderOverAFileIsRefused) {
  vorn::test::write_file(h.workdir() / "work/file", "mine");
  auto adb = run({"adb", "pull", "/sdcard/Pics", "work/file"});
  EXPECT_EQ(adb.code, 1) << adb;
  EXPECT_EQ(adb.out, "");
  auto files = run({"files", "pull", "/sdcard/Pics", "work/file"});
  EXPECT_EQ(files, (Shown{1, "Pulling /sdcard/Pics to work/file...\n",
                          "Error: Failed to pull file\n\nCaused by:\n    ADB command failed: "
                          "Failed to pull file: failed to create directory `work/file`: File "
                          "exists\n"}));
  EXPECT_EQ(adb.err, "Error: IO error: failed to create directory `work/file`: File exists\n");
  EXPECT_EQ(work(), (Tree{{"file", "mine"}, {"there", "/"}}));
}

// A headset that stops in the middle of a folder: the pull ends at the
// silence ceiling with no part of a file and no working file left, through
// each backend and the file commands.
TEST(PullFolderStalled, LeavesNoPartOfAFile) {
  DeviceHarness h;
  vorn::test::InProcessEnv env(h, Backend::Builtin);
  auto& sim = h.add_simulator(vorn::test::sim_with(
      R"({"sync": {"stall_after": 1000}, "files": {"/sdcard/F/big.bin": ")" +
      std::string(4000, 'x') + R"(", "/sdcard/F/small.txt": "small"}})"));
  const vorn::adb::Ceilings ceilings{std::chrono::seconds(10), std::chrono::milliseconds(1500)};
  vorn::adb::CliBackend cli(DeviceHarness::adb_path(), sim.serial());
  vorn::adb::LibraryBackend builtin(DeviceHarness::adb_path(), sim.serial());
  cli.set_ceilings(ceilings);
  builtin.set_ceilings(ceilings);
  for (vorn::adb::AdbBackend* b : {static_cast<vorn::adb::AdbBackend*>(&cli),
                                   static_cast<vorn::adb::AdbBackend*>(&builtin)}) {
    SCOPED_TRACE(b->debug_text());
    vorn::test::TempDir dir;
    EXPECT_EQ(vorn::test::adb_failure_of([&] { b->pull("/sdcard/F", (dir / "out").string()); }),
              R"(IoError("nothing came from the device for 1.5 s"))");
    EXPECT_EQ(vorn::test::file_tree_contents(dir.path()), (Tree{{"out", "/"}}));
  }
  auto client = vorn::core::FilesClient(DeviceHarness::adb_path(), sim.serial());
  client.set_ceilings(ceilings);
  vorn::test::TempDir dir;
  try {
    client.pull_file("/sdcard/F", (dir / "out").string());
    ADD_FAILURE() << "a stalled pull succeeded";
  } catch (const vorn::core::FilesError& e) {
    EXPECT_STREQ(e.what(),
                 "ADB command failed: Failed to pull file: Timed out: nothing came from the "
                 "device for 1.5 s\n");
  }
  EXPECT_EQ(vorn::test::file_tree_contents(dir.path()), (Tree{{"out", "/"}}));
}

// adb is given the exact bytes of the writer's temporary, so a local name
// that is not UTF-8 gets the whole file and nothing lands beside it.
TEST(PullFile, ALocalNameThatIsNotUtf8GetsTheWholeFile) {
  DeviceHarness h;
  vorn::test::InProcessEnv env(h, Backend::Cli);
  auto& sim = h.add_simulator(vorn::test::sim_with(R"({"files": {"/sdcard/x.txt": "whole"}})"));
  vorn::test::TempDir dir;
  const std::string name = "caf\xe9.txt";
  vorn::core::FilesClient(DeviceHarness::adb_path(), sim.serial())
      .pull_file("/sdcard/x.txt", (dir / name).string());
  vorn::adb::CliBackend(DeviceHarness::adb_path(), sim.serial())
      .pull("/sdcard/x.txt", (dir / "th\xe9.txt").string());
  EXPECT_EQ(vorn::test::file_tree_contents(dir.path()),
            (Tree{{name, "whole"}, {"th\xe9.txt", "whole"}}));
}

}  // namespace
