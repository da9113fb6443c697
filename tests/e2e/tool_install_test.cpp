// The trace processor installing itself the first time `vorn perf` needs it:
// served by nginx on loopback in place of the public artifact storage, with
// no trace processor anywhere on the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "e2e/run_vorn.hpp"
#include "platform/process.hpp"
#include "installer/install_progress.hpp"
#include "support/as_root.hpp"
#include "support/fault_server.hpp"
#include "support/file_tree.hpp"
#include "support/nginx_server.hpp"
#include "support/other_user.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "unit/installer/download_support.hpp"

namespace {

using vorn::test::NginxServer;
using vorn::test::read_file;
using vorn::test::TempDir;
using vorn::test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kServedPath = "/perfetto-luci-artifacts/v48.1/linux-amd64/trace_processor_shell";

using vorn::test::steady;

// What `vorn perf load run1` answers once the processor runs.
constexpr const char* kLoadedAnswer =
    "Loading trace: run1\nTrace loaded successfully for session run1.\n"
    "Sample data: 7 rows from slice table.\n";

std::string kib(std::size_t bytes) {
  return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024);
}

struct Machine {
  TempDir tmp;
  NginxServer nginx;
  std::string program = read_file(VORN_TRACE_PROCESSOR_STANDIN);

  // `rate`: what nginx sends a connection per second.
  explicit Machine(const std::string& rate = "2m") : nginx({.limit_rate = rate}) {
    // Served as downloads arrive: without execute bits.
    write_file(nginx.root() / std::string(kServedPath).substr(1), program, 0644);
    write_file(tmp / "traces" / "run1.pftrace",
               read_file(fs::path(VORN_PERF_FIXTURES) / "app_small.pftrace"));
  }
  fs::path config() const { return tmp / "config"; }
  fs::path tools() const { return config() / "tools"; }
  fs::path progress_file() const { return config() / "tools_install" / "perfetto.json"; }

  vorn::test::EnvList perf_env() const {
    return {{"VORN_CONFIG_DIR", config().string()},
            {"VORN_TOOLS_DOWNLOAD_URL", nginx.url("/")},
            {"KTLW_PERFETTO_TRACES_PATH", (tmp / "traces").string()},
            {"VORN_TRACE_PROCESSOR_PATH", std::nullopt},
            {"KTLW_TRACE_PROCESSOR_PATH", std::nullopt},
            {"PROGRAMFILES", std::nullopt},
            {"VORN_DOWNLOAD_CONNECTIONS", std::nullopt},
            {"PATH", "/usr/bin:/bin"}};
  }
  vorn::platform::ProcessResult perf_load() const { return vorn::test::run_vorn({"perf", "load", "run1"}, perf_env()); }
  // The same run as it would start: with a home and telemetry off, for a
  // test that holds the child itself.
  vorn::platform::ProcessOptions perf_load_options() const {
    vorn::platform::ProcessOptions o;
    o.argv = {VORN_BINARY, "perf", "load", "run1"};
    o.env = perf_env();
    o.env.insert(o.env.end(),
                 {{"HOME", tmp.path().string()}, {"VORN_DISABLE_TELEMETRY", "1"}, {"SPDLOG_LEVEL", std::nullopt}});
    o.timeout = std::chrono::seconds(60);
    return o;
  }
  // What an install of the processor says on standard error, its times as
  // steady() writes them.
  std::string install_lines() const {
    const std::string dir = (tools() / "perfetto").string();
    return "Perfetto Trace Processor 48.1 for Linux x64...\n"
           "[download] Starting trace_processor_shell (" + kib(program.size()) + ")\n"
           "[download] Downloaded trace_processor_shell in X.Xs\n"
           "[install] Extracting Perfetto Trace Processor to " + dir + "\n"
           "[install] Complete: 1 files in X.Xs\n"
           "\nSuccessfully installed Perfetto Trace Processor 48.1 to " + dir + "\n";
  }
  std::size_t downloads(std::size_t expected) const {
    return nginx.requests(std::string("GET ") + kServedPath + " ", expected);
  }
};

// The states the progress file passes through while `run` goes on.
std::vector<std::string> watched_states(const fs::path& file, const std::function<void()>& run) {
  std::vector<std::string> seen;
  std::atomic<bool> done = false;
  std::jthread watcher([&] {
    while (!done) {
      std::error_code ec;
      if (fs::exists(file, ec)) {
        auto j = nlohmann::json::parse(read_file(file), nullptr, false);
        if (j.is_object() && j["state"].is_string() && (seen.empty() || seen.back() != j["state"])) {
          seen.push_back(j["state"]);
        }
      }
      std::this_thread::sleep_for(200us);
    }
  });
  run();
  done = true;
  watcher.join();
  return seen;
}

