#include "devtelemetry/background.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devtelemetry/session.hpp"
#include "devtelemetry/uploader.hpp"
#include "devtelemetry/uploader_process.hpp"
#include "support/fault_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "unit/telemetry/front_support.hpp"
#include "unit/telemetry/telemetry_support.hpp"

using namespace vorn;
using namespace vorn::devtelemetry;
using namespace std::chrono_literals;
using vorn::test::TempDir;

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void set_age(const std::filesystem::path& p, std::chrono::seconds age) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  times[0].tv_sec -= age.count();
  times[1].tv_sec -= age.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The number of events in each upload the endpoint was sent.
std::vector<std::size_t> batch_sizes(const test::FakeService& service) {
  std::vector<std::size_t> sizes;
  for (const auto& r : service.received())
    sizes.push_back(nlohmann::json::parse(r.body).at("message").at("data").size());
  return sizes;
}

TelemetryConfig config_for(const TempDir& base, UploaderStrategy::Kind kind) {
  TelemetryConfig c;
  c.app_name = "test_app";
  c.app_version = "test/1.0";
  c.logger_name = "test_events";
  c.data_dir = base.path();
  c.uploader.kind = kind;
  c.tool_id = 10;
  c.essential = true;
  return c;
}

class Background : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_cap_state_for_tests();
    reset_upload_sequence_for_tests();
  }
  TempDir base;
  std::filesystem::path db = base / "telemetry/events.db";
  // An uploader run here ends once the store is empty, without waiting for
  // more runs.
  test::ScopedEnv no_linger{{"DEVTELEMETRY_LINGER_MS", "0"}};
};

}  // namespace

TEST(UploadLock, Table) {
  struct Case {
    const char* what;
    std::optional<std::chrono::seconds> existing_age;  // none: no file
    bool taken;
  };
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"10 s old", 10s, false},
      {"exactly 300 s old", 300s, false},
      {"301 s old", 301s, true},
      {"in the future", -3600s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto store = dir / "events.db";
    const auto lock_file = dir / "events.db.upload.lock";
    if (c.existing_age) {
      std::ofstream(lock_file) << "4242";
      set_age(lock_file, *c.existing_age);
    }
    auto lock = acquire_upload_lock(store);
    EXPECT_EQ(lock.has_value(), c.taken);
    if (c.taken) {
      EXPECT_EQ(lock->path(), lock_file);
      EXPECT_EQ(read_all(lock_file), std::to_string(::getpid()));
      lock->release();
      EXPECT_FALSE(std::filesystem::exists(lock_file));
    } else {
      EXPECT_EQ(read_all(lock_file), "4242") << "a held lock is left alone";
    }
  }
  EXPECT_EQ(upload_lock_path("/data/store.sqlite"), "/data/store.db.upload.lock");
  EXPECT_EQ(upload_lock_path("/data/events.db"), "/data/events.db.upload.lock");
}

TEST_F(Background, UploaderSendsTheBacklogInBatchesAndLetsGoOfTheLock) {
  test::FakeService endpoint;
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")},
                      {"DEVTELEMETRY_VERBOSE", ""}};
  {
    auto store = EventStore::open(db);
    store.register_session("s1", "a", "1", "m1", "d1");
    for (int i = 0; i < 300; ++i) store.insert_event("s1", "a", "1", Event("e"));
  }
  testing::internal::CaptureStderr();
  run_uploader(db);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "devtelemetry-uploader: uploading batch of 128 events\n"
            "devtelemetry-uploader: upload succeeded, deleting 128 events\n"
            "devtelemetry-uploader: uploading batch of 128 events\n"
            "devtelemetry-uploader: upload succeeded, deleting 128 events\n"
            "devtelemetry-uploader: uploading batch of 44 events\n"
            "devtelemetry-uploader: upload succeeded, deleting 44 events\n"
            "devtelemetry-uploader: no more events to upload\n");
  EXPECT_EQ(batch_sizes(endpoint), (std::vector<std::size_t>{128, 128, 44}));
  EXPECT_TRUE(test::stored_rows(db).empty());
  EXPECT_FALSE(std::filesystem::exists(upload_lock_path(db)));
}

TEST_F(Background, UploaderAgainstAFailingEndpointKeepsEverythingPending) {
  test::FakeService endpoint({test::FakeReply{400, "bad"}});
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")},
                      {"DEVTELEMETRY_VERBOSE", std::nullopt}};
  {
    auto store = EventStore::open(db);
    store.register_session("s1", "a", "1", "m1", "d1");
    for (int i = 0; i < 130; ++i) store.insert_event("s1", "a", "1", Event("e"));
  }
  testing::internal::CaptureStderr();
  run_uploader(db);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "quiet unless asked";
  EXPECT_EQ(batch_sizes(endpoint), (std::vector<std::size_t>{128})) << "stops at the first failure";
  auto rows = test::stored_rows(db);
  EXPECT_EQ(rows.size(), 130u);
  for (const auto& r : rows) EXPECT_FALSE(r.claimed) << "the failed batch is handed back";
  EXPECT_FALSE(std::filesystem::exists(upload_lock_path(db)));
}

