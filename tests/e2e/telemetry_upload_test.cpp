// Telemetry as every user has it, against a simulated headset with the
// built-in client: a logging endpoint that is 50 ms away or never answers
// costs a command nothing; every event of a run reaches the endpoint once;
// the detached uploader holds nothing of the command's; runs and uploaders
// killed at any moment leave the store whole and lose nothing.
#include <signal.h>
#include <sys/mount.h>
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
#include "e2e/mcp_harness.hpp"
#include "support/as_root.hpp"
#include "support/device_harness.hpp"
#include "support/other_user.hpp"
#include "support/processes.hpp"
#include "support/pty_session.hpp"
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
bool ended_or_zombie(pid_t pid) { return ::kill(pid, 0) != 0 || vorn::test::ended(pid); }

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
  // The uploader at work on the store of telemetry folder `folder` (the
  // test's own unless told), or 0.
  pid_t uploader(std::filesystem::path folder = {}) const {
    if (folder.empty()) folder = db.parent_path();
    // Only a lock file is read: a FIFO a case put there would keep it waiting.
    const auto lock_file = folder / "events.db.upload.lock";
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(lock_file))) return 0;
    std::ifstream in(lock_file);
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

namespace {

// What every file beside the store holds, the runs' folder's included.
std::string everything_stored(const std::filesystem::path& folder) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) all += read_file(e.path());
  }
  return all;
}

// `text` with every byte written "%XX" (hex in `upper` or lower case).
std::string all_escaped(std::string_view text, bool upper) {
  std::string out;
  for (unsigned char c : text) {
    char digits[4];
    std::snprintf(digits, sizeof digits, upper ? "%%%02X" : "%%%02x", c);
    out += digits;
  }
  return out;
}

// The forms in which `text` would be the same text to a reader.
std::vector<std::string> forms_of(const std::string& text) {
  return {text, all_escaped(text, true), all_escaped(text, false)};
}

}  // namespace

// An uploader killed by SIGKILL (no handler runs) takes its lock with it
// all the same: the kernel lets go of the flock, so the next run starts an
// uploader at once and its events are sent.
TEST_F(TelemetryUpload, AnUploaderKilledBySigkillHoldsNoUploadsUp) {
  FakeService endpoint{{FakeReply{200, "{}"}}};
  const std::string url = endpoint.url("/logging_client_events");
  ASSERT_EQ(h.run_vorn({"shell", "echo", "hi"}, Backend::Builtin, env(url, "30000")).exit_code, 0);
  const pid_t killed = started_uploader(2s);
  ASSERT_NE(killed, 0);
  for (int i = 0; i < 500 && sent_events(endpoint).size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sent_events(endpoint).size(), 3u);
  ::kill(killed, SIGKILL);
  for (int i = 0; i < 500 && !ended_or_zombie(killed); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(db.parent_path() / "events.db.upload.lock"))
      << "no handler ran: the lock's file stays";
  ASSERT_EQ(h.run_vorn({"shell", "echo", "hi"}, Backend::Builtin, env(url, "0")).exit_code, 0);
  for (int i = 0; i < 3000 && sent_events(endpoint).size() < 6; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sent_events(endpoint).size(), 6u) << "the next run's events within 30 s";
}