TEST(ToolInstall, TraceProcessorInstallsItselfOnFirstUse) {
  Machine m;
  const fs::path dir = m.tools() / "perfetto";
  vorn::platform::ProcessResult r;
  auto states = watched_states(m.progress_file(), [&] { r = m.perf_load(); });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The install on the way is no part of the answer: its lines go to
  // standard error, and standard output holds the command's answer alone.
  EXPECT_EQ(r.out, kLoadedAnswer);
  EXPECT_EQ(steady(r.err), m.install_lines());
  EXPECT_EQ(read_file(dir / "trace_processor_shell"), m.program);
  EXPECT_EQ(vorn::test::file_mode(dir / "trace_processor_shell"), 0755u);
  EXPECT_FALSE(fs::exists(m.tools() / "downloads" / "trace_processor_shell"));

  auto manifest = nlohmann::json::parse(read_file(m.tools() / "manifest.json"));
  const auto& entry = manifest["tools"]["perfetto"];
  EXPECT_EQ(entry["version"], "48.1");
  EXPECT_EQ(entry["install_path"], dir.string());
  EXPECT_EQ(entry["file_name"], "trace_processor_shell");
  EXPECT_EQ(entry["checksum"], vorn::test::md5_hex(m.program));

  // The progress file goes forward only, through the download, to complete.
  const std::vector<std::string> order = {"fetching", "downloading", "extracting", "complete"};
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "complete");
  EXPECT_NE(std::find(states.begin(), states.end(), "downloading"), states.end());
  for (std::size_t i = 1; i < states.size(); ++i) {
    EXPECT_LT(std::find(order.begin(), order.end(), states[i - 1]),
              std::find(order.begin(), order.end(), states[i]))
        << states[i - 1] << " then " << states[i];
  }
  auto last = nlohmann::json::parse(read_file(m.progress_file()));
  EXPECT_EQ(last["pct"], 100);
  EXPECT_EQ(last["bytes_downloaded"], m.program.size());
  EXPECT_EQ(last["error"], nullptr);
  EXPECT_EQ(m.downloads(1), 1u);

  // Installed once: the next load goes straight to the trace.
  r = m.perf_load();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kLoadedAnswer);
  EXPECT_EQ(m.downloads(1), 1u);
}

// A folder that takes no new entries: read-only for an ordinary user, the
// immutable attribute for root.
class Unwritable {
 public:
  explicit Unwritable(const fs::path& dir) : dir_(dir) {
    if (::geteuid() == 0) {
      pinned_ = std::system(("chattr +i '" + dir_.string() + "' 2>/dev/null").c_str()) == 0;
    } else {
      fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
      pinned_ = true;
    }
  }
  ~Unwritable() {
    if (::geteuid() == 0) (void)std::system(("chattr -i '" + dir_.string() + "' 2>/dev/null").c_str());
  }
  bool pinned() const { return pinned_; }

 private:
  fs::path dir_;
  bool pinned_ = false;
};

TEST(ToolInstall, AFailedInstallerLeavesTheManifestAlone) {
  Machine m;
  // Something else is installed; the tools folder takes no new entry, so
  // the new install cannot be made beside the old one.
  fs::create_directories(m.tmp / "other");
  const std::string before =
      R"({"tools":{"other":{"alias":"other","display_name":"Other","version":"1","version_code":null,)"
      R"("install_path":")" + (m.tmp / "other").string() +
      R"(","installed_at":"2026-01-01T00:00:00+00:00","file_name":null,"checksum":null}}})";
  write_file(m.tools() / "manifest.json", before);
  fs::create_directories(m.tools() / "downloads");
  Unwritable pin(m.tools());
  if (!pin.pinned()) GTEST_SKIP() << "no way to pin a folder on this machine";

  auto r = m.perf_load();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Failed to create install directory"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(m.tools() / "manifest.json"), before);
  auto last = nlohmann::json::parse(read_file(m.progress_file()));
  EXPECT_EQ(last["state"], "error");
  // The download stays for a later try.
  EXPECT_EQ(read_file(m.tools() / "downloads" / "trace_processor_shell"), m.program);
}

