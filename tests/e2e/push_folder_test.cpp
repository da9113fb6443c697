// Folders pushed to the simulated headset with `vorn adb push` and `vorn
// files push` (the adb executable, the built-in client) beside Debian's adb
// itself: the tree lands where adb puts it, its empty folders too, and a push
// that stops says how many files went, which failed and why.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adb/cli_backend.hpp"
#include "adb/library_backend.hpp"
#include "e2e/device_e2e.hpp"
#include "support/adb_failure.hpp"
#include "support/file_tree.hpp"
#include "support/processes.hpp"
#include "util/text.hpp"

namespace {

using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::HeadsetSim;
using vorn::test::Shown;
using vorn::test::shown;
using vorn::test::success;
using Tree = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// A headset that makes a pushed file's folders itself (the default
// scenario's fixed_push_mkdir), on which adb 29 leaves the empty ones out,
// and one that does not, for which adb makes every folder first.
const char* const kWithoutFolderMaking = R"({"features": ["shell_v2", "stat_v2", "ls_v2"]})";

// The pushed folder: names with a blank and beyond ASCII, a program, empty
// folders at two depths, and a FIFO that every way passes over.
const Tree kEdge = {{"a file.txt", "alpha"},     {"empty dir", "/"},
                    {"run.sh", "#!/bin/sh\n"},   {"\u00fcn\u00ef", "/"},
                    {"\u00fcn\u00ef/deep", "/"}, {"\u00fcn\u00ef/\u00df.txt", "beta"}};

Tree without_empty_folders(const Tree& tree) {
  Tree kept;
  for (const auto& [path, content] : tree) {
    const bool holds = content != "/" || std::any_of(tree.begin(), tree.end(), [&](const auto& e) {
                         return e.first.starts_with(path + "/") && e.second != "/";
                       });
    if (holds) kept.emplace(path, content);
  }
  return kept;
}

class PushFolder : public ::testing::TestWithParam<Backend> {
 protected:
  PushFolder() {
    const fs::path edge = h.workdir() / "edge";
    for (const auto& [path, content] : kEdge) {
      if (content == "/") {
        fs::create_directories(edge / path);
      } else {
        vorn::test::write_file(edge / path, content, path == "run.sh" ? 0755 : 0644);
      }
    }
    ::mkfifo((edge / "fifo").c_str(), 0644);
  }
  Shown run(const Lines& args) const { return shown(h.run_vorn(args, GetParam())); }
  // What the headset holds under `remote`, pulled by Debian's adb.
  Tree pulled(const HeadsetSim& sim, const std::string& remote, const std::string& into) const {
    const auto back = h.workdir() / "back" / into;
    fs::create_directories(back.parent_path());
    EXPECT_EQ(h.adb({"-s", sim.serial(), "pull", remote, back.string()}).exit_code, 0) << remote;
    return vorn::test::file_tree_contents(back);
  }

