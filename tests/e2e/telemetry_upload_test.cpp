// Telemetry as every user has it, against a simulated headset with the
// built-in client: a logging endpoint that is 50 ms away or never answers
// costs a command nothing; every event of a run reaches the endpoint once;
// the detached uploader holds nothing of the command's; runs and uploaders
// killed at any moment leave the store whole and lose nothing.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devtelemetry/handover.hpp"
#include "platform/process.hpp"
#include "support/device_harness.hpp"
#include "support/fault_server.hpp"
#include "support/temp_dir.hpp"
#include "unit/telemetry/front_support.hpp"
#include "unit/telemetry/telemetry_support.hpp"

using namespace vorn;
using namespace vorn::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A process that has ended (also one left a zombie for its reaper).
bool ended_or_zombie(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat(std::istreambuf_iterator<char>(in), {});
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

class TelemetryUpload : public ::testing::Test {
 protected:
  DeviceHarness h;
  HeadsetSim& sim = h.add_simulator();
  TempDir data_dir;
  std::filesystem::path data = data_dir.path();
  std::filesystem::path db = data / "telemetry" / "events.db";

  ~TelemetryUpload() override { end_uploader(); }

  // Telemetry on, its files in the test's folder, uploads to `url`; an
  // uploader lingers `linger` for more runs.
  EnvList env(const std::string& url, const char* linger = "2000") const {
    return {{"VORN_DISABLE_TELEMETRY", std::nullopt},
            {"DEVTELEMETRY_DATA_DIR", data.string()},
            {"DEVTELEMETRY_NO_UPLOAD", std::nullopt},
            {"DEVTELEMETRY_LINGER_MS", linger},
            {"VORN_TELEMETRY_URL", url},
            {"VORN_CONSENT_URL", ""}};
  }

  platform::ProcessResult shell_echo(const std::string& url) const {
    return h.run_vorn({"shell", "echo", "hi"}, Backend::Builtin, env(url));
  }

  // The uploader at work on the store (its pid in the upload lock), or 0.
  pid_t uploader() const {
    std::ifstream in(db.parent_path() / "events.db.upload.lock");
    pid_t pid = 0;
    if (!(in >> pid) || ended_or_zombie(pid)) return 0;
    return pid;
  }

  // The uploader a run started, once it has taken the lock (a few
  // milliseconds after the run), or 0.
  pid_t started_uploader(std::chrono::milliseconds within = 5s) const {
    for (auto until = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < until;) {
      if (const pid_t pid = uploader()) return pid;
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  }

  // Five minutes have passed for the lock an uploader that was killed left:
  // the next uploader takes it over.
  void age_lock() const {
    const auto lock = db.parent_path() / "events.db.upload.lock";
    if (!std::filesystem::exists(lock)) return;
    timespec old[2] = {{0, 0}, {0, 0}};
    ::clock_gettime(CLOCK_REALTIME, &old[0]);
    old[0].tv_sec -= 400;
    old[1] = old[0];
    ::utimensat(AT_FDCWD, lock.c_str(), old, 0);
  }

  // Ends the uploader at work, and one a run started a moment ago.
  void end_uploader() const {
    for (pid_t pid = started_uploader(1s); pid != 0; pid = started_uploader(200ms)) {
      ::kill(pid, SIGKILL);
      for (int i = 0; i < 500 && !ended_or_zombie(pid); ++i) std::this_thread::sleep_for(10ms);
    }
  }
};

// The events an endpoint was sent: each event's uuid and its name.
std::vector<std::pair<std::string, std::string>> sent_events(const FakeService& endpoint) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& request : endpoint.received()) {
    const json body = json::parse(request.body);
    for (const auto& e : body["message"]["data"]) {
      out.emplace_back(e["extra"].value("event_uuid", ""), e["extra"].value("event_name", ""));
    }
  }
  return out;
}

std::chrono::milliseconds median(std::vector<std::chrono::milliseconds> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

// What the command costs with an endpoint 50 ms away, or one that never
// answers, is what it costs without one: the run waits on no endpoint.
TEST_F(TelemetryUpload, AnEndpointFarAwayOrSilentAddsNothingToACommand) {
  FakeService near{{FakeReply{200, "{}", 50ms}}};
  FaultReply never;
  never.delay = std::chrono::minutes(10);
  FaultServer silent{[&](const FaultRequest&) { return never; }};
  auto times = [&](const std::string& url) {
    std::vector<std::chrono::milliseconds> out;
    for (int i = 0; i < 9; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const auto r = shell_echo(url);
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start));
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "hi\n");
      EXPECT_EQ(r.err, "");
    }
    return median(out);
  };
  const auto without = times("");
  const auto far = times(near.url("/logging_client_events"));
  end_uploader();
  const auto never_answers = times(silent.url("/logging_client_events"));
  // Waiting for one 50 ms answer (let alone three) or for a time-out would
  // show far above this.
  EXPECT_LT(far - without, 40ms) << far.count() << " ms against " << without.count() << " ms";
  EXPECT_LT(never_answers - without, 40ms)
      << never_answers.count() << " ms against " << without.count() << " ms";
}