vorn::platform::ProcessOptions devtool_install_options(const Machine& m, const std::string& key) {
  vorn::platform::ProcessOptions o;
  o.argv = {VORN_DEVTOOL, "install", key};
  o.env = {{"HOME", m.tmp.path().string()},
           {"VORN_CONFIG_DIR", m.config().string()},
           {"VORN_TOOLS_DOWNLOAD_URL", m.nginx.url("/")},
           {"VORN_DOWNLOAD_CONNECTIONS", std::nullopt},
           {"PROGRAMFILES", std::nullopt},
           {"SPDLOG_LEVEL", std::nullopt}};
  o.timeout = std::chrono::seconds(60);
  return o;
}

vorn::platform::ProcessResult devtool_install(const Machine& m, const std::string& key) {
  return vorn::platform::run_process(devtool_install_options(m, key));
}

// The same install from the server at `origin` instead of the machine's nginx.
vorn::platform::ProcessResult devtool_install_from(const Machine& m, const std::string& key,
                                                   const std::string& origin) {
  auto o = devtool_install_options(m, key);
  for (auto& [name, value] : o.env) {
    if (name == "VORN_TOOLS_DOWNLOAD_URL") value = origin;
  }
  return vorn::platform::run_process(o);
}

// A run the test holds while it looks at the files, its output unread.
vorn::platform::Child spawn_unread(vorn::platform::ProcessOptions o) {
  o.stdout_mode = vorn::platform::OutputMode::Null;
  o.stderr_mode = vorn::platform::OutputMode::Null;
  return vorn::platform::Child::spawn(o);
}

// Waits until the tool's progress file reads `state` and, when asked, some
// bytes downloaded; false after 30 s.
bool progress_reaches(const Machine& m, const std::string& state, bool with_bytes = false) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    std::error_code ec;
    if (fs::exists(m.progress_file(), ec)) {
      auto j = nlohmann::json::parse(read_file(m.progress_file()), nullptr, false);
      if (j.is_object() && j["state"] == state && (!with_bytes || j["bytes_downloaded"] != 0)) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(ToolInstall, TwoInstallsAtOnceKeepBothRecords) {
  Machine m;
  // Each download takes a while at the served rate, so the two installs
  // overlap from their first look at the manifest to their records.
  const std::string hub(1 << 20, 'h');
  write_file(m.nginx.root() / "hub" / "prod" / "UnityHub.AppImage", hub);
  vorn::platform::ProcessResult perfetto, unity;
  {
    std::jthread a([&] { perfetto = devtool_install(m, "perfetto"); });
    std::jthread b([&] { unity = devtool_install(m, "unity-hub"); });
  }
  ASSERT_EQ(perfetto.exit_code, 0) << perfetto.err;
  ASSERT_EQ(unity.exit_code, 0) << unity.err;
  auto manifest = nlohmann::json::parse(read_file(m.tools() / "manifest.json"));
  EXPECT_EQ(manifest["tools"]["perfetto"]["install_path"], (m.tools() / "perfetto").string());
  EXPECT_EQ(manifest["tools"]["unity-hub"]["install_path"], (m.tools() / "unity-hub").string());
  EXPECT_EQ(read_file(m.tools() / "unity-hub" / "UnityHub.AppImage"), hub);
}

TEST(ToolInstall, AManifestThatDoesNotLoadIsKeptAside) {
  Machine m;
  // Another program saved the manifest with a byte-order mark: it does not
  // load, but it holds another tool's record.
  const std::string damaged = "\xEF\xBB\xBF" + std::string(R"({"tools":{"other":{"alias":"other","display_name":"Other",)") +
                              R"("version":"1","install_path":"/opt/other","installed_at":"2026-01-01T00:00:00Z"}}})";
  const fs::path manifest = m.tools() / "manifest.json";
  write_file(manifest, damaged);
  auto r = devtool_install(m, "perfetto");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Warning: the tools manifest " + manifest.string() +
                       " could not be loaded (expected value at line 1 column 1); it was moved to " +
                       manifest.string() + ".damaged and a new manifest is started.\n");
  EXPECT_EQ(read_file(manifest.string() + ".damaged"), damaged);
  auto saved = nlohmann::json::parse(read_file(manifest));
  EXPECT_EQ(saved["tools"].size(), 1u);
  EXPECT_EQ(saved["tools"]["perfetto"]["version"], "48.1");
}

