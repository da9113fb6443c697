// Finding the trace processor (environment, manifest, hub, PATH, install),
// moving an old copy into the tools directory, and starting it.
#include "perf/trace_processor.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "perf/error.hpp"
#include "support/closed_port.hpp"
#include "support/processes.hpp"
#include "unit/perf/perf_errors.hpp"
#include "unit/perf/perf_standin.hpp"

namespace {

using namespace vorn::perf;
using vorn::test::perf_error_of;
using vorn::test::read_file;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;
using vorn::test::write_file;
namespace fs = std::filesystem;

// Each place a test fills gets an executable of this same name, so only the folder in the returned
// path tells which place won the search.
constexpr const char* kExe = "trace_processor_shell";

// Builds a manifest whose single entry splits the executable's location in two: install_path is
// the folder and file_name the file in it, so a search that honours the entry returns install_path
// / kExe.
std::string manifest_json(const fs::path& install_path, const std::string& version) {
  nlohmann::json m;
  m["tools"]["perfetto"] = {{"alias", "perfetto"},
                            {"display_name", "Perfetto Trace Processor"},
                            {"version", version},
                            {"version_code", nullptr},
                            {"install_path", install_path},
                            {"installed_at", "2026-01-01T00:00:00Z"},
                            {"file_name", kExe},
                            {"checksum", nullptr}};
  return m.dump();
}

// A search world in temporary folders: every place the search looks.
struct World {
  // The temporary folder and the closed port are declared before env because members are
  // initialised in declaration order and env's values are built from both.
  TempDir tmp;
  // Nothing listens there: an install fails at once, off the network.
  vorn::test::ClosedPort downloads;
  // PATH is replaced rather than extended, so a copy installed on the machine running the tests
  // cannot be found through it. The tests put nothing in path1, which makes a hit in path2 show
  // that the search goes on past an entry without the executable.
  ScopedEnv env{{"VORN_CONFIG_DIR", (tmp / "config").string()},
                {"VORN_TRACE_PROCESSOR_PATH", std::nullopt},
                {"KTLW_TRACE_PROCESSOR_PATH", std::nullopt},
                {"PROGRAMFILES", (tmp / "programs").string()},
                {"VORN_TOOLS_DOWNLOAD_URL", downloads.url()},
                {"PATH", (tmp / "path1").string() + ":" + (tmp / "path2").string()}};