TEST_F(Background, UploaderLeavesAnotherUploadersLockAndRefusesOtherFiles) {
  test::FakeService endpoint;
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")},
                      {"DEVTELEMETRY_VERBOSE", "1"}};
  {
    auto store = EventStore::open(db);
    store.register_session("s1", "a", "1", "m1", "d1");
    store.insert_event("s1", "a", "1", Event("e"));
  }
  std::ofstream(upload_lock_path(db)) << "1";
  testing::internal::CaptureStderr();
  run_uploader(db);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "devtelemetry-uploader: another uploader is running, exiting\n");
  EXPECT_TRUE(std::filesystem::exists(upload_lock_path(db)));

  const auto other = base / "notes.sqlite";
  testing::internal::CaptureStderr();
  run_uploader(other);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "devtelemetry-uploader: refusing " + other.string() + ": not an events.db store\n");
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_TRUE(endpoint.received().empty());
}

TEST_F(Background, FlushThreadUploadsWhileRunningAndCloseEndsItOnce) {
  test::FakeService endpoint;
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")},
                      {"VORN_CONSENT_URL", test::refused_url("")}};
  test::LogLines log;
  auto session = Session::start(config_for(base, UploaderStrategy::Kind::InProcess));
  session->set_flush_timing_for_tests(50ms, 50ms);
  for (int i = 0; i < 3; ++i) session->log_event(Event("e"));
  Session::spawn_flush_thread(session);
  for (int i = 0; i < 200 && endpoint.received().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(batch_sizes(endpoint), (std::vector<std::size_t>{3}));
  session->log_event(Event("late"));
  session->close();
  session->close();
  EXPECT_TRUE(test::stored_rows(db).empty()) << "the hand-over took the late event";
  EXPECT_EQ(log.matching("DEBUG close() called twice; ignoring").size(), 1u);
  EXPECT_EQ(log.matching("INFO Closing telemetry session").size(), 1u);
}

// An upload pass under way when the session closes is ended, not waited
// for: its events stay stored for the uploader that close starts.
TEST_F(Background, CloseDoesNotWaitForAnEndpointThatNeverAnswers) {
  test::FaultReply silent;
  silent.delay = std::chrono::minutes(10);
  test::FaultServer endpoint([&](const test::FaultRequest&) { return silent; });
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")},
                      {"VORN_CONSENT_URL", test::refused_url("")}};
  auto config = config_for(base, UploaderStrategy::Kind::External);
  config.uploader.external_path = "/bin/true";
  auto session = Session::start(config);
  session->set_flush_timing_for_tests(10ms, 10ms);
  for (int i = 0; i < 3; ++i) session->log_event(Event("e"));
  Session::spawn_flush_thread(session);
  for (int i = 0; i < 500 && endpoint.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(endpoint.requests().size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  session->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  const auto rows = test::stored_rows(db);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) EXPECT_FALSE(r.claimed);
  EXPECT_EQ(endpoint.requests().size(), 1u) << "no further pass at close";
}

TEST_F(Background, DisabledUploadsHaveNoThreadAndCloseHandsNothingOver) {
  test::FakeService endpoint;
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")},
                      {"VORN_CONSENT_URL", test::refused_url("")}};
  test::LogLines log;
  auto session = Session::start(config_for(base, UploaderStrategy::Kind::Disabled));
  session->log_event(Event("e"));
  session->close();
  EXPECT_EQ(log.matching("DEBUG Uploader disabled, skipping close flush").size(), 1u);
  EXPECT_EQ(test::stored_rows(db).size(), 1u);
  EXPECT_TRUE(endpoint.received().empty());
}

TEST_F(Background, UploaderThatCannotStartIsRecordedAndReplacedByOneDrain) {
  test::FakeService endpoint;
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")},
                      {"VORN_CONSENT_URL", test::refused_url("")}};
  test::LogLines log;
  auto config = config_for(base, UploaderStrategy::Kind::External);
  config.uploader.external_path = base / "no-such-uploader";
  auto session = Session::start(config);
  session->log_event(Event("e"));
  session->close();
  ASSERT_EQ(endpoint.received().size(), 1u) << "one blocking drain";
  auto sent = nlohmann::json::parse(endpoint.received().front().body)["message"]["data"];
  ASSERT_EQ(sent.size(), 2u);
  auto failure = sent[1];
  EXPECT_EQ(failure["name"], "test_events");
  auto extra = failure["extra"];
  EXPECT_EQ(extra["event_name"], "uploader_spawn_failed");
  EXPECT_EQ(extra["event_type"], "telemetry_meta");
  EXPECT_EQ(extra["event_result"], "FAILURE");
  EXPECT_EQ(extra["error_type"], "uploader_spawn");
  EXPECT_EQ(extra["platform"], "linux");
  EXPECT_EQ(extra["uploader_strategy"], "external");
  EXPECT_EQ(extra["mcp_server_version"], "test/1.0");
  EXPECT_EQ(extra["os_error_code"], ENOENT);
  EXPECT_NE(extra["error_message"].get<std::string>().find("No such file or directory"),
            std::string::npos);
  EXPECT_EQ(log.matching("WARN Detached uploader spawn failed; falling back to a blocking flush "
                         "strategy=external")
                .size(),
            1u);
}