// A second install of a tool that another run is installing says why it
// waits, then finds the tool installed.
TEST(ToolInstall, ASecondInstallSaysItWaits) {
  Machine m("64k");
  auto first = spawn_unread(devtool_install_options(m, "perfetto"));
  ASSERT_TRUE(progress_reaches(m, "downloading"));
  auto second = devtool_install(m, "perfetto");
  EXPECT_EQ(first.wait(), 0);
  const fs::path dir = m.tools() / "perfetto";
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err,
            "Waiting for another vorn run to finish changing " + m.progress_file().string() + "…\n");
  EXPECT_EQ(second.out, "Perfetto Trace Processor 48.1 for Linux x64...\n"
                        "Perfetto Trace Processor v48.1 is already installed at " + dir.string() + ".\n");
  EXPECT_EQ(m.downloads(1), 1u);
}

// vorn ended by a signal while it installs the trace processor for `perf
// load`: the progress file says the install ended, not that it downloads.
TEST(ToolInstall, ATerminatedSelfInstallRecordsItsEnd) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    Machine m("64k");
    auto vorn = spawn_unread(m.perf_load_options());
    ASSERT_TRUE(progress_reaches(m, "downloading", true));
    ASSERT_EQ(::kill(vorn.pid(), signal_number), 0);
    vorn.wait();
    EXPECT_EQ(vorn.exit_signal(), signal_number);
    auto last = nlohmann::json::parse(read_file(m.progress_file()));
    EXPECT_EQ(last["tool"], "perfetto");
    EXPECT_EQ(last["state"], "error");
    EXPECT_EQ(last["error"], "Interrupted before the install finished");
    EXPECT_EQ(last["version"], "48.1");
    EXPECT_EQ(last["total_bytes"], m.program.size());
    EXPECT_LT(last["bytes_downloaded"].get<std::size_t>(), m.program.size());
    EXPECT_FALSE(fs::exists(m.tools() / "perfetto"));
    EXPECT_EQ(vorn::test::file_tree(m.progress_file().parent_path()), std::set<std::string>{"perfetto.json"});
  }
}

// A self-install waiting for another run's install of the same tool leaves
// that run's progress file alone, also when a signal ends it meanwhile.
TEST(ToolInstall, AnInstallThatWaitsLeavesTheOtherRunsProgressAlone) {
  Machine m("64k");
  auto first = spawn_unread(devtool_install_options(m, "perfetto"));
  ASSERT_TRUE(progress_reaches(m, "downloading", true));
  auto waiting = spawn_unread(m.perf_load_options());
  std::this_thread::sleep_for(1500ms);
  auto during = nlohmann::json::parse(read_file(m.progress_file()));
  EXPECT_EQ(during["state"], "downloading");
  EXPECT_NE(during["bytes_downloaded"], 0);
  ASSERT_EQ(::kill(waiting.pid(), SIGTERM), 0);
  waiting.wait();
  EXPECT_EQ(waiting.exit_signal(), SIGTERM);
  EXPECT_EQ(nlohmann::json::parse(read_file(m.progress_file()))["state"], "downloading");
  EXPECT_EQ(first.wait(), 0);
  auto last = nlohmann::json::parse(read_file(m.progress_file()));
  EXPECT_NE(last["state"], "error") << last.dump();
  EXPECT_EQ(last["bytes_downloaded"], m.program.size());
}

