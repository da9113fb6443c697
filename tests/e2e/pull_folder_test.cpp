// Folders pulled from the simulated headset with `vorn adb pull` (the adb
// executable, the built-in client) and `vorn files pull`: the local tree is
// the one Debian's adb makes for the same command, whichever way vorn
// reached the device, and a pull that fails leaves no part of a file.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "adb/cli_backend.hpp"
#include "adb/library_backend.hpp"
#include "device/files.hpp"
#include "platform/process.hpp"
#include "e2e/device_e2e.hpp"
#include "support/adb_failure.hpp"
#include "support/as_root.hpp"
#include "support/file_tree.hpp"
#include "support/other_user.hpp"
#include "support/processes.hpp"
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
  "/sdcard/Odd/\u2764\ufe0f.jpg": "heart",
  "/sdcard/Linked/a.txt": "alpha",
  "/sdcard/Linked/to-a": {"link": "a.txt"},
  "/sdcard/Linked/gone": {"link": "/sdcard/nowhere"},
  "/sdcard/hh2/.vorn_pull.0a1b2c3d/precious.txt": "precious",
  "/sdcard/hh2/a.txt.vorn_tmp.1a2b3c4d": "sent",
  "/sdcard/hh2/a.txt.vorn_tmp.1A2B3C4D": "sent",
  "/sdcard/hh2/a.txt.vorn_tmp": "sent",
  "/sdcard/hh2/a.txt.vorn_out.1a2b3c4d": "sent",
  "/sdcard/AllOdd/\u202eevil.txt": "evil",
  "/sdcard/AllOdd/sub/\u202eb.txt": "b"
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
       "3 files pulled, 0 skipped. /sdcard/Pics -> work/new\n",
       "new"},
      {{"adb", "pull", "/sdcard/Pics/", "work/new"},
       "3 files pulled, 0 skipped. /sdcard/Pics/ -> work/new\n",
       "new"},
      {{"adb", "pull", "/sdcard/Pics", "work/there"},
       "3 files pulled, 0 skipped. /sdcard/Pics -> work/there\n",
       "there/Pics"},
      {{"adb", "pull", "/sdcard/Pics/", "work/there/"},
       "3 files pulled, 0 skipped. /sdcard/Pics/ -> work/there/\n",
       "there/Pics"},
      {{"files", "pull", "/sdcard/Pics", "work/new"},
       "Pulling /sdcard/Pics to work/new...\nDownloaded: work/new (18 B)\n",
       "new"},
      {{"files", "pull", "/sdcard/Pics/", "work/new"},
       "Pulling /sdcard/Pics/ to work/new...\nDownloaded: work/new (18 B)\n",
       "new"},
      {{"files", "pull", "/sdcard/Pics", "work/there"},
       "Pulling /sdcard/Pics to work/there...\nDownloaded: work/there/Pics (18 B)\n",
       "there/Pics"},
      {{"files", "pull", "/sdcard/Pics/", "work/there/"},
       "Pulling /sdcard/Pics/ to work/there/...\nDownloaded: work/there/Pics (18 B)\n",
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
            success("3 files pulled, 0 skipped. /sdcard/Pics/ -> ./\n"));
  EXPECT_EQ(vorn::test::file_tree_contents(h.workdir() / "Pics"), kPics);
  fs::remove_all(h.workdir() / "Pics");
  EXPECT_EQ(run({"files", "pull", "/sdcard/Pics"}),
            success("Pulling /sdcard/Pics to ./Pics...\nDownloaded: ./Pics (18 B)\n"));
  EXPECT_EQ(vorn::test::file_tree_contents(h.workdir() / "Pics"), kPics);

  EXPECT_EQ(run({"adb", "pull", "/sdcard/Void", "work/void"}),
            success("0 files pulled, 0 skipped. /sdcard/Void -> work/void\n"));
  EXPECT_EQ(run({"files", "pull", "/sdcard/Void", "work/there"}),
            success("Pulling /sdcard/Void to work/there...\nDownloaded: work/there/Void (0 B)\n"));
  EXPECT_EQ(work(), (Tree{{"there", "/"}, {"there/Void", "/"}, {"void", "/"}}));
}