  fs::path tools() const { return tmp / "config" / "tools"; }
  fs::path add(const fs::path& p) const { return write_file(p, "#!/bin/sh\n", 0755); }
  // Writes the executable and the entry that points to it together. The whole manifest.json is
  // rewritten, so a second call replaces the version given by the first.
  void manifest(const std::string& version) const {
    add(tools() / "perfetto" / kExe);
    write_file(tools() / "manifest.json", manifest_json(tools() / "perfetto", version));
  }
};

// Counts install attempts and then hands over to the real installer, which fails here because
// World points the download URL at a closed port. A test's own hook runs first, and if it throws,
// the real installer is not reached.
class NoInstall : public ManifestToolInstaller {
 public:
  void install_tool(const std::string& key) override {
    // Counted before anything can throw, so failed attempts are included.
    ++installs;
    if (install) install(key);
    ManifestToolInstaller::install_tool(key);
  }
  std::function<void(const std::string&)> install;
  int installs = 0;
};

// The places are filled from the lowest rank to the highest while the earlier ones stay in place,
// so each find shows that the new place beats all those before it, not merely that it is searched.
TEST(FindTraceProcessor, SearchOrder) {
  World w;
  NoInstall tools;
  // The install's reason comes with its cause (the time it took varies).
  EXPECT_EQ(std::regex_replace(perf_error_of([&] { find_trace_processor(tools); }),
                               std::regex("after [0-9]+ ms"), "after N ms"),
            "Failed to download trace processor: Failed to install trace_processor_shell via "
            "tools infrastructure: Failed to send HEAD request: Failed to connect to 127.0.0.1 "
            "port " + w.downloads.text() + " after N ms: Couldn't connect to server");
  EXPECT_EQ(tools.installs, 1);

  auto on_path = w.add(w.tmp / "path2" / kExe);
  EXPECT_EQ(find_trace_processor(tools), on_path);
  auto hub = w.add(w.tmp / "programs/Vexa Vyrel Developer Hub/resources/bin" / kExe);
  EXPECT_EQ(find_trace_processor(tools), hub);
  auto ktlw = w.add(w.tmp / "ktlw" / kExe);
  w.env.set("KTLW_TRACE_PROCESSOR_PATH", ktlw.string());
  EXPECT_EQ(find_trace_processor(tools), ktlw);
  // An entry at another version is passed over; one at the catalog's wins.
  w.manifest("v47.0");
  EXPECT_EQ(find_trace_processor(tools), ktlw);
  // Written without the leading "v" that the other tests use in "v48.1"; both spellings have to
  // match the catalog's version.
  w.manifest("48.1");
  EXPECT_EQ(find_trace_processor(tools), w.tools() / "perfetto" / kExe);
  // A variable naming a file that does not exist is passed over rather than failing the search, so
  // the manifest's copy still wins.
  w.env.set("VORN_TRACE_PROCESSOR_PATH", (w.tmp / "missing").string());
  EXPECT_EQ(find_trace_processor(tools), w.tools() / "perfetto" / kExe);
  w.env.set("VORN_TRACE_PROCESSOR_PATH", ktlw.string());
  EXPECT_EQ(find_trace_processor(tools), ktlw);
  // Still the one attempt from the empty world: a search that finds a copy must not start an
  // install.
  EXPECT_EQ(tools.installs, 1);
}

TEST(FindTraceProcessor, InstallThenTheManifest) {
  World w;
  NoInstall tools;
  tools.install = [&](const std::string&) {
    w.manifest("v48.1");
    throw std::runtime_error("unused");
  };
  // The installer's failure text wins even when it left a manifest behind.
  EXPECT_EQ(perf_error_of([&] { find_trace_processor(tools); }),
            "Failed to download trace processor: Failed to install trace_processor_shell via "
            "tools infrastructure: unused");

  // Replaces the install altogether, without calling the base class, so it succeeds by returning
  // and the outcome rests on what effect left on disk.
  struct Installs : ManifestToolInstaller {
    std::function<void()> effect;
    void install_tool(const std::string&) override { effect(); }
  };
  // A fresh world is needed, since the first one already holds a matching manifest and would be
  // searched successfully without any install.
  World w2;
  Installs ok;
  ok.effect = [&] { w2.manifest("v48.1"); };
  EXPECT_EQ(find_trace_processor(ok), w2.tools() / "perfetto" / kExe);
  World w3;
  Installs nothing;
  // An installer that returns without error is not enough: the executable must then be found, or
  // the search fails with a message of its own.
  nothing.effect = [] {};
  EXPECT_EQ(perf_error_of([&] { find_trace_processor(nothing); }),
            "Failed to download trace processor: trace_processor_shell not found after tools "
            "install completed");
}

TEST(MigrateLegacyTraceProcessor, Cases) {
  struct Case {
    const char* name;
    std::optional<std::string> version;
    bool target_exists;
    std::optional<std::string> manifest_before;
    bool moved;                           // the legacy file ends up in the tools directory
    std::optional<std::string> manifest;  // "entry": written with the entry; else as before
    bool set_aside = false;               // the manifest before is kept as manifest.json.damaged
  };
  const Case cases[] = {
      {"trimmed version", "v48.1\n", false, std::nullopt, true, "entry"},
      {"no version file", std::nullopt, false, std::nullopt, false, std::nullopt},
      {"other version", "v40", false, std::nullopt, false, std::nullopt},
      {"already migrated", "v48.1", true, std::nullopt, false, std::nullopt},
      {"keeps other tools", "v48.1", false, R"({"tools":{"other":{"alias":"other","display_name":"O","version":"1","install_path":"/o","installed_at":"2026-01-02T03:04:05Z"}}})", true, "entry"},
      // Never saved over: kept aside whole, and the entry starts a new one.
      {"unreadable manifest", "v48.1", false, "not json", true, "entry", true},
  };
  for (const auto& c : cases) {
    World w;
    fs::path bin = w.tmp / "config" / "bin";
    // The contents mark the origin: "legacy" for the old copy, "new" for one already in the tools
    // directory.
    write_file(bin / kExe, "legacy", 0755);
    if (c.version) write_file(bin / (std::string(kExe) + ".version"), *c.version);
    if (c.target_exists) write_file(w.tools() / "perfetto" / kExe, "new", 0755);
    if (c.manifest_before) write_file(w.tools() / "manifest.json", *c.manifest_before);

    migrate_legacy_trace_processor();
    // The old folder goes in every case, also when its copy is dropped for a missing or different
    // version.
    EXPECT_FALSE(fs::exists(bin)) << c.name;
    fs::path target = w.tools() / "perfetto" / kExe;
    // A copy already in the tools directory is not overwritten. For "already migrated", moved is
    // false and target_exists true, so the file must still read "new".
    EXPECT_EQ(fs::exists(target) ? read_file(target) : "", c.moved           ? "legacy"
                                                           : c.target_exists ? "new"
                                                                             : "")
        << c.name;
    fs::path manifest = w.tools() / "manifest.json";
    std::string text = fs::exists(manifest) ? read_file(manifest) : "";
    if (c.manifest == "entry") {
      auto m = nlohmann::json::parse(text);
      // The version file of the first case holds "v48.1\n", so this also shows that the line break
      // is trimmed before comparing and saving.
      EXPECT_EQ(m["tools"]["perfetto"]["version"], "v48.1") << c.name;
      EXPECT_EQ(m["tools"]["perfetto"]["install_path"], (w.tools() / "perfetto").string());
      EXPECT_EQ(m["tools"]["perfetto"]["file_name"], kExe);
      // An unreadable manifest has no other entries to carry over, so it is left out of this
      // check.
      if (c.manifest_before && !c.set_aside) {
        EXPECT_EQ(m["tools"]["other"]["install_path"], "/o") << c.name;
      }
    } else {
      EXPECT_EQ(text, c.manifest.value_or("")) << c.name;
    }
    const fs::path aside = manifest.string() + ".damaged";
    EXPECT_EQ(fs::exists(aside) ? read_file(aside) : "", c.set_aside ? *c.manifest_before : "") << c.name;
  }
}

TEST(TraceProcessorStart, ReadyAtOnceAndEndedWithItsLastHolder) {
  vorn::test::StandinEnv env;
  auto processor = TraceProcessor::start();
  pid_t pid = processor->pid();
  // The processor must be the only child, and the status request after it is sent without a wait
  // or retry: start() may return only once the server answers.
  EXPECT_EQ(vorn::test::live_children(), std::vector<pid_t>{pid});
  EXPECT_EQ(processor->client().get(processor->port(), "/status").status, 200);
  processor.reset();
  EXPECT_TRUE(vorn::test::live_children().empty());
}

TEST(TraceProcessorStart, NeverReadyFailsAndLeavesNoChild) {
  vorn::test::StandinEnv env;
  env.set("TRACE_PROCESSOR_STANDIN_FAIL", "/status=404");
  EXPECT_EQ(perf_error_of([] { TraceProcessor::start(); }),
            "Failed to start trace processor: Trace processor failed to start within 3 seconds");
  EXPECT_TRUE(vorn::test::live_children().empty());
}

// Whatever answers on the chosen port once the child has ended is not the
// processor: a child that ends before it is ready fails the start, and the
// trace never goes to the port's other holder.
TEST(TraceProcessorStart, AChildThatEndsBeforeItIsReadyFailsTheStart) {
  vorn::test::StandinEnv env;
  // The exit code has to reach the message, and the child's end is reported as such instead of as
  // the 3 second timeout.
  const fs::path quits = write_file(env.tmp() / "quits", "#!/bin/sh\nexit 3\n", 0755);
  EXPECT_EQ(perf_error_of([&] { TraceProcessor::start_executable(quits); }),
            "Failed to start trace processor: Trace processor exited (exit code 3) before it was "
            "ready");

  // A child that leaves another server on its port and ends.
  const fs::path intruder_pid = env.tmp() / "intruder.pid";
  const fs::path hands_over = write_file(
      env.tmp() / "hands-over",
      "#!/bin/sh\n(sleep 0.5; exec \"$INTRUDER\" \"$@\") &\necho $! > \"$INTRUDER_PID\"\nexit 0\n",
      0755);
  env.set("INTRUDER", VORN_TRACE_PROCESSOR_STANDIN);
  env.set("INTRUDER_PID", intruder_pid.string());
  EXPECT_EQ(perf_error_of([&] { TraceProcessor::start_executable(hands_over); }),
            "Failed to start trace processor: Trace processor exited (exit code 0) before it was "
            "ready");
  // The script writes this file before it exits, and the start fails only after that exit, so the
  // id is there to read. The server outlives the script and has to be ended by the test.
  pid_t intruder = std::stoi(vorn::test::read_file(intruder_pid));
  ::kill(intruder, SIGKILL);
  EXPECT_TRUE(vorn::test::ends_within(intruder, std::chrono::seconds(5)));
  EXPECT_TRUE(vorn::test::live_children().empty());
}

TEST(TraceProcessorStart, AnExecutableThatCannotRun) {
  TempDir tmp;
  // A directory cannot be executed, so the spawn itself fails. Only the start of the message is
  // compared, as the rest is the reason for the failure.
  std::string text = perf_error_of([&] { TraceProcessor::start_executable(tmp.path()); });
  EXPECT_EQ(
      text.rfind("Failed to start trace processor: Failed to spawn trace_processor_shell: ", 0), 0u)
      << text;
}

}  // namespace