// A manifest that cannot be read may hold every installed tool's record: the
// install stops with the reason, and nothing is fetched, set aside or saved.
TEST(ToolInstall, AnUnreadableManifestStopsTheInstall) {
  Machine m;
  const fs::path dir = m.tools() / "perfetto";
  write_file(dir / "trace_processor_shell", m.program, 0755);
  const fs::path manifest = m.tools() / "manifest.json";
  const std::string before =
      R"({"tools":{"perfetto":{"alias":"perfetto","display_name":"Perfetto Trace Processor","version":"48.1",)"
      R"("install_path":")" + dir.string() + R"(","installed_at":"2026-01-01T00:00:00Z"}}})";
  write_file(manifest, before, 0);
  auto o = m.perf_load_options();
  // root passes every permission check: vorn runs without that privilege.
  if (::geteuid() == 0) o.argv.insert(o.argv.begin(), {"setpriv", "--bounding-set", "-dac_override,-dac_read_search"});
  const auto before_tree = vorn::test::file_tree(m.tools());
  const auto r = vorn::platform::run_process(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Loading trace: run1\n");
  EXPECT_EQ(r.err, "Perfetto Trace Processor 48.1 for Linux x64...\n"
                   "Error: Failed to download trace processor: Failed to install trace_processor_shell via tools infrastructure: Failed to read manifest "
                   "from " + manifest.string() + ": failed to open file `" + manifest.string() +
                   "`: Permission denied\n");
  fs::permissions(manifest, fs::perms::owner_read);
  EXPECT_EQ(read_file(manifest), before);
  std::set<std::string> after;
  for (const auto& name : vorn::test::file_tree(m.tools())) {
    if (!name.ends_with(".lock") && name != "downloads") after.insert(name);
  }
  EXPECT_EQ(after, before_tree);
  EXPECT_EQ(m.downloads(0), 0u);
  auto last = nlohmann::json::parse(read_file(m.progress_file()));
  EXPECT_EQ(last["state"], "error");
}

class ToolInstallAsRoot : public vorn::test::AsRoot<> {};

// A manifest names the program vorn runs as the trace processor: one another
// user wrote, in a tools folder others may write to, is refused with its
// owner named, and the program it names never runs.
TEST_F(ToolInstallAsRoot, AnotherUsersManifestIsNotObeyed) {
  Machine m;
  const fs::path theirs = m.tmp / "theirs";
  const fs::path marker = m.tmp / "ran";
  write_file(theirs / "trace_processor_shell", "#!/bin/sh\ntouch '" + marker.string() + "'\n", 0755);
  const fs::path manifest = m.tools() / "manifest.json";
  write_file(manifest,
             R"({"tools":{"perfetto":{"alias":"perfetto","display_name":"Perfetto Trace Processor","version":"48.1",)"
             R"("install_path":")" + theirs.string() + R"(","installed_at":"2026-01-01T00:00:00Z"}}})");
  ASSERT_EQ(::chown(manifest.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
  fs::permissions(m.tools(), fs::perms(0777));
  const auto r = vorn::platform::run_process(m.perf_load_options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Loading trace: run1\n");
  EXPECT_EQ(r.err, "Perfetto Trace Processor 48.1 for Linux x64...\n"
                   "Error: Failed to download trace processor: Failed to install trace_processor_shell via tools "
                   "infrastructure: Failed to read manifest from " + manifest.string() +
                   ": refusing to use file `" + manifest.string() +
                   "`: it belongs to another user (nobody (uid 65534)), who may write to it; "
                   "remove it or have your own user make it\n");
  EXPECT_FALSE(fs::exists(marker)) << "the program the manifest names ran";
  EXPECT_EQ(m.downloads(0), 0u);
}

// The installed trace processor runs only when nobody but the user (and
// root) could have put it, or a folder from the tools folder down to it,
// where it is: another user's tools folder (made first where the
// configuration folder lets them), a tools folder of the user's that others
// may change (where another user swapped the tool's folder for theirs), a
// program others may write to. Each is refused naming what was found, and
// the program there never runs; the user's own runs.
TEST_F(ToolInstallAsRoot, AnInstalledProgramOthersCouldHavePutThereIsNotRun) {
  const uid_t other = vorn::test::kOtherUser;
  struct Case {
    const char* what;
    std::function<void(const Machine&, const fs::path& marker)> make;
    // What it says on standard error, "" when it runs.
    std::function<std::string(const Machine&)> said;
  };
  auto give = [](const fs::path& p, mode_t mode) {
    ASSERT_EQ(::chown(p.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  // Their folder at perfetto, holding their program.
  auto their_tool = [&](const Machine& m, const fs::path& marker) {
    const fs::path program = m.tools() / "perfetto" / "trace_processor_shell";
    write_file(program, "#!/bin/sh\ntouch '" + marker.string() + "'\n", 0755);
    give(program, 0755);
    give(program.parent_path(), 0755);
  };
  auto refused_run = [](const Machine& m, const std::string& why) {
    return "Error: Failed to start trace processor: refusing to run `" +
           (m.tools() / "perfetto" / "trace_processor_shell").string() + "`: " + why +
           "; remove it and run the command again\n";
  };
  // Their tools folder in a configuration folder others may change is never
  // entered, so its record of the install is never read: the install that
  // follows is refused there too.
  auto their_tools_folder = [](const std::string& why) {
    return [why](const Machine& m) {
      return "Perfetto Trace Processor 48.1 for Linux x64...\nError: Failed to download trace "
             "processor: Failed to install trace_processor_shell via tools infrastructure: " +
             vorn::test::others_folder_text("refusing to use folder", m.tools(),
                                            vorn::test::InFolder(m.config(), why)) +
             "\n";
    };
  };
  const Case cases[] = {
      {"their tools folder in a configuration folder anyone may write to",
       [&](const Machine& m, const fs::path& marker) {
         their_tool(m, marker);
         give(m.tools(), 0777);
         ASSERT_EQ(::chmod(m.config().c_str(), 0777), 0);
       },
       their_tools_folder(vorn::test::mode_lets_others(0777))},
      {"their tools folder in a configuration folder their group may write to",
       [&](const Machine& m, const fs::path& marker) {
         their_tool(m, marker);
         give(m.tools(), 02770);
         ASSERT_EQ(::chown(m.config().c_str(), 0, other), 0);
         ASSERT_EQ(::chmod(m.config().c_str(), 02770), 0);
       },
       their_tools_folder(vorn::test::group_lets_others(02770, "nogroup (gid 65534)"))},
      {"the user's tools folder others may change, their tool's folder in it",
       [&](const Machine& m, const fs::path& marker) {
         their_tool(m, marker);
         ASSERT_EQ(::chmod(m.tools().c_str(), 0777), 0);
       },
       [&](const Machine& m) {
         return refused_run(m, "other users may change the folder `" + m.tools().string() +
                                   "` (its mode 0777 lets others write to it), and may have put "
                                   "anything in it");
       }},
      {"a program its group may write to",
       [](const Machine& m, const fs::path&) {
         const fs::path program = m.tools() / "perfetto" / "trace_processor_shell";
         write_file(program, m.program, 0775);
         // nogroup, the first group of nobody.
         ASSERT_EQ(::chown(program.c_str(), 0, vorn::test::kOtherUser), 0);
         ASSERT_EQ(::chmod(program.c_str(), 0775), 0);
       },
       [&](const Machine& m) {
         return refused_run(m, vorn::test::group_lets_others(0775, "nogroup (gid 65534)"));
       }},
      {"the user's own",
       [](const Machine& m, const fs::path&) {
         write_file(m.tools() / "perfetto" / "trace_processor_shell", m.program, 0755);
       },
       [](const Machine&) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    const fs::path marker = m.tmp / "ran";
    const fs::path program = m.tools() / "perfetto" / "trace_processor_shell";
    // The user's own record of the install, as the install left it.
    write_file(m.tools() / "manifest.json",
               R"({"tools":{"perfetto":{"alias":"perfetto","display_name":"Perfetto Trace Processor","version":"48.1",)"
               R"("install_path":")" + program.parent_path().string() + R"(","installed_at":"2026-01-01T00:00:00Z",)"
               R"("file_name":"trace_processor_shell"}}})",
               0600);
    c.make(m, marker);
    const auto r = vorn::platform::run_process(m.perf_load_options());
    const std::string said = c.said(m);
    if (said.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, kLoadedAnswer);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "Loading trace: run1\n");
      EXPECT_EQ(r.err, said);
    }
    EXPECT_FALSE(fs::exists(marker)) << "their program ran";
    EXPECT_EQ(m.downloads(0), 0u);
  }
}

// An installed trace processor the system cannot run (an empty file, one of
// no format it runs: what a server's empty answer once left) is said to be
// damaged and installed again by the next run that needs it, instead of
// failing that run and every later one.
TEST(ToolInstall, AnInstalledProcessorThatCannotStartIsInstalledAgain) {
  const std::pair<const char*, std::string> damaged[] = {{"empty", ""}, {"no program", "not a program\n"}};
  for (const auto& [what, content] : damaged) {
    SCOPED_TRACE(what);
    Machine m;
    const fs::path dir = m.tools() / "perfetto";
    const fs::path program = dir / "trace_processor_shell";
    write_file(program, content, 0755);
    // Recorded with the damaged file's own checksum.
    write_file(m.tools() / "manifest.json",
               R"({"tools":{"perfetto":{"alias":"perfetto","display_name":"Perfetto Trace Processor","version":"48.1",)"
               R"("install_path":")" + dir.string() + R"(","installed_at":"2026-01-01T00:00:00Z",)"
               R"("file_name":"trace_processor_shell","checksum":")" + vorn::test::md5_hex(content) + R"("}}})");
    auto r = m.perf_load();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(steady(r.err),
              "The installed Perfetto Trace Processor at " + program.string() +
                  " cannot start (Exec format error): it is damaged and is installed again.\n" +
                  m.install_lines());
    EXPECT_EQ(r.out, kLoadedAnswer);
    EXPECT_EQ(read_file(program), m.program);
    auto manifest = nlohmann::json::parse(read_file(m.tools() / "manifest.json"));
    EXPECT_EQ(manifest["tools"]["perfetto"]["checksum"], vorn::test::md5_hex(m.program));
  }
}

// Only a 200 carries the tool: an answer without a file (204, 202) installs
// nothing and records nothing, and neither does a 200 whose file is empty or
// too short to be a program.
TEST(ToolInstall, AnAnswerWithoutAProgramInstallsNothing) {
  struct Case {
    std::string status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"204 No Content", "", "Error: Download failed with HTTP 204 No Content: \n"},
      {"202 Accepted", "", "Error: Download failed with HTTP 202 Accepted: \n"},
      {"200 OK", "", "Error: Cannot install trace_processor_shell: the file is empty\n"},
      {"200 OK", "OK\n", "Error: Cannot install trace_processor_shell: its 3 bytes are too few for a program\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + std::to_string(c.body.size()));
    vorn::test::FaultServer server([&](const vorn::test::FaultRequest&) {
      return vorn::test::reply_with(
          "HTTP/1.1 " + c.status + "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n", c.body);
    });
    Machine m;
    const auto r = devtool_install_from(m, "perfetto", server.url("/"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out.find("Successfully installed"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(m.tools() / "perfetto"));
    EXPECT_FALSE(fs::exists(m.tools() / "manifest.json") &&
                 nlohmann::json::parse(read_file(m.tools() / "manifest.json"))["tools"].contains("perfetto"));
  }
}

// The same empty answer to the trace processor's self-install fails the
// command, and its progress file says why.
TEST(ToolInstall, AnEmptyProgramFailsTheSelfInstall) {
  vorn::test::FaultServer server([](const vorn::test::FaultRequest&) {
    return vorn::test::reply_with("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", "");
  });
  Machine m;
  auto o = m.perf_load_options();
  for (auto& [name, value] : o.env) {
    if (name == "VORN_TOOLS_DOWNLOAD_URL") value = server.url("/");
  }
  const auto r = vorn::platform::run_process(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Loading trace: run1\n");
  EXPECT_NE(r.err.find("Error: Failed to download trace processor: Failed to install trace_processor_shell via tools "
                       "infrastructure: Cannot install trace_processor_shell: the file is empty\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Successfully installed"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(m.tools() / "perfetto"));
  auto last = nlohmann::json::parse(read_file(m.progress_file()));
  EXPECT_EQ(last["state"], "error");
  EXPECT_EQ(last["error"], "Cannot install trace_processor_shell: the file is empty");
}

// A head cut off by a close, which the transport takes for an answer
// without a body, and a folded first line after a redirect, on which the
// transport's handle of the redirect crashed the program: the install fails,
// by itself or as the trace processor's install on first use, and installs
// and records nothing.
TEST(ToolInstall, AMalformedAnswerInstallsNothing) {
  struct Case {
    const char* what;
    std::string head;  // of the answer the redirect leads to, sent as it is
    std::string reason;
  };
  const Case cases[] = {
      {"a head cut off", "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 3000",
       "the server closed the connection before the end of its headers"},
      {"a folded first line", "HTTP/1.1 200 OK\r\n X-Folded: yes\r\nContent-Length: 5\r\n\r\nhello",
       "the server's first header line begins with a space or tab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::test::FaultServer server([&](const vorn::test::FaultRequest& r) {
      if (r.path != "/moved") {
        return vorn::test::reply_with("HTTP/1.1 302 Found\r\nLocation: /moved\r\nContent-Length: 0\r\n", "");
      }
      vorn::test::FaultReply reply;
      reply.head = c.head;
      reply.raw_head = true;
      return reply;
    });
    Machine m;
    const auto r = devtool_install_from(m, "perfetto", server.url("/"));
    EXPECT_EQ(r.exit_code, 1);
    // The install asks first whether the file may be fetched in ranges.
    EXPECT_EQ(r.err, "Error: Failed to send HEAD request\n\nCaused by:\n    " + c.reason + "\n");
    EXPECT_EQ(r.out.find("Successfully installed"), std::string::npos) << r.out;

    auto env = m.perf_env();
    for (auto& [name, value] : env) {
      if (name == "VORN_TOOLS_DOWNLOAD_URL") value = server.url("/");
    }
    const auto perf = vorn::test::run_vorn({"perf", "load", "run1"}, env);
    EXPECT_EQ(perf.exit_code, 1);
    EXPECT_EQ(perf.out, "Loading trace: run1\n");
    EXPECT_EQ(perf.err, "Perfetto Trace Processor 48.1 for Linux x64...\nError: Failed to download trace processor: "
                        "Failed to install trace_processor_shell via tools infrastructure: Failed to send HEAD "
                        "request: " + c.reason + "\n");
    EXPECT_FALSE(fs::exists(m.tools() / "perfetto"));
    EXPECT_FALSE(fs::exists(m.tools() / "manifest.json") &&
                 nlohmann::json::parse(read_file(m.tools() / "manifest.json"))["tools"].contains("perfetto"));
  }
}

// The program announced whole by its HEAD answer and then sent in part, by
// an answer of the same version that ends cleanly (a close without a
// length, a chunked body's early last chunk): the download starts over
// once, then fails, and nothing is installed or recorded, by the install
// itself or as the trace processor's install on first use.
TEST(ToolInstall, AProgramSentInPartInstallsNothing) {
  Machine m;
  const std::string part = m.program.substr(0, m.program.size() / 2);
  const std::pair<std::string, std::string> answers[] = {
      {"HTTP/1.1 200 OK\r\n", part},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", part.size(), part)},
  };
  const std::string cause = fmt::format(
      "Download of trace_processor_shell failed: the file changed on the server during the download, and again "
      "after starting over. Please try again later.\n\nCaused by:\n    The server's answer ended after {} of the "
      "file's {} bytes",
      part.size(), m.program.size());
  for (const auto& [head, body] : answers) {
    SCOPED_TRACE(head);
    vorn::test::FaultServer server([&](const vorn::test::FaultRequest& r) {
      if (r.method == "HEAD") {
        return vorn::test::reply_with("HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nETag: \"v1\"\r\nContent-Length: " +
                                          std::to_string(m.program.size()) + "\r\n",
                                      "");
      }
      return vorn::test::reply_with(head + "ETag: \"v1\"\r\n", body);
    });
    // The warning of the first change left out.
    auto o = devtool_install_options(m, "perfetto");
    for (auto& [name, value] : o.env) {
      if (name == "VORN_TOOLS_DOWNLOAD_URL") value = server.url("/");
      if (name == "SPDLOG_LEVEL") value = "error";
    }
    const auto r = vorn::platform::run_process(o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: " + cause + "\n");
    EXPECT_EQ(r.out.find("Successfully installed"), std::string::npos) << r.out;

    auto env = m.perf_env();
    for (auto& [name, value] : env) {
      if (name == "VORN_TOOLS_DOWNLOAD_URL") value = server.url("/");
    }
    env.emplace_back("SPDLOG_LEVEL", "vorn_lib::core::tools::download=error");
    const auto perf = vorn::test::run_vorn({"perf", "load", "run1"}, env);
    EXPECT_EQ(perf.exit_code, 1);
    EXPECT_EQ(perf.out, "Loading trace: run1\n");
    std::string chain = cause;
    chain.replace(chain.find("\n\nCaused by:\n    "), 17, ": ");
    EXPECT_EQ(perf.err, "Perfetto Trace Processor 48.1 for Linux x64...\n[download] Starting trace_processor_shell\n"
                        "[download] Starting trace_processor_shell\nError: Failed to download trace processor: Failed "
                        "to install trace_processor_shell via tools infrastructure: " + chain + "\n");
    EXPECT_FALSE(fs::exists(m.tools() / "perfetto"));
    EXPECT_FALSE(fs::exists(m.tools() / "manifest.json") &&
                 nlohmann::json::parse(read_file(m.tools() / "manifest.json"))["tools"].contains("perfetto"));
  }
}

// A run killed outright (SIGKILL) while it installs leaves its progress file
// at "downloading"; nothing holds it any more, and it reads as interrupted.
TEST(ToolInstall, TheProgressOfAKilledRunReadsAsInterrupted) {
  Machine m("64k");
  vorn::test::ScopedEnv env{{"VORN_CONFIG_DIR", m.config().string()}};
  auto run = spawn_unread(m.perf_load_options());
  ASSERT_TRUE(progress_reaches(m, "downloading", true));
  EXPECT_EQ(vorn::installer::read_install_progress("perfetto")->state,
            vorn::installer::InstallState::Downloading);
  ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
  run.wait();
  EXPECT_EQ(nlohmann::json::parse(read_file(m.progress_file()))["state"], "downloading");
  auto read = vorn::installer::read_install_progress("perfetto");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, vorn::installer::InstallState::Error);
  EXPECT_EQ(read->error, "Interrupted before the install finished");
  EXPECT_EQ(read->version, "48.1");
}

}  // namespace