// A name the headset lists that cannot be a local file name is skipped with
// a warning, shown escaped; the rest of the folder is pulled, an emoji's
// name with its variation selector too.
TEST_P(PullFolder, ANameThatCannotBeALocalNameIsSkipped) {
  for (const char* command : {"adb", "files"}) {
    SCOPED_TRACE(command);
    auto r = run({command, "pull", "/sdcard/Odd", "work/odd"});
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_EQ(r.out, std::string(command) == "adb"
                         ? "2 files pulled, 1 skipped. /sdcard/Odd -> work/odd\n"
                         : "Pulling /sdcard/Odd to work/odd...\nDownloaded: work/odd (9 B)\n");
    EXPECT_NE(r.err.find("Skipped \"/sdcard/Odd/red\\u{1b}[31m.txt\": its name cannot be a local "
                         "file name\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("red\x1b"), std::string::npos) << r.err;
    EXPECT_EQ(work(), (Tree{{"odd", "/"},
                            {"odd/fine.txt", "fine"},
                            {"odd/\u2764\uFE0F.jpg", "heart"},
                            {"there", "/"}}));
    fs::remove_all(h.workdir() / "work/odd");
  }
}

// A link in the folder is pulled as the file it leads to; one that leads
// nowhere is passed over with a warning naming it, and the rest comes.
TEST_P(PullFolder, ALinkThatLeadsNowhereIsSkipped) {
  // In the built-in client's words, or adb's own when adb copied the folder.
  const std::string warning =
      GetParam() == Backend::Cli
          ? " adb: warning: stat failed for path /sdcard/Linked/gone: No such file or directory\n"
          : " Skipped link \"/sdcard/Linked/gone\": open failed: No such file or directory\n";
  for (const char* command : {"adb", "files"}) {
    SCOPED_TRACE(command);
    auto r = run({command, "pull", "/sdcard/Linked", "work/linked"});
    EXPECT_EQ(r.code, 0) << r;
    EXPECT_EQ(r.out,
              std::string(command) == "adb"
                  ? "2 files pulled, 1 skipped. /sdcard/Linked -> work/linked\n"
                  : "Pulling /sdcard/Linked to work/linked...\nDownloaded: work/linked (10 B)\n");
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    EXPECT_EQ(work(), (Tree{{"linked", "/"},
                            {"linked/a.txt", "alpha"},
                            {"linked/to-a", "alpha"},
                            {"there", "/"}}));
    fs::remove_all(h.workdir() / "work/linked");
  }
}

// A folder whose every file is skipped fails the pull, and what the pull
// made for it (the folder and the folders in it) is taken away again; a
// folder that was there stays.
TEST_P(PullFolder, APullOfNothingLeavesNothing) {
  const std::string nothing = "nothing pulled: every file in \"/sdcard/AllOdd\" was skipped\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"adb", "pull", "/sdcard/AllOdd", "work/odd"},
       "Error: ADB command failed: pull failed: " + nothing},
      {{"adb", "pull", "/sdcard/AllOdd", "work/there"},
       "Error: ADB command failed: pull failed: " + nothing},
      {{"files", "pull", "/sdcard/AllOdd", "work/odd"},
       "Error: Failed to pull file\n\nCaused by:\n    ADB command failed: Failed to pull file: " +
           nothing},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(args[0] + " pull " + args[3]);
    auto r = run(args);
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_TRUE(r.err.ends_with(error)) << r.err;
    EXPECT_EQ(work(), (Tree{{"there", "/"}}));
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

class PullFolderAsRoot : public vorn::test::AsRoot<PullFolder> {};

INSTANTIATE_TEST_SUITE_P(Backends, PullFolderAsRoot, ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

// A pull into a folder the user may not write to (another user's) fails
// naming the path the pull was to make, never a working name beside it, and
// leaves nothing there.
TEST_P(PullFolderAsRoot, IntoAFolderItMayNotWriteNamesThePathAskedFor) {
  fs::create_directory(h.workdir() / "work/locked");
  ASSERT_EQ(::chown((h.workdir() / "work/locked").c_str(), vorn::test::kOtherUser,
                    vorn::test::kOtherUser),
            0);
  const bool builtin = GetParam() == Backend::Builtin;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"adb", "pull", "/sdcard/Pics/a.txt", "work/locked/a.txt"},
       builtin ? "Error: IO error: failed to create file `work/locked/a.txt`: Permission denied\n"
               : "Error: IO error: failed to create `work/locked/a.txt`: failed to make a working "
                 "folder in `work/locked`: Permission denied\n"},
      {{"adb", "pull", "/sdcard/Pics", "work/locked/new"},
       "Error: IO error: failed to create `work/locked/new`: failed to make a working folder in "
       "`work/locked`: Permission denied\n"},
      {{"files", "pull", "/sdcard/Pics/a.txt", "work/locked"},
       "Error: Failed to pull file\n\nCaused by:\n    ADB command failed: Failed to pull file: " +
           std::string(builtin ? "failed to create file `work/locked/a.txt`: Permission denied\n"
                               : "failed to create `work/locked/a.txt`: failed to make a working "
                                 "folder in `work/locked`: Permission denied\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " pull " + c.args[2] + " " + c.args[3]);
    // Root, but without the right to write where the folder's owner alone may.
    std::vector<std::string> args = {"--bounding-set", "-dac_override,-dac_read_search",
                                     VORN_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = shown(h.run_program("setpriv", args, GetParam()));
    EXPECT_EQ(r.code, 1) << r;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(work(), (Tree{{"locked", "/"}, {"there", "/"}}));
  }
}

// A folder the headset holds under the name of a pull's working folder, and
// files under the names of vorn's temporaries, are the user's own once
// pulled, whatever the umask made of their modes, as are such files the user
// made: a later pull into the folder that holds them, of a file or of a
// folder, through any way, leaves them and what they hold as they are.
TEST_P(PullFolder, APulledFolderNamedLikeAWorkingFolderIsKept) {
  const Tree hh2 = {{"hh2", "/"},
                    {"hh2/.vorn_pull.0a1b2c3d", "/"},
                    {"hh2/.vorn_pull.0a1b2c3d/precious.txt", "precious"},
                    {"hh2/a.txt.vorn_tmp.1a2b3c4d", "sent"},
                    {"hh2/a.txt.vorn_tmp.1A2B3C4D", "sent"},
                    {"hh2/a.txt.vorn_tmp", "sent"},
                    {"hh2/a.txt.vorn_out.1a2b3c4d", "sent"}};
  for (const mode_t mask : {022, 077}) {
    SCOPED_TRACE(mask);
    const mode_t before = ::umask(mask);
    EXPECT_EQ(run({"adb", "pull", "/sdcard/hh2", "work/"}).code, 0);
    Tree expected = hh2;
    expected["there"] = "/";
    EXPECT_EQ(work(), expected);
    vorn::test::write_file(h.workdir() / "work/hh2/a.txt.vorn_tmp.2b3c4d5e", "the user's");
    expected["hh2/a.txt.vorn_tmp.2b3c4d5e"] = "the user's";
    for (const char* command : {"adb", "files"}) {
      EXPECT_EQ(run({command, "pull", "/sdcard/Pics/a.txt", "work/hh2"}).code, 0) << command;
      EXPECT_EQ(run({command, "pull", "/sdcard/Void", "work/hh2/"}).code, 0) << command;
    }
    expected["hh2/a.txt"] = "alpha";
    expected["hh2/Void"] = "/";
    EXPECT_EQ(work(), expected);
    ::umask(before);
    fs::remove_all(h.workdir() / "work/hh2");
  }
}

// The headset's folder of 300 files in four folders that the ended pulls
// below pull, as /sdcard/Many: its tree, and the scenario that holds it.
struct ManyFiles {
  Tree tree;
  std::string scenario;
};

ManyFiles many_files() {
  ManyFiles many;
  std::string files;
  for (int i = 0; i < 300; ++i) {
    const std::string name = fmt::format("d{}/f{:03}.bin", i % 4, i);
    many.tree[name] = std::string(2000 + i, static_cast<char>('a' + i % 26));
    files += fmt::format(R"({}"/sdcard/Many/{}": "{}")", files.empty() ? "" : ",", name,
                         many.tree[name]);
  }
  for (int d = 0; d < 4; ++d) many.tree[fmt::format("d{}", d)] = "/";
  many.scenario = R"({"files": {)" + files + "}}";
  return many;
}

// How long `args` take to run whole, so that the ends below land anywhere in
// such a run.
std::chrono::microseconds time_taken(const DeviceHarness& h, Backend backend,
                                     const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shown(h.run_vorn(args, backend)).code, 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// Runs vorn with `args` in the harness's working folder and ends it with
// `signal_number` `after` its start; returns once it and every process it
// started have ended. Killed outright, vorn leaves its adb to the system,
// which ends it a moment after vorn has gone (on a busy machine it was often
// still running here); until then a write it had begun may still land in
// the working folder that the checks and the next run look at. The run's own
// mark, which the adb it starts inherits, finds it.
void end_at(const DeviceHarness& h, Backend backend, const std::vector<std::string>& args,
            int signal_number, std::chrono::microseconds after) {
  static int runs = 0;
  vorn::platform::ProcessOptions o;
  o.argv = {VORN_BINARY};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = h.env(backend);
  const std::string mark = fmt::format("{}-{}", ::getpid(), ++runs);
  o.env.emplace_back("VORN_TEST_ENDED_RUN", mark);
  o.cwd = h.workdir().string();
  o.stdout_mode = vorn::platform::OutputMode::Null;
  o.stderr_mode = vorn::platform::OutputMode::Null;
  auto child = vorn::platform::Child::spawn(o);
  std::this_thread::sleep_for(after);
  ::kill(child.pid(), signal_number);
  child.wait();
  for (const pid_t left : vorn::test::processes_marked("VORN_TEST_ENDED_RUN=" + mark)) {
    ASSERT_TRUE(vorn::test::ends_within(left, std::chrono::seconds(10)))
        << "process " << left << " outlived vorn";
  }
}

// Ended at random moments (SIGINT, which vorn handles, and SIGKILL, which no
// handler sees), a folder pull leaves each file whole or absent, in every
// way: SIGINT leaves no working file or folder, and what SIGKILL left the
// next pull into the same place clears. That pull brings the whole tree and
// names no working file or folder in what it says.
TEST_P(PullFolder, EndedAtRandomMomentsLeavesEachFileWholeOrAbsent) {
  const ManyFiles many = many_files();
  auto& big = h.add_simulator(vorn::test::sim_with(many.scenario));
  // What is in work/ now: "whole" for a file as the headset has it, a
  // folder as "/", anything else as it is.
  const auto pulled = [&] {
    Tree seen;
    for (auto [name, contents] : vorn::test::file_tree_contents(h.workdir() / "work")) {
      const auto expected =
          name.starts_with("Many/") ? many.tree.find(name.substr(5)) : many.tree.end();
      seen[name] = expected != many.tree.end() && expected->second == contents && contents != "/"
                       ? "whole"
                       : contents.substr(0, 40);
    }
    return seen;
  };
  Tree whole = {{"Many", "/"}, {"there", "/"}};
  for (const auto& [name, contents] : many.tree) {
    whole["Many/" + name] = contents == "/" ? "/" : "whole";
  }
  std::mt19937 random(std::random_device{}());
  for (const char* command : {"adb", "files"}) {
    fs::remove_all(h.workdir() / "work/Many");
    const std::vector<std::string> args = {"-d", big.serial(), command, "pull", "/sdcard/Many",
                                           "work"};
    std::uniform_int_distribution<long> delay(0, time_taken(h, GetParam(), args).count() * 5 / 4);
    for (int signal_number : {SIGINT, SIGKILL}) {
      SCOPED_TRACE(fmt::format("{} ended by signal {}", command, signal_number));
      for (int run = 0; run < 10; ++run) {
        end_at(h, GetParam(), args, signal_number, std::chrono::microseconds(delay(random)));
        for (const auto& [name, seen] : pulled()) {
          const bool working = name.find(".vorn_") != std::string::npos;
          if (working && signal_number == SIGKILL) continue;
          ASSERT_EQ(seen, whole.contains(name) ? whole[name] : "not made") << "run " << run << ": "
                                                                            << name;
        }
      }
    }
    const auto after = run(args);
    EXPECT_EQ(after.code, 0) << after;
    EXPECT_EQ(after.out.find(".vorn_"), std::string::npos) << after;
    EXPECT_EQ(after.err.find(".vorn_"), std::string::npos) << after;
    // The entries that differ, named: the whole trees are too long to show.
    const Tree now = pulled();
    std::vector<std::string> differ;
    for (const auto& [name, seen] : now) {
      if (!whole.contains(name) || whole.at(name) != seen) differ.push_back(name + ": " + seen);
    }
    for (const auto& [name, contents] : whole) {
      if (!now.contains(name)) differ.push_back(name + ": not made");
    }
    EXPECT_EQ(differ, std::vector<std::string>{}) << after;
  }
}

// A pull of a folder to a new name, ended at a random moment, leaves nothing
// at that name but the whole folder: it is filled in a working folder beside
// it, which SIGINT takes away and the next pull there clears after SIGKILL.
// So the pull run again lands at the name asked for, whole, with nothing of
// the ended runs beside it.
TEST_P(PullFolder, EndedThenRunAgainLandsWhereAsked) {
  const ManyFiles many = many_files();
  auto& big = h.add_simulator(vorn::test::sim_with(many.scenario));
  const std::vector<std::string> args = {"-d", big.serial(), "adb", "pull", "/sdcard/Many",
                                         "work/fold"};
  Tree landed = {{"fold", "/"}, {"there", "/"}};
  for (const auto& [name, contents] : many.tree) landed["fold/" + name] = contents;
  std::uniform_int_distribution<long> delay(0, time_taken(h, GetParam(), args).count() * 5 / 4);
  std::mt19937 random(std::random_device{}());
  for (int signal_number : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(fmt::format("ended by signal {}", signal_number));
    for (int run = 0; run < 10; ++run) {
      SCOPED_TRACE(run);
      fs::remove_all(h.workdir() / "work/fold");
      end_at(h, GetParam(), args, signal_number, std::chrono::microseconds(delay(random)));
      Tree now = work();
      // What SIGKILL left: working folders alone, cleared by the next pull.
      std::erase_if(now, [&](const auto& entry) {
        return signal_number == SIGKILL && entry.first.starts_with(".vorn_pull.");
      });
      if (!now.contains("fold")) {
        ASSERT_EQ(now, (Tree{{"there", "/"}}));
      } else {
        // (The trees are too long to show.)
        ASSERT_TRUE(now == landed) << "a part of the folder stands at its name";
      }
    }
  }
  fs::remove_all(h.workdir() / "work/fold");
  EXPECT_EQ(run(args), success("300 files pulled, 0 skipped. /sdcard/Many -> work/fold\n"));
  EXPECT_TRUE(work() == landed) << "not the headset's folder, or something left beside it";
}

// Pulls that run at the same time into one folder, through both backends,
// each clearing what killed runs left there as it starts: none takes
// another's working folder or temporary for a leftover, and none fails.
// Two hundred runs on each backend, half of them folders: a race that one run
// in a few hundred loses shows here.
TEST(PullConcurrently, IntoOneFolderNoneFails) {
  DeviceHarness h;
  auto& sim = h.add_simulator(vorn::test::sim_with(kFolders));
  const fs::path into = h.workdir() / "work";
  fs::create_directories(into);
  constexpr int kWorkers = 4;
  constexpr int kRuns = 100;
  std::vector<std::string> failures[kWorkers];
  std::vector<std::thread> workers;
  for (int worker = 0; worker < kWorkers; ++worker) {
    workers.emplace_back([&, worker] {
      const Backend backend = worker % 2 == 0 ? Backend::Cli : Backend::Builtin;
      for (int run = 0; run < kRuns; ++run) {
        const bool folder = run % 2 == 1;
        const std::string to = fmt::format("work/{}{}-{}", folder ? "P" : "a", worker, run);
        const auto r = shown(h.run_vorn({"-d", sim.serial(), run % 4 < 2 ? "adb" : "files", "pull",
                                         folder ? "/sdcard/Pics" : "/sdcard/Pics/a.txt", to},
                                        backend));
        if (r.code != 0) failures[worker].push_back(fmt::format("{}: {}", to, r.err));
      }
    });
  }
  for (auto& worker : workers) worker.join();
  Tree expected;
  for (int worker = 0; worker < kWorkers; ++worker) {
    EXPECT_EQ(failures[worker], std::vector<std::string>{}) << "worker " << worker;
    for (int run = 0; run < kRuns; ++run) {
      if (run % 2 == 0) {
        expected[fmt::format("a{}-{}", worker, run)] = "alpha";
        continue;
      }
      const std::string folder = fmt::format("P{}-{}", worker, run);
      expected[folder] = "/";
      for (const auto& [name, contents] : kPics) expected[folder + "/" + name] = contents;
    }
  }
  EXPECT_EQ(vorn::test::file_tree_contents(into), expected);
}

// A tree 300 folders deep, pulled through the adb executable into a folder
// that is there already (each file moved into place, adb's folders left in
// the working folder): the pull leaves nothing of its own beside the
// destination.
TEST(PullFolderDeep, LeavesNoWorkingFolder) {
  DeviceHarness h;
  std::string deep = "/sdcard/deep";
  for (int level = 0; level < 300; ++level) deep += "/d";
  auto& sim =
      h.add_simulator(vorn::test::sim_with(R"({"files": {")" + deep + R"(/f.txt": "deep"}})"));
  (void)sim;
  const fs::path work = h.workdir() / "work";
  fs::create_directories(work / "deep");
  for (const char* command : {"adb", "files"}) {
    SCOPED_TRACE(command);
    const auto r = shown(h.run_vorn({command, "pull", "/sdcard/deep", "work/"}, Backend::Cli));
    EXPECT_EQ(r.code, 0) << r;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work)) names.insert(entry.path().filename());
    EXPECT_EQ(names, std::set<std::string>{"deep"});
    EXPECT_EQ(vorn::test::read_file(work.string() + deep.substr(7) + "/f.txt"), "deep");
  }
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
  // Each backend fills a working folder, thrown away whole: nothing of it
  // was put in place yet.
  for (vorn::adb::AdbBackend* b : {static_cast<vorn::adb::AdbBackend*>(&cli),
                                   static_cast<vorn::adb::AdbBackend*>(&builtin)}) {
    SCOPED_TRACE(b->debug_text());
    vorn::test::TempDir dir;
    EXPECT_EQ(vorn::test::adb_failure_of([&] { b->pull("/sdcard/F", (dir / "out").string()); }),
              R"(IoError("nothing came from the device for 1.5 s"))");
    EXPECT_EQ(vorn::test::file_tree_contents(dir.path()), Tree{});
  }
  auto client = vorn::device::FilesClient(DeviceHarness::adb_path(), sim.serial());
  client.set_ceilings(ceilings);
  vorn::test::TempDir dir;
  try {
    client.pull_file("/sdcard/F", (dir / "out").string());
    ADD_FAILURE() << "a stalled pull succeeded";
  } catch (const vorn::device::FilesError& e) {
    EXPECT_STREQ(e.what(),
                 "ADB command failed: Failed to pull file: Timed out: nothing came from the "
                 "device for 1.5 s\n");
  }
  EXPECT_EQ(vorn::test::file_tree_contents(dir.path()), Tree{});
}

// adb is given the exact bytes of the writer's temporary, so a local name
// that is not UTF-8 gets the whole file and nothing lands beside it.
TEST(PullFile, ALocalNameThatIsNotUtf8GetsTheWholeFile) {
  DeviceHarness h;
  vorn::test::InProcessEnv env(h, Backend::Cli);
  auto& sim = h.add_simulator(vorn::test::sim_with(R"({"files": {"/sdcard/x.txt": "whole"}})"));
  vorn::test::TempDir dir;
  const std::string name = "caf\xe9.txt";
  vorn::device::FilesClient(DeviceHarness::adb_path(), sim.serial())
      .pull_file("/sdcard/x.txt", (dir / name).string());
  vorn::adb::CliBackend(DeviceHarness::adb_path(), sim.serial())
      .pull("/sdcard/x.txt", (dir / "th\xe9.txt").string());
  EXPECT_EQ(vorn::test::file_tree_contents(dir.path()),
            (Tree{{name, "whole"}, {"th\xe9.txt", "whole"}}));
}

// Through the adb executable, what the headset calls a regular file is
// written beside its target where no other user may write to the target's
// folder, and in a working folder where others may; a folder always goes
// into a working folder. adb runs through a script that notes the folder it
// is told to write in (its links resolved), and that may first turn the
// file into a folder on the headset: adb then copies a folder, which is
// refused and leaves nothing behind.
TEST(PullFile, ThroughTheExecutableAFileGoesBesideItsTargetWhereOnlyTheUserWrites) {
  DeviceHarness h;
  vorn::test::InProcessEnv env(h, Backend::Cli);
  auto& sim = h.add_simulator(vorn::test::sim_with(R"({"files": {
    "/sdcard/x.txt": "whole", "/sdcard/F/f.txt": "in F",
    "/sdcard/adb.txt": "soon a folder", "/sdcard/files.txt": "soon a folder"}})"));
  const fs::path told = h.workdir() / "told";
  const fs::path script = h.workdir() / "adb-noting";
  const auto through_script = [&](const std::string& swapped) {
    std::string text = "#!/bin/sh\nfor last do :; done\nrealpath -- \"$(dirname -- \"$last\")\" >'" +
                       told.string() + "'\n";
    if (!swapped.empty()) {
      text += "'" + DeviceHarness::adb_path() + "' -s '" + sim.serial() + "' shell 'rm " +
              swapped + " && mkdir " + swapped + " && echo inside > " + swapped +
              "/in.txt' || exit 9\n";
    }
    vorn::test::write_file(script, text + "exec '" + DeviceHarness::adb_path() + "' \"$@\"\n");
    fs::permissions(script, fs::perms(0755));
  };
  // The failure's text, as each command gives it; empty when the pull went.
  const auto pulled = [&](const std::string& command, const std::string& remote,
                          const fs::path& local) -> std::string {
    if (command == "adb") {
      return vorn::test::adb_failure_of([&] {
        vorn::adb::CliBackend(script, sim.serial()).pull(remote, local.string());
      });
    }
    try {
      vorn::device::FilesClient(script, sim.serial()).pull_file(remote, local.string());
    } catch (const vorn::device::FilesError& e) {
      return e.what();
    }
    return "";
  };
  struct Case {
    const char* name;
    const char* remote;
    fs::perms folder_mode;
    bool swapped;
    bool beside;  // else in a working folder beside the target
    Tree lands;
  } cases[] = {
      {"a file into the user's folder", "/sdcard/x.txt", fs::perms(0700), false, true,
       {{"x.txt", "whole"}}},
      {"a file into a folder others may write to", "/sdcard/x.txt", fs::perms(0777), false,
       false, {{"x.txt", "whole"}}},
      {"a folder", "/sdcard/F", fs::perms(0700), false, false, {{"F", "/"}, {"F/f.txt", "in F"}}},
      {"a file that became a folder", nullptr, fs::perms(0700), true, true, {}},
  };
  for (const std::string command : {"adb", "files"}) {
    for (std::size_t at = 0; at < std::size(cases); ++at) {
      const Case& c = cases[at];
      SCOPED_TRACE(command + ": " + c.name);
      const fs::path in = h.workdir() / (command + std::to_string(at));
      fs::create_directory(in);
      fs::permissions(in, c.folder_mode);
      const std::string remote = c.remote ? c.remote : "/sdcard/" + command + ".txt";
      through_script(c.swapped ? remote : "");
      fs::remove(told);
      const std::string failure = pulled(command, remote, in);
      std::string noted = vorn::test::read_file(told);
      if (!noted.empty()) noted.pop_back();
      if (c.swapped) {
        // The refusal names what adb left at the name it was given: the
        // target's name with vorn's mark and eight digits.
        const std::string target = (in / (command + ".txt")).string();
        const std::string before = (command == "adb" ? "IoError(\"" : "ADB command failed: Failed to pull file: ") +
                                   ("failed to create file `" + target + "`: `" + target + ".vorn_out.");
        const std::string after =
            std::string("` is a folder, not a regular file") + (command == "adb" ? "\")" : "");
        ASSERT_EQ(failure.size(), before.size() + 8 + after.size()) << failure;
        EXPECT_EQ(failure.substr(0, before.size()), before);
        EXPECT_EQ(failure.find_first_not_of("0123456789abcdef", before.size()), before.size() + 8);
        EXPECT_EQ(failure.substr(before.size() + 8), after);
        EXPECT_EQ(h.adb({"-s", sim.serial(), "shell", "cat " + remote + "/in.txt"}).out, "inside\n");
      } else {
        EXPECT_EQ(failure, "");
      }
      const fs::path folder = noted;
      EXPECT_EQ(c.beside ? folder : folder.parent_path(), fs::canonical(in)) << folder;
      EXPECT_EQ(vorn::test::file_tree_contents(in), c.lands);
    }
  }
}

}  // namespace