// The uploader outlives the command that started it: it stands in `/`, not
// in the folder the user ran vorn in.
TEST_F(TelemetryUpload, TheUploaderStandsInTheRoot) {
  FakeService endpoint{{FakeReply{200, "{}"}}};
  TempDir here;
  const auto r = h.run_program("/bin/sh", {"-c", "cd \"$1\" && exec \"$0\" shell echo hi", VORN_BINARY,
                                           here.path().string()},
                               Backend::Builtin, env(endpoint.url("/logging_client_events"), "30000"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const pid_t pid = started_uploader(2s);
  ASSERT_NE(pid, 0);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), "/");
  end_uploader();
  // Every folder named from where the run stood is the uploader's too: the
  // telemetry folder, or the home its ids and consent are found in.
  struct Case {
    const char* what;
    EnvList named;
    std::filesystem::path device_id;  // below the folder the run stood in
  };
  const Case cases[] = {
      {"a relative data folder", {{"DEVTELEMETRY_DATA_DIR", "data"}}, "data/device_data/device_id.txt"},
      {"a relative home",
       {{"DEVTELEMETRY_DATA_DIR", std::nullopt}, {"HOME", "relative-home"}, {"XDG_CONFIG_HOME", std::nullopt}},
       "relative-home/.config/VexaXR/device_data/device_id.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir there;
    FakeService relative_endpoint{{FakeReply{200, "{}"}}};
    EnvList relative = env(relative_endpoint.url("/logging_client_events"), "0");
    relative.insert(relative.end(), c.named.begin(), c.named.end());
    const auto again = h.run_program("/bin/sh", {"-c", "cd \"$1\" && exec \"$0\" shell echo hi", VORN_BINARY,
                                                 there.path().string()},
                                     Backend::Builtin, relative);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    for (int i = 0; i < 500 && sent_events(relative_endpoint).size() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sent_events(relative_endpoint).size(), 3u);
    EXPECT_TRUE(std::filesystem::exists(there.path() / c.device_id));
    // Its uploader ends before its folder goes: else it would write into a
    // folder removed under it.
    const auto folder =
        (there.path() / c.device_id).parent_path().parent_path() / "telemetry";
    for (int i = 0; i < 500 && uploader(folder) != 0; ++i) std::this_thread::sleep_for(10ms);
    if (const pid_t left = uploader(folder)) ::kill(left, SIGKILL);
  }
}

// `log -f` ends with Ctrl-C, always: its run records which command it was.
TEST_F(TelemetryUpload, ALogFollowedUntilCtrlCRecordsItsCommand) {
  FakeService endpoint{{FakeReply{200, "{}"}}};
  EnvList run_env = h.env(Backend::Builtin);
  for (auto& e : env(endpoint.url("/logging_client_events"), "0")) run_env.push_back(e);
  run_env.emplace_back("TERM", "xterm");
  // A run before made the runs' folder, where the signal path writes.
  ASSERT_EQ(h.run_vorn({"shell", "echo", "hi"}, Backend::Builtin, run_env).exit_code, 0);
  end_uploader();
  const auto before = stored_rows(db).size();
  const auto mark = sim.mark();
  PtySession s({VORN_BINARY, "--device", sim.serial(), "log", "-f"}, run_env, 24, 200,
               h.workdir().string());
  for (int i = 0; i < 1000; ++i) {
    const auto services = sim.services(mark);
    if (std::any_of(services.begin(), services.end(),
                    [](const std::string& service) { return service.find("logcat") != std::string::npos; }))
      break;
    std::this_thread::sleep_for(10ms);
  }
  s.type("\x03");
  EXPECT_EQ(s.wait_exit(), 130) << s.screen();
  std::vector<std::string> commands;
  const auto rows = stored_rows(db);
  for (std::size_t i = before; i < rows.size(); ++i) {
    if (rows[i].extras.value("event_name", "") == "tool_call") commands.push_back(rows[i].extras["event_cmd"]);
  }
  EXPECT_EQ(commands, std::vector<std::string>{"cli:log"});
}

// A device-not-found error names the headsets attached and the one chosen:
// none of them reaches the endpoint, whichever way it was chosen, from the
// command line or from an assistant's tool.
TEST_F(TelemetryUpload, NoHeadsetsSerialLeavesWithADeviceNotFound) {
  HeadsetSim& second = h.add_simulator();
  FakeService endpoint{{FakeReply{200, "{}"}}};
  const EnvList telemetry = env(endpoint.url("/logging_client_events"), "0");
  const std::string nowhere = "127.0.0.1:1";
  const auto config = h.workdir() / "config";
  struct Choice {
    const char* how;
    std::vector<std::string> args;
    EnvList extra;
    std::string default_device;
  };
  const Choice choices[] = {
      {"-d", {"-d", nowhere, "device", "info"}, {}, ""},
      {"ANDROID_SERIAL", {"device", "info"}, {{"ANDROID_SERIAL", nowhere}}, ""},
      {"default-device", {"device", "info"}, {}, nowhere},
  };
  for (const auto& c : choices) {
    SCOPED_TRACE(c.how);
    std::filesystem::create_directories(config);
    write_file(config / "config.json",
               c.default_device.empty() ? "{}" : "{\"default_device\": \"" + c.default_device + "\"}");
    EnvList run_env = telemetry;
    run_env.insert(run_env.end(), c.extra.begin(), c.extra.end());
    const auto r = h.run_vorn(c.args, Backend::Builtin, run_env);
    EXPECT_NE(r.err.find(second.serial()), std::string::npos) << "the error names them: " << r.err;
  }
  write_file(config / "config.json", "{}");
  const auto tool = h.run_vorn({"mcp", "server", "--log-output", "none"}, Backend::Builtin, telemetry,
                               kInit + call_line(1, "take_screenshot", R"({"target":")" + nowhere + "\"}"));
  EXPECT_EQ(tool.exit_code, 0) << tool.err;
  // The uploaders at work end once the store is empty; a last one takes
  // what came after.
  for (int i = 0; i < 1000 && uploader() != 0; ++i) std::this_thread::sleep_for(10ms);
  const auto uploaded = h.run_vorn({"--devtelemetry-upload", db.string()}, Backend::Builtin, telemetry);
  EXPECT_EQ(uploaded.exit_code, 0) << uploaded.err;
  std::string bodies;
  std::vector<std::string> errors;
  for (const auto& request : endpoint.received()) {
    bodies += request.body;
    const json body = json::parse(request.body);
    for (const auto& e : body["message"]["data"]) {
      if (e["extra"].contains("error_message")) errors.push_back(e["extra"]["error_message"]);
    }
  }
  EXPECT_EQ(errors, std::vector<std::string>(4, "Device not found"));
  for (const std::string& serial : {sim.serial(), second.serial(), nowhere}) {
    for (const auto& form : forms_of(serial)) {
      EXPECT_EQ(bodies.find(form), std::string::npos) << form;
      EXPECT_EQ(everything_stored(db.parent_path()).find(form), std::string::npos) << form;
    }
  }
}