  DeviceHarness h;
};

INSTANTIATE_TEST_SUITE_P(Backends, PushFolder, ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

// Into a new name and into a folder that is there, on a headset that makes a
// file's folders and on one that does not: vorn's two commands leave the
// tree adb leaves, with the empty folders adb 29 leaves out on the first,
// and nothing beside it; each says where the folder went and what of it.
TEST_P(PushFolder, LandsWhereAdbPutsIt) {
  const std::string skipped = "vorn: skipping special file \"edge/fifo\" (a FIFO)\n";
  struct Way {
    std::string name;
    bool adb_itself;
  };
  const Way ways[] = {{"adb push", false}, {"files push", false}, {"adb itself", true}};
  int n = 0;
  for (const bool makes_folders : {true, false}) {
    SCOPED_TRACE(makes_folders ? "a headset that makes folders" : "one that does not");
    auto& sim = h.add_simulator(makes_folders ? vorn::test::SimOptions{}
                                              : vorn::test::sim_with(kWithoutFolderMaking));
    for (const bool there : {false, true}) {
      for (const auto& way : ways) {
        SCOPED_TRACE(way.name + (there ? " into a folder that is there" : " to a new name"));
        const std::string top = fmt::format("/sdcard/c{}", n++);
        ASSERT_EQ(h.adb({"-s", sim.serial(), "shell", "mkdir -p " + top + "/exist"}).exit_code, 0);
        const std::string remote = top + (there ? "/exist" : "/new");
        const std::string went = there ? remote + "/edge" : remote;
        const auto mark = sim.mark();
        if (way.adb_itself) {
          const auto edge = (h.workdir() / "edge").string();
          EXPECT_EQ(h.adb({"-s", sim.serial(), "push", edge, remote}).exit_code, 0);
        } else if (way.name == "adb push") {
          EXPECT_EQ(run({"-d", sim.serial(), "adb", "push", "edge", remote}),
                    (Shown{0, "3 files pushed, 1 skipped. edge -> " + remote + "\n", skipped}));
        } else {
          EXPECT_EQ(run({"-d", sim.serial(), "files", "push", "edge", remote}),
                    (Shown{0,
                           "Pushing edge to " + remote + "...\nUploaded: " + went +
                               " (3 files, 1 skipped, 19 B)\n",
                           skipped}));
        }
        const Tree edge = way.adb_itself && makes_folders ? without_empty_folders(kEdge) : kEdge;
        Tree expected =
            vorn::test::tree_under("exist", there ? vorn::test::tree_under("edge", edge) : Tree{});
        if (!there) {
          const Tree made = vorn::test::tree_under("new", edge);
          expected.insert(made.begin(), made.end());
        }
        EXPECT_EQ(pulled(sim, top, top.substr(top.rfind('/') + 1)), expected);
        if (!way.adb_itself && !makes_folders && GetParam() == Backend::Cli) {
          // adb made every folder: vorn makes none of its own after it.
          for (const auto& line : sim.shell_commands(mark)) {
            EXPECT_EQ(line.find("mkdir -p"), std::string::npos) << line;
          }
        }
      }
    }
  }
}

// A folder of 40 files of 100 bytes, f00 to f39.
void write_many(const fs::path& folder) {
  for (int i = 0; i < 40; ++i) {
    vorn::test::write_file(folder / fmt::format("f{:02}", i), std::string(100, 'a' + i % 26));
  }
}

// The files of `many` the headset holds in `remote`, by Debian's adb.
Lines held(const DeviceHarness& h, const HeadsetSim& sim, const std::string& remote) {
  Lines names;
  const std::string listing = h.adb({"-s", sim.serial(), "shell", "ls " + remote}).out;
  for (const auto line : vorn::split_lines(listing)) {
    if (line.starts_with("f")) names.emplace_back(line);
  }
  return names;
}

Lines first_files(int count) {
  Lines names;
  for (int i = 0; i < count; ++i) names.push_back(fmt::format("f{:02}", i));
  return names;
}

// The failure of each command, as its user reads it.
Shown failed(const std::string& family, const std::string& remote, const std::string& cause) {
  if (family == "adb") return {1, "", "Error: ADB command failed: push failed: " + cause + "\n"};
  return {
      1, "Pushing many to " + remote + "...\n",
      "Error: Failed to push file\n\nCaused by:\n    ADB command failed: Failed to push file: " +
          cause + "\n"};
}

// A push that the headset refuses part-way (a file whose name is a folder
// there) or whose stream breaks with the headset still attached: the words
// say how many files went, which file failed and why, in adb's words, and
// the count is what the headset holds. The built-in client sends nothing
// after a refusal it has read, and the daemon takes nothing after the
// refused file; adb walks its folder in its own order, so through it the
// count is of the files it reached.
TEST_P(PushFolder, APushThatStopsSaysWhatWentAndWhatFailed) {
  write_many(h.workdir() / "many");
  const bool built_in = GetParam() == Backend::Builtin;
  for (const std::string family : {"adb", "files"}) {
    SCOPED_TRACE(family);
    {
      SCOPED_TRACE("refused");
      auto& sim = h.add_simulator(
          vorn::test::sim_with(R"({"files": {"/sdcard/M/many/f20": {"dir": true}}})"));
      const Shown r = run({"-d", sim.serial(), family, "push", "many", "/sdcard/M"});
      const Lines there = held(h, sim, "/sdcard/M/many");
      // The folder in the file's place is not a file pushed.
      const auto pushed = there.size() - 1;
      if (built_in) {
        EXPECT_EQ(there, first_files(21));
      }
      // The folder was there (it held the folder at f20's place), so through
      // adb, which keeps each file's time and does not say what it sent, the
      // files as here may be an earlier push's, and are said so.
      const std::string so_far =
          built_in ? fmt::format("{} of 40 files pushed", pushed)
                   : fmt::format("{} of 40 files are on the headset as here (its folder was "
                                 "there before)",
                                 pushed);
      EXPECT_EQ(r, failed(family, "/sdcard/M",
                          so_far + "; failed to copy 'many/f20' to '/sdcard/M/many/f20': remote "
                                   "couldn't create file: Is a directory"));
    }
    {
      SCOPED_TRACE("cut");
      // Mid-way through the thirteenth file the sync service ends.
      auto& sim = h.add_simulator(vorn::test::sim_with(R"({"sync": {"reset_after": 1250}})"));
      const Shown r = run({"-d", sim.serial(), family, "push", "many", "/sdcard/R"});
      const auto reset = nlohmann::json::parse(sim.events("reset").at(0));
      const std::string at = reset["path"];
      const Lines there = held(h, sim, "/sdcard/R");
      if (built_in) {
        EXPECT_EQ(there, first_files(12));
      }
      EXPECT_EQ(r, failed(family, "/sdcard/R",
                          fmt::format("{} of 40 files pushed; failed to copy 'many/{}' to '{}': "
                                      "couldn't read from device",
                                      there.size(), at.substr(at.rfind('/') + 1), at)));
    }
  }
}

// A file made a FIFO between the walk and its open (the headset swaps it
// once the first file has come in, while the built-in client waits for its
// answer, and before adb, which walks a folder's subfolders after its
// files, reaches it): the built-in client passes over it with a line of its
// own and pushes the rest; adb blocks opening it, and the silence ceiling
// ends it, adb with it.
TEST(PushFolderRaced, AFileMadeAFifoAfterTheWalkIsPassedOverOrEndsAtTheCeiling) {
  DeviceHarness h;
  vorn::test::InProcessEnv env(h, Backend::Builtin);
  const fs::path local = h.workdir() / "fq";
  const fs::path later = local / "sub" / "later";
  for (int i = 0; i < 100; ++i) {
    vorn::test::write_file(local / fmt::format("f{:03}", i), std::string(100, 'x'));
  }
  auto& sim = h.add_simulator(
      vorn::test::sim_with(nlohmann::json{{"sync", {{"swap_for_fifo", later.string()}}}}.dump()));
  const vorn::adb::Ceilings ceilings{std::chrono::seconds(10), std::chrono::milliseconds(1500)};
  vorn::adb::CliBackend cli(DeviceHarness::adb_path(), sim.serial());
  vorn::adb::LibraryBackend builtin(DeviceHarness::adb_path(), sim.serial());
  cli.set_ceilings(ceilings);
  builtin.set_ceilings(ceilings);
  const auto before = vorn::test::live_children();
  for (vorn::adb::AdbBackend* b :
       {static_cast<vorn::adb::AdbBackend*>(&builtin), static_cast<vorn::adb::AdbBackend*>(&cli)}) {
    SCOPED_TRACE(b->debug_text());
    fs::remove(later);
    vorn::test::write_file(later, "later");
    Lines told;
    vorn::adb::CallLimits limits;
    limits.on_skipped = [&told](std::string_view line) { told.emplace_back(line); };
    if (b == &builtin) {
      const auto pushed = b->push(local.string(), "/sdcard/fq", limits);
      EXPECT_EQ(pushed.files, 100u);
      EXPECT_EQ(pushed.skipped, 1u);
      EXPECT_EQ(told, Lines{"vorn: skipping special file \"" + later.string() + "\" (a FIFO)"});
    } else {
      EXPECT_EQ(vorn::test::adb_failure_of([&] { b->push(local.string(), "/sdcard/fq2", limits); }),
                R"(IoError("nothing came from the device for 1.5 s"))");
    }
    EXPECT_EQ(sim.events("swapped").size(), b == &builtin ? 1u : 2u);
    EXPECT_EQ(vorn::test::live_children(), before);
  }
}

}  // namespace
