// Another user removing every folder made in a folder they share, the moment
// it is made, while it is still empty (planter.py --remove-new-folders), at
// work while the user's runs make folders of their own there. A folder pull
// fills a working folder that holds an entry of its own from its start and
// renames it into place: it lands whole every time, on both backends. A
// download and the bindings fill the very folder the user named: where it
// was removed before their first file, they say so, and leave nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/device_e2e.hpp"
#include "platform/process.hpp"
#include "support/as_root.hpp"
#include "support/file_tree.hpp"
#include "support/nginx_server.hpp"
#include "support/other_user.hpp"
#include "support/planter.hpp"
#include "support/temp_dir.hpp"
#include "unit/core/tools/download_support.hpp"

namespace {

using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::Shown;
using Tree = std::map<std::string, std::string>;
namespace fs = std::filesystem;

// Runs enough that the remover wins the moment after a folder's making in
// some of them, whichever way the machine's load goes.
constexpr int kRounds = 12;

// A folder of the user's that anyone may write to.
fs::path shared_folder(const fs::path& in) {
  const fs::path shared = in / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(0777));
  return shared;
}

class RemovedFolderPullAsRoot : public vorn::test::AsRoot<::testing::TestWithParam<Backend>> {};

INSTANTIATE_TEST_SUITE_P(Backends, RemovedFolderPullAsRoot,
                         ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

TEST_P(RemovedFolderPullAsRoot, AFolderPullLandsWholeEveryTime) {
  DeviceHarness h;
  auto& sim = h.add_simulator(vorn::test::sim_with(R"({"files": {
    "/sdcard/Pics/a.txt": "alpha", "/sdcard/Pics/sub/c.txt": "charlie"}})"));
  const fs::path shared = shared_folder(h.workdir());
  auto remover = vorn::test::Planter::remover(shared);
  Tree expected;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "fold" + std::to_string(round);
    const fs::path to = shared / name;
    EXPECT_EQ(vorn::test::shown(
                  h.run_vorn({"-d", sim.serial(), "adb", "pull", "/sdcard/Pics", to.string()},
                             GetParam())),
              vorn::test::success("2 files pulled, 0 skipped. /sdcard/Pics -> " + to.string() +
                                  "\n"));
    expected.insert({{name, "/"},
                     {name + "/a.txt", "alpha"},
                     {name + "/sub", "/"},
                     {name + "/sub/c.txt", "charlie"}});
  }
  remover.stop();
  EXPECT_EQ(vorn::test::file_tree_contents(shared), expected);
}

class RemovedFolderWritersAsRoot : public vorn::test::AsRoot<> {};

TEST_F(RemovedFolderWritersAsRoot, AWriterWhoseFolderWasRemovedSaysSo) {
  vorn::test::NginxServer nginx;
  vorn::test::write_file(nginx.root() / "one.bin", "the file\n");
  vorn::test::TempDir home;
  const fs::path shared = shared_folder(home.path());
  const auto run = [&](const std::string& program, std::vector<std::string> args) {
    vorn::platform::ProcessOptions o;
    o.argv = {program};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"HOME", home.path().string()},
             {"VORN_CONFIG_DIR", (home / "config").string()},
             {"VORN_DOWNLOAD_CONNECTIONS", std::nullopt},
             {"SPDLOG_LEVEL", std::nullopt}};
    o.timeout = std::chrono::seconds(60);
    return vorn::test::shown(vorn::platform::run_process(o));
  };
  struct Writer {
    const char* what;
    std::function<Shown(const fs::path& folder)> run;
    // What a run that landed shows, and the file it made.
    std::function<Shown(const fs::path& folder)> landed;
    std::string file;
    // What a run whose folder was removed shows, the working file's eight
    // digits (when it names one) as "XXXXXXXX".
    std::function<Shown(const fs::path& folder)> refused;
  };
  const auto removed = [](const fs::path& folder) {
    return "another user removed the folder `" + folder.string() +
           "` vorn made; choose a folder only you can write";
  };
  const Writer writers[] = {
      {"vorn-devtool download",
       [&](const fs::path& folder) {
         return run(VORN_DEVTOOL, {"download", nginx.url("/one.bin"), folder.string()});
       },
       [](const fs::path& folder) {
         return Shown{0,
                      "[download] Starting one.bin (9 B)\nSaved " + (folder / "one.bin").string() +
                          " (9 bytes, MD5 a196f9208c4cb04242aa4e3287ff5755)\n",
                      ""};
       },
       "one.bin",
       [&](const fs::path& folder) {
         const std::string working = (folder / ".one.bin.downloading.XXXXXXXX").string();
         return Shown{1, "[download] Starting one.bin (9 B)\n",
                      "Error: Failed to create temp file: " + working +
                          "\n\nCaused by:\n    failed to create file `" + working + "`: " +
                          removed(folder) + "\n"};
       }},
      {"generate-binding -o",
       [&](const fs::path& folder) {
         return run(VORN_BINARY, {"generate-binding", "typescript", "-o", folder.string()});
       },
       [](const fs::path& folder) {
         return Shown{0, "", "generated " + (folder / "vorn.ts").string() + "\n"};
       },
       "vorn.ts",
       [&](const fs::path& folder) {
         return Shown{1, "",
                      "Error: failed to create file `" + (folder / "vorn.ts").string() +
                          "`: " + removed(folder) + "\n"};
       }},
  };
  const std::regex digits(R"(\.downloading\.[0-9a-f]{8}\b)");
  int row = 0;
  for (const auto& w : writers) {
    SCOPED_TRACE(w.what);
    auto remover = vorn::test::Planter::remover(shared);
    std::vector<std::string> landed;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      const std::string name = "w" + std::to_string(row) + "-" + std::to_string(round);
      const fs::path folder = shared / name;
      Shown r = w.run(folder);
      if (r.code == 0) {
        // The download's line of time taken varies: it is left out.
        const auto timed = r.out.find("[download] Downloaded ");
        if (timed != std::string::npos) r.out.erase(timed, r.out.find('\n', timed) + 1 - timed);
        EXPECT_EQ(r, w.landed(folder));
        landed.push_back(name);
        continue;
      }
      r.err = std::regex_replace(r.err, digits, ".downloading.XXXXXXXX");
      EXPECT_EQ(r, w.refused(folder));
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << folder;
    }
    remover.stop();
    // What landed holds its file, and nothing else is left.
    for (const auto& name : landed) {
      EXPECT_EQ(vorn::test::entries(shared / name), std::vector<std::string>{w.file}) << name;
    }
    for (const auto& entry : vorn::test::entries(shared)) {
      EXPECT_NE(std::find(landed.begin(), landed.end(), entry), landed.end()) << entry;
    }
    for (const auto& name : landed) fs::remove_all(shared / name);
    ++row;
  }
}

}  // namespace