// One thing the uploader cannot take (a file of another account's at the
// spool's name, which the user's runs cannot read; a folder, a link or a FIFO
// where a spool is taken) is set aside, and the next runs' events arrive.
class TelemetryUploadAsRoot : public AsRoot<TelemetryUpload> {};

TEST_F(TelemetryUploadAsRoot, WhatTheUploaderCannotTakeHoldsNoEventsUp) {
  struct Case {
    const char* what;
    std::string at;
    void (*make)(const std::filesystem::path& at);
    std::string set_aside_as;
  };
  const Case cases[] = {
      {"another account's 0600 file at the spool's name", "spool",
       [](const std::filesystem::path& at) {
         write_file(at, "theirs");
         ::chmod(at.c_str(), 0600);
         ASSERT_EQ(::chown(at.c_str(), kOtherUser, kOtherUser), 0);
       },
       "spool.taking.unreadable"},
      {"a folder", "spool.taking",
       [](const std::filesystem::path& at) { std::filesystem::create_directories(at); },
       "spool.taking.not-a-file"},
      {"a link", "spool.taking",
       [](const std::filesystem::path& at) { std::filesystem::create_symlink("/etc/passwd", at); },
       "spool.taking.not-a-file"},
      {"a FIFO", "spool.taking",
       [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "spool.taking.not-a-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    end_uploader();
    std::filesystem::remove_all(data / "telemetry");
    const auto runs = db.parent_path() / "runs";
    std::filesystem::create_directories(runs);
    std::filesystem::permissions(runs, std::filesystem::perms::owner_all);
    c.make(runs / c.at);
    FakeService endpoint{{FakeReply{200, "{}"}}};
    // Root, but without its power over permissions: the user's runs.
    const auto r = h.run_program("setpriv", {"--bounding-set", "-dac_override,-dac_read_search",
                                             VORN_BINARY, "shell", "echo", "hi"},
                                 Backend::Builtin, env(endpoint.url("/logging_client_events"), "0"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (int i = 0; i < 1000 && sent_events(endpoint).size() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sent_events(endpoint).size(), 3u);
    end_uploader();
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(runs / c.set_aside_as)));
  }
}

// Something other than a lock file at the upload lock's name, or than a
// folder at the runs' folder's name, is set aside: the run's events arrive.
TEST_F(TelemetryUpload, WhatStandsAtTheLocksOrTheRunsNameHoldsNoEventsUp) {
  struct Case {
    const char* what;
    std::string at;
    void (*make)(const std::filesystem::path& at);
  };
  const Case cases[] = {
      {"a folder at the lock's name", "events.db.upload.lock",
       [](const std::filesystem::path& at) { std::filesystem::create_directories(at); }},
      {"a FIFO at the lock's name", "events.db.upload.lock",
       [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a file at the runs' folder's name", "runs",
       [](const std::filesystem::path& at) { write_file(at, "not a folder"); }},
      {"a dangling link at the runs' folder's name", "runs",
       [](const std::filesystem::path& at) { std::filesystem::create_symlink("nowhere", at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    end_uploader();
    std::filesystem::remove_all(data / "telemetry");
    std::filesystem::create_directories(db.parent_path());
    std::filesystem::permissions(db.parent_path(), std::filesystem::perms::owner_all);
    c.make(db.parent_path() / c.at);
    FakeService endpoint{{FakeReply{200, "{}"}}};
    ASSERT_EQ(h.run_vorn({"shell", "echo", "hi"}, Backend::Builtin, env(endpoint.url("/logging_client_events"), "0"))
                  .exit_code,
              0);
    for (int i = 0; i < 500 && sent_events(endpoint).size() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sent_events(endpoint).size(), 3u);
    const std::string reason = c.at == "runs" ? ".not-a-folder" : ".not-a-file";
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(db.parent_path() / (c.at + reason))));
  }
}

// A store that cannot be opened (a folder at its name) writes the back-off:
// the runs after it start no uploader that would fail at once, and their
// events wait beside the store, within the spool's room.
TEST_F(TelemetryUpload, AStoreThatCannotBeOpenedBacksUploadsOff) {
  FakeService endpoint{{FakeReply{200, "{}"}}};
  const std::string url = endpoint.url("/logging_client_events");
  std::filesystem::create_directories(db);
  ASSERT_EQ(h.run_vorn({"shell", "echo", "hi"}, Backend::Builtin, env(url, "0")).exit_code, 0);
  const auto backoff = db.parent_path() / "events.db.upload.backoff";
  for (int i = 0; i < 500 && !std::filesystem::exists(backoff); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(backoff));
  end_uploader();
  ASSERT_EQ(h.run_vorn({"shell", "echo", "hi"}, Backend::Builtin, env(url, "0")).exit_code, 0);
  EXPECT_EQ(started_uploader(500ms), 0) << "uploads back off";
  const auto spool = db.parent_path() / "runs" / "spool";
  EXPECT_GT(std::filesystem::file_size(spool), 0u);
  EXPECT_LT(std::filesystem::file_size(spool), devtelemetry::kSpoolRoom);
  EXPECT_TRUE(endpoint.received().empty());
}

class UploaderOnAMountedDiskAsRoot : public AsRoot<TelemetryUpload> {};

// A disk the user ran vorn on (a USB stick, a network share) can be
// unmounted at once, while the uploader that run started lingers.
TEST_F(UploaderOnAMountedDiskAsRoot, TheDiskCanBeUnmountedAtOnce) {
  FakeService endpoint{{FakeReply{200, "{}"}}};
  TempDir place;
  const auto disk = place / "disk";
  std::filesystem::create_directories(disk);
  if (::mount("vorn-test", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << needs_right_of_root("mount a file system");
  }
  const auto r = h.run_program("/bin/sh", {"-c", "cd \"$1\" && exec \"$0\" shell echo hi", VORN_BINARY,
                                           disk.string()},
                               Backend::Builtin, env(endpoint.url("/logging_client_events"), "30000"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const pid_t pid = started_uploader(2s);
  EXPECT_NE(pid, 0);
  const int unmounted = ::umount2(disk.c_str(), 0);
  const int err = errno;
  if (unmounted != 0) ::umount2(disk.c_str(), MNT_DETACH);
  EXPECT_EQ(unmounted, 0) << std::strerror(err);
}