// Every event of a hundred runs reaches the endpoint, each once, and the
// store is empty afterwards: the uploaders take the runs that come while one
// of them is at work.
TEST_F(TelemetryUpload, EveryEventOfAHundredRunsReachesTheEndpointOnce) {
  FakeService endpoint{{FakeReply{200, "{}", 50ms}}};
  constexpr int kRuns = 100;
  for (int i = 0; i < kRuns; ++i) {
    const auto r = shell_echo(endpoint.url("/logging_client_events"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Sent within seconds, and no more afterwards.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       sent_events(endpoint).size() < 3 * kRuns && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  for (pid_t pid = started_uploader(1s); pid != 0; pid = started_uploader(1s)) {
    for (int i = 0; i < 3000 && !ended_or_zombie(pid); ++i) std::this_thread::sleep_for(10ms);
  }
  const auto sent = sent_events(endpoint);
  std::set<std::string> uuids;
  std::map<std::string, int> names;
  for (const auto& [uuid, name] : sent) {
    EXPECT_TRUE(uuids.insert(uuid).second) << "sent twice: " << uuid;
    ++names[name];
  }
  EXPECT_EQ(names, (std::map<std::string, int>{
                       {"cli_startup", kRuns}, {"tool_call", kRuns}, {"cli_shutdown", kRuns}}));
  EXPECT_TRUE(test::stored_rows(db).empty());
  EXPECT_TRUE(std::filesystem::is_empty(db.parent_path() / devtelemetry::kRunsFolder));
}

// A command typed while the uploader lingers starts none: the uploader,
// asleep until a run writes, takes the command's events at once, and ends
// once no run has come for its linger.
TEST_F(TelemetryUpload, ACommandWhileTheUploaderLingersStartsNone) {
  FakeService endpoint{{FakeReply{200, "{}"}}};
  const std::string url = endpoint.url("/logging_client_events");
  ASSERT_EQ(h.run_vorn({"shell", "echo", "hi"}, Backend::Builtin, env(url, "6000")).exit_code, 0);
  const pid_t first = started_uploader(2s);
  ASSERT_NE(first, 0);
  auto sent_within = [&](std::size_t count, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         sent_events(endpoint).size() < count && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    return sent_events(endpoint).size() >= count;
  };
  ASSERT_TRUE(sent_within(3, 3s));
  std::this_thread::sleep_for(1s);
  const auto typed = std::chrono::steady_clock::now();
  ASSERT_EQ(h.run_vorn({"shell", "echo", "hi"}, Backend::Builtin, env(url, "6000")).exit_code, 0);
  EXPECT_EQ(uploader(), first) << "the lingering uploader took the command's events";
  // Far sooner than the linger's end, so woken by the run.
  EXPECT_TRUE(sent_within(6, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - typed, 2500ms);
  EXPECT_EQ(sent_events(endpoint).size(), 6u);
  for (int i = 0; i < 1000 && !ended_or_zombie(first); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended_or_zombie(first)) << "the uploader ends after its linger";
}

// An uploader ended by a signal while it lingers (a logout, a kill) takes
// its lock with it: the next run starts another, and its events are sent.
TEST_F(TelemetryUpload, AnUploaderEndedBySignalLeavesNoLock) {
  FakeService endpoint{{FakeReply{200, "{}"}}};
  const std::string url = endpoint.url("/logging_client_events");
  const auto lock = db.parent_path() / "events.db.upload.lock";
  auto sent_within = [&](std::size_t count) {
    for (auto until = std::chrono::steady_clock::now() + 5s;
         sent_events(endpoint).size() < count && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    return sent_events(endpoint).size();
  };
  std::size_t runs = 0;
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal_number);
    ASSERT_EQ(h.run_vorn({"shell", "echo", "hi"}, Backend::Builtin, env(url, "30000")).exit_code, 0);
    const pid_t pid = started_uploader(2s);
    ASSERT_NE(pid, 0) << "each run after an uploader ended by a signal starts another";
    runs += 3;
    ASSERT_EQ(sent_within(runs), runs);
    // Lingering now, asleep.
    ::kill(pid, signal_number);
    for (int i = 0; i < 500 && !ended_or_zombie(pid); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ended_or_zombie(pid));
    EXPECT_FALSE(std::filesystem::exists(lock));
  }
  ASSERT_EQ(h.run_vorn({"shell", "echo", "hi"}, Backend::Builtin, env(url)).exit_code, 0);
  EXPECT_NE(started_uploader(2s), 0) << "the run after started an uploader";
  EXPECT_EQ(sent_within(12), 12u) << "every run's events sent";
}

// A shell that reads the command's output (`x=$(vorn ...)`) has it as soon
// as the command ends, while the uploader it started goes on: the uploader
// holds none of the command's descriptors, only /dev/null for its streams.
TEST_F(TelemetryUpload, TheCallersPipeEndsWithTheCommandNotWithTheUploader) {
  FaultReply never;
  never.delay = std::chrono::minutes(10);
  FaultServer silent{[&](const FaultRequest&) { return never; }};
  const auto start = std::chrono::steady_clock::now();
  const auto r = h.run_program("/bin/sh", {"-c", "x=$(\"$0\" shell echo hi); printf '%s' \"$x\"", VORN_BINARY},
                               Backend::Builtin, env(silent.url("/logging_client_events")));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "hi");
  EXPECT_LT(took, 3s);
  const pid_t pid = started_uploader();
  ASSERT_NE(pid, 0) << "the uploader is at work";
  const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    EXPECT_EQ(target.find("pipe:"), std::string::npos) << fd.path() << " " << target;
    EXPECT_EQ(target.find("/dev/pts"), std::string::npos) << fd.path() << " " << target;
    if (fd.path().filename() == "0" || fd.path().filename() == "1" ||
        fd.path().filename() == "2") {
      EXPECT_EQ(target, "/dev/null") << fd.path();
    }
  }
}

// Runs and uploaders killed at random moments: the store stays whole, every
// run's own file that is there reads whole, and once the killed uploaders'
// claims are stale (a minute, and five for the lock) a later uploader sends
// everything the store, the runs' spool and their files hold.
TEST_F(TelemetryUpload, RunsAndUploadersKilledAtAnyMomentLoseNothing) {
  FakeService endpoint{{FakeReply{200, "{}", 50ms}}};
  const std::string url = endpoint.url("/logging_client_events");
  std::mt19937 random(106);
  std::uniform_int_distribution<int> run_for(0, 12), upload_for(0, 120);
  for (int i = 0; i < 40; ++i) {
    platform::ProcessOptions o;
    o.argv = {VORN_BINARY, "config", "get", "color"};
    o.env = h.env(Backend::Builtin);
    const auto more = env(url);
    o.env.insert(o.env.end(), more.begin(), more.end());
    o.stdout_mode = platform::OutputMode::Null;
    o.stderr_mode = platform::OutputMode::Null;
    auto run = platform::Child::spawn(o);
    std::this_thread::sleep_for(std::chrono::milliseconds(run_for(random)));
    ::kill(run.pid(), SIGKILL);
    run.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(upload_for(random)));
    if (const pid_t pid = started_uploader(std::chrono::milliseconds(upload_for(random)))) {
      ::kill(pid, SIGKILL);
      for (int k = 0; k < 500 && !ended_or_zombie(pid); ++k) std::this_thread::sleep_for(1ms);
      age_lock();
    }
  }
  end_uploader();

  std::filesystem::create_directories(db.parent_path());
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))), "ok");
    sqlite3_finalize(s);
    // A minute has passed for the claims of the uploaders killed mid-upload.
    sqlite3_exec(h, "UPDATE events SET claimed_at = datetime('now', '-2 minutes') WHERE "
                 "claimed_at IS NOT NULL", nullptr, nullptr, nullptr);
    sqlite3_close(h);
  }
  const auto runs = db.parent_path() / devtelemetry::kRunsFolder;
  if (std::filesystem::exists(runs)) {
    for (const auto& file : std::filesystem::directory_iterator(runs)) {
      // The spool's records are checked as they are taken, below.
      if (file.path().extension() != ".json") continue;
      const auto run = devtelemetry::read_run_file(test::read_file(file.path()));
      ASSERT_TRUE(run) << file.path() << " is no whole run";
    }
  }
  age_lock();
  // What the store holds, the runs' files taken in as an uploader takes them.
  std::map<std::string, int> held;
  for (const auto& row : test::stored_rows(db)) ++held[row.extras.value("event_name", row.name)];
  EXPECT_EQ(held["cli_startup"], held["cli_shutdown"]);

  FakeService later;
  const auto uploaded = h.run_vorn({"--devtelemetry-upload", db.string()}, Backend::Builtin,
                                   env(later.url("/logging_client_events")));
  EXPECT_EQ(uploaded.exit_code, 0) << uploaded.err;
  std::map<std::string, int> sent;
  for (const auto& [uuid, name] : sent_events(later)) ++sent[name];
  EXPECT_EQ(sent, held);
  EXPECT_TRUE(test::stored_rows(db).empty());
}
