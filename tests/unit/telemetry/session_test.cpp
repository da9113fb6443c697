#include "devtelemetry/session.hpp"

#include <sqlite3.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devtelemetry/uploader.hpp"
#include "machine_consent/consent.hpp"
#include "support/fault_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "telemetry_support.hpp"

using namespace vorn;
using namespace vorn::devtelemetry;
using namespace std::chrono_literals;
using vorn::test::TempDir;

namespace {

// The device id and the event store both live under data_dir, so sessions sharing a base share
// both. essential defaults to true, with which init gives an enabled handle even without a consent
// file.
TelemetryConfig config_for(const TempDir& base, bool essential = true) {
  TelemetryConfig c;
  c.app_name = "test_app";
  c.app_version = "test/1.0";
  c.logger_name = "test_events";
  c.data_dir = base.path();
  c.uploader.kind = UploaderStrategy::Kind::Disabled;
  c.tool_id = 10;
  c.essential = essential;
  return c;
}

// Opens its own connection, so it sees only committed rows, and waits up to 5 seconds for a lock.
// A query that yields no row, such as one on a missing table, gives -1, which cannot pass for a
// count of 0.
std::int64_t count(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr);
  std::int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  sqlite3_close(h);
  return n;
}

// Events are stored in the order e0, e1 and so on, which makes e0 the oldest. The function returns
// void because ASSERT_TRUE needs that.
void fill(Session& session, int n) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(session.log_event(Event("e" + std::to_string(i))));
}

nlohmann::json message_of(const test::FakeService::Received& r) {
  return nlohmann::json::parse(r.body).at("message");
}

// Every test talks to services of its own, never to the build's endpoints.
class Telemetry : public ::testing::Test {
 protected:
  // Both resets concern state that outlives a session. ShipDrainsToTheEndpoint expects seq 0,
  // which would otherwise depend on the tests run before it.
  void SetUp() override {
    reset_cap_state_for_tests();
    reset_upload_sequence_for_tests();
  }
  // By default both addresses refuse connections. A test that wants an answer sets its own
  // ScopedEnv on top, for the length of its scope.
  test::ScopedEnv env{{"VORN_CONSENT_URL", test::refused_url("")},
                      {"VORN_TELEMETRY_URL", test::refused_url("/logging_client_events")}};
  TempDir base;
  // Built from base, so it has to be declared after it.
  std::filesystem::path db = base / "telemetry/events.db";
};

}  // namespace

TEST_F(Telemetry, ConsentGate) {
  struct Case {
    std::optional<std::string> consent_file;
    bool essential;
    bool enabled;
    std::string debug_line;  // empty: none
  };
  // Without a consent file the state is EssentialOnly, where only an essential tool is enabled.
  // ConsentValue 1 enables both kinds of tool, but a UserConsentCachedValue of 0 beside it brings
  // the state back to EssentialOnly.
  const Case cases[] = {
      {std::nullopt, false, false,
       "DEBUG Telemetry disabled (consent at essential-only tier, tool not marked essential) "
       "consent=EssentialOnly"},
      {std::nullopt, true, true,
       "DEBUG Telemetry enabled despite consent state (tool marked essential_only) "
       "consent=EssentialOnly"},
      {R"({"ConsentValue": 1})", false, true, ""},
      {R"({"ConsentValue": 1})", true, true, ""},
      {R"({"ConsentValue": 1, "UserConsentCachedValue": 0})", false, false,
       "DEBUG Telemetry disabled (consent at essential-only tier, tool not marked essential) "
       "consent=EssentialOnly"},
  };
  for (const auto& c : cases) {
    // A folder for each case keeps one case's consent file and events out of the next.
    TempDir here;
    if (c.consent_file) test::write_file(here / "device_data/tools_consent.txt", *c.consent_file);
    test::LogLines log;
    DevTelemetry handle = init(config_for(here, c.essential));
    EXPECT_EQ(handle.enabled(), c.enabled);
    const auto here_db = here / "telemetry/events.db";
    // A disabled handle has still opened the store and registered its session.
    EXPECT_EQ(count(here_db, "SELECT COUNT(*) FROM sessions WHERE session_id = '" +
                                 handle.session()->session_id() + "'"),
              1);
    handle.log_event(Event("x"));
    // Nothing listens at the endpoint: an enabled handle keeps the event.
    EXPECT_EQ(handle.log_and_ship(Event("y"), 1s),
              c.enabled ? ShipOutcome::Queued : ShipOutcome::Shipped);
    EXPECT_EQ(count(here_db, "SELECT COUNT(*) FROM events"), c.enabled ? 2 : 0);
    if (log.available()) {
      auto lines = log.matching("DEBUG Telemetry");
      // An empty debug_line means that no such line may appear at all, not that an empty one is
      // expected.
      EXPECT_EQ(lines, c.debug_line.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{c.debug_line});
      auto init_line = log.matching("INFO DevTelemetry initialized");
      ASSERT_EQ(init_line.size(), 1u);
      EXPECT_TRUE(init_line[0].starts_with(fmt::format(
          "INFO DevTelemetry initialized enabled={} consent=", c.enabled)));
    }
  }
}

TEST_F(Telemetry, SessionStart) {
  auto session = Session::start(config_for(base));
  EXPECT_EQ(session->session_id().size(), 36u);
  EXPECT_EQ(session->machine_id(), session->device_id()) << "no machine id on Linux";
  EXPECT_EQ(session->device_id(), test::read_file(base / "device_data/device_id.txt"));
  EXPECT_EQ(session->db_path(), db);
  // With no machine id on Linux, the device id fills both id fields of the stored session.
  EXPECT_EQ(session->with_store([&](EventStore& s) { return s.session_info(session->session_id()); }),
            (SessionInfo{"test_app", "test/1.0", session->device_id(), session->device_id()}));
  EXPECT_NE(Session::start(config_for(base))->session_id(), session->session_id());
}

// A plain file where the folder belongs makes the id lookup fail. The start goes on with a random
// id that is not kept, so two sessions on one base differ and each start warns once.
TEST_F(Telemetry, UnwritableDeviceIdGivesARandomIdPerRun) {
  test::write_file(base / "device_data", "not a folder");
  test::LogLines log;
  auto a = Session::start(config_for(base));
  auto b = Session::start(config_for(base));
  EXPECT_EQ(a->device_id().size(), 36u);
  EXPECT_NE(a->device_id(), b->device_id());
  if (log.available()) {
    EXPECT_EQ(log.matching("WARN Failed to get device ID, using random error=").size(), 2u);
  }
}

// Unlike the device id, the store has no fallback: the start throws, with the directory error
// nested under its own.
TEST_F(Telemetry, StoreThatCannotBeOpenedFailsTheStart) {
  test::write_file(base / "telemetry", "not a folder");
  try {
    Session::start(config_for(base));
    FAIL() << "started";
  } catch (const SessionError& e) {
    auto chain = error_chain(e);
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0], "failed to open event store");
    EXPECT_EQ(chain[1], "failed to create directory: " + (base / "telemetry").string());
  }
}

TEST_F(Telemetry, StoredEventsCarryTheDeviceIdAsMachineId) {
  auto session = Session::start(config_for(base));
  Event e("named");
  // The tool sets machine_id itself to show that the session's value replaces it while other
  // extras pass through.
  e.with_extra("machine_id", "the tool's own").with_extra("k", "v");
  ASSERT_TRUE(session->log_event(e));
  auto rows = session->with_store([](EventStore& s) { return s.claim_batch(10); });
  ASSERT_EQ(rows.size(), 1u);
  // The text is compared exactly, so key order counts: k comes before machine_id although it was
  // added second.
  EXPECT_EQ(rows[0].extra_json, R"({"k":"v","machine_id":")" + session->device_id() + "\"}");
  EXPECT_EQ(rows[0].app_name, "test_app");
  EXPECT_EQ(rows[0].app_version, "test/1.0");
  EXPECT_EQ(rows[0].session_id, session->session_id());
}

TEST_F(Telemetry, ShipDrainsToTheEndpoint) {
  test::FakeService service({{200, ""}});
  test::ScopedEnv here{{"VORN_TELEMETRY_URL", service.url("/logging_client_events")}};
  auto session = Session::start(config_for(base));
  // One call stores the event, uploads it and deletes its row, and the checks below follow it
  // through each step.
  EXPECT_EQ(session->log_and_ship(Event("shipped"), 6s), ShipOutcome::Shipped);
  auto received = service.received();
  ASSERT_EQ(received.size(), 1u);
  auto message = message_of(received[0]);
  EXPECT_EQ(message.at("seq"), 0);
  EXPECT_EQ(message.at("session_id"), session->session_id());
  EXPECT_EQ(message.at("device_id"), session->machine_id());
  EXPECT_EQ(message.at("app_ver"), "test/1.0");
  ASSERT_EQ(message.at("data").size(), 1u);
  EXPECT_EQ(message.at("data")[0].at("name"), "shipped");
  EXPECT_EQ(message.at("data")[0].at("extra").at("app_name"), "test_app");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM events"), 0) << "row deleted after the upload";
}

TEST_F(Telemetry, ShipOutcomes) {
  {
    // Nothing answers: the event stays for a later upload.
    auto session = Session::start(config_for(base));
    EXPECT_EQ(session->log_and_ship(Event("kept"), 6s), ShipOutcome::Queued);
    // The failed upload had claimed the row, so claimed_at must be null again or a later upload
    // would pass it over.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM events WHERE claimed_at IS NULL"), 1);
  }
  {
    // A store that cannot take the row: lost, and nothing is sent.
    test::FakeService service;
    test::ScopedEnv here{{"VORN_TELEMETRY_URL", service.url("/logging_client_events")}};
    TempDir other;
    auto session = Session::start(config_for(other));
    // The table is dropped after the start, so the session opens normally and only the insert
    // fails.
    session->with_store([](EventStore& s) { sqlite3_exec(s.handle(), "DROP TABLE events", nullptr, nullptr, nullptr); });
    test::LogLines log;
    EXPECT_EQ(session->log_and_ship(Event("lost"), 6s), ShipOutcome::Lost);
    EXPECT_TRUE(service.received().empty());
    if (log.available()) {
      EXPECT_EQ(log.matching("WARN log_and_ship"),
                std::vector<std::string>{
                    "WARN log_and_ship: SQLite persist failed; event is lost event_name=lost"});
    }
  }
}

// A store another process holds costs the session the events it could not
// store, each named at DEBUG while it goes on; the close says once, at WARN,
// how many of them there were.
TEST_F(Telemetry, StoreHeldElsewhereDropsTheEventAndTheCloseSaysSoOnce) {
  test::FakeService service;
  test::ScopedEnv here{{"VORN_TELEMETRY_URL", service.url("/logging_client_events")}};
  auto session = Session::start(config_for(base));
  // A second connection plays the other process: its exclusive transaction blocks the session's
  // writes until the COMMIT below.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  test::LogLines log;
  EXPECT_FALSE(session->log_event(Event("held")));
  EXPECT_EQ(session->log_and_ship(Event("shipped"), 6s), ShipOutcome::Lost);
  // A batch that cannot be stored is reported event by event, so the total is held, shipped, one
  // and two: 4.
  EXPECT_FALSE(session->log_events({Event("one"), Event("two")}));
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_TRUE(service.received().empty());
  // The session recovers by itself once the lock is gone, and this event does not add to the 4.
  EXPECT_TRUE(session->log_event(Event("later"))) << "the store is free again";
  // Closing twice must be harmless: the log check below allows a single warning.
  session->close();
  session->close();
  if (log.available()) {
    EXPECT_EQ(log.matching("DEBUG Telemetry event dropped"),
              (std::vector<std::string>{
                  "DEBUG Telemetry event dropped: the store is held by another process "
                  "event_name=held",
                  "DEBUG Telemetry event dropped: the store is held by another process "
                  "event_name=shipped",
                  "DEBUG Telemetry event dropped: the store is held by another process "
                  "event_name=one",
                  "DEBUG Telemetry event dropped: the store is held by another process "
                  "event_name=two"}));
    EXPECT_EQ(log.matching("WARN"),
              std::vector<std::string>{"WARN 4 telemetry events of this run were not stored: the "
                                       "store is held by another process"});
  }
}


TEST_F(Telemetry, DrainThatTimesOutReleasesItsRows) {
  // The reply takes 3 seconds, far longer than the 250 ms the flush is given.
  test::FakeService service({{200, "", 3s}});
  test::ScopedEnv here{{"VORN_TELEMETRY_URL", service.url("/logging_client_events")}};
  auto session = Session::start(config_for(base));
  fill(*session, 3);
  test::LogLines log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session->flush_sync_with_timeout(250ms), SyncFlushOutcome::TimedOut);
  // The bound lies below the 3 second reply, so passing it shows that the upload was cut short and
  // not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the upload was not ended";
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM events WHERE claimed_at IS NULL"), 3);
  if (log.available()) {
    EXPECT_EQ(log.matching("INFO Sync flush failed"),
              std::vector<std::string>{"INFO Sync flush failed, events remain in store "
                                       "error=sync flush upload timed out after 250ms"});
  }
}

TEST_F(Telemetry, ConcurrentShipsDrainOnceAtATime) {
  test::FakeService service({{200, "", 400ms}});
  test::ScopedEnv here{{"VORN_TELEMETRY_URL", service.url("/logging_client_events")}};
  auto session = Session::start(config_for(base));
  test::LogLines log;
  // Thread a writes first, which is read only after the join.
  ShipOutcome first{}, second{};
  // The loop that follows waits until the service has a's request. With the reply held back for
  // 400 ms, the second ship then arrives while the first drain is still running.
  std::jthread a([&] { first = session->log_and_ship(Event("a"), 6s); });
  while (service.received().empty()) std::this_thread::sleep_for(2ms);
  // The drain is taken, so this ship stores its event and returns Queued without starting an
  // upload of its own.
  second = session->log_and_ship(Event("b"), 6s);
  a.join();
  EXPECT_EQ(first, ShipOutcome::Shipped);
  EXPECT_EQ(second, ShipOutcome::Queued);
  if (log.available()) {
    EXPECT_EQ(log.matching("DEBUG flush_sync_with_timeout").size(), 1u);
  }
  // Each event was uploaded or still waits.
  std::int64_t uploaded = 0;
  // Counts events rather than requests, since one message may carry several. One uploaded and one
  // waiting, for example, add up to 2, so nothing is lost or sent twice.
  for (const auto& r : service.received()) uploaded += message_of(r).at("data").size();
  EXPECT_EQ(uploaded + count(db, "SELECT COUNT(*) FROM events WHERE claimed_at IS NULL"), 2);
}

TEST_F(Telemetry, HighWater) {
  struct Case {
    int pending;
    int left;
  };
  // The threshold of 50 is inclusive: 49 stay, while 50 are all sent. A drain uploads one batch of
  // at most 128, so 500 leave 500 - 128 = 372.
  const Case cases[] = {{49, 49}, {50, 0}, {500, 372}};
  for (const auto& c : cases) {
    test::FakeService service({{200, ""}});
    test::ScopedEnv here{{"VORN_TELEMETRY_URL", service.url("/logging_client_events")}};
    TempDir other;
    auto session = Session::start(config_for(other));
    fill(*session, c.pending);
    test::LogLines log;
    // Wraps the session directly instead of going through init, so consent plays no part.
    DevTelemetry(session, true).drain_if_above_high_water(2s);
    EXPECT_EQ(count(other / "telemetry/events.db", "SELECT COUNT(*) FROM events"), c.left);
    if (log.available()) {
      auto info = log.matching("INFO Telemetry queue above high water");
      if (c.pending < 50) {
        EXPECT_TRUE(info.empty());
      } else {
        EXPECT_EQ(info, std::vector<std::string>{fmt::format(
                            "INFO Telemetry queue above high water; draining before continuing "
                            "pending={} threshold=50 timeout_ms=2000",
                            c.pending)});
      }
    }
  }
}

TEST_F(Telemetry, ShipWithABacklogSendsTheOldestFirst) {
  test::FakeService service({{200, ""}});
  test::ScopedEnv here{{"VORN_TELEMETRY_URL", service.url("/logging_client_events")}};
  auto session = Session::start(config_for(base));
  fill(*session, 200);
  // Shipped means that the upload succeeded, not that this event was in it: the batch goes to
  // older rows and newest stays stored.
  EXPECT_EQ(session->log_and_ship(Event("newest"), 6s), ShipOutcome::Shipped);
  ASSERT_EQ(service.received().size(), 1u);
  EXPECT_EQ(message_of(service.received()[0]).at("data").size(), 128u);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM events WHERE event_name = 'newest'"), 1);
  // 200 events and the new one make 201, less the 128 sent: 73.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM events"), 73);
}

// A consent service that never answers takes half of a run's second, not
// all of it: the store's waits keep the rest, and the run's events are kept
// when another process takes the store for a moment.
TEST_F(Telemetry, ASilentConsentServiceLeavesTheStoreItsShareOfTheRunsWait) {
  test::FaultReply silent;
  silent.delay = std::chrono::minutes(10);
  test::FaultServer consent([&](const test::FaultRequest&) { return silent; });
  test::ScopedEnv here{{"VORN_CONSENT_URL", consent.url("")}};
  auto config = config_for(base);
  // The consent request and the store's waits draw on this one shared second.
  config.wait_allowance = std::make_shared<WaitAllowance>(1s);
  const auto start = std::chrono::steady_clock::now();
  DevTelemetry telemetry = init(config);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 500ms) << "the consent request was not made";
  // Half of the second should be left, with 10 ms of slack for scheduling. An empty optional
  // compares as less than any value, so it would fail here too.
  EXPECT_GE(config.wait_allowance->left(), std::optional<std::chrono::milliseconds>(490ms));

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Holds the store for 100 ms, well within the roughly 500 ms that the consent request left over.
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_TRUE(telemetry.session()->log_event(Event("kept")));
  // The thread still uses holder, so it has to end before the connection is closed.
  release.join();
  sqlite3_close(holder);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM events"), 1);
}

// A run that waits for its telemetry ships within its allowance whatever
// the endpoint does, and stops shipping once the endpoint failed it: the
// events stay stored, unclaimed, for the uploader.
TEST_F(Telemetry, ARunsShipsStayWithinItsAllowance) {
  test::FaultReply silent;
  silent.delay = std::chrono::minutes(10);
  // At one byte every 100 ms the 100000 byte body would take 10000 seconds. This endpoint does
  // answer, so a limit on silence alone would not stop it.
  test::FaultReply trickling = test::reply_with(
      "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n", std::string(100000, ' '));
  trickling.pace_bytes = 1;
  trickling.pace_pause = 100ms;
  // The handlers hold the replies by reference, so the replies are declared first and outlive the
  // servers.
  test::FaultServer silent_server([&](const test::FaultRequest&) { return silent; });
  test::FaultServer trickling_server([&](const test::FaultRequest&) { return trickling; });
  test::FakeService accepting({{200, ""}});
  struct Case {
    const char* title;
    std::string url;
    int kept;  // of the three events
  };
  const Case cases[] = {
      {"silent", silent_server.url("/logging_client_events"), 3},
      {"trickling", trickling_server.url("/logging_client_events"), 3},
      {"refusing", test::refused_url("/logging_client_events"), 3},
      {"accepting", accepting.url("/logging_client_events"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    test::ScopedEnv here{{"VORN_TELEMETRY_URL", c.url}};
    TempDir other;
    auto config = config_for(other);
    // Each case gets a fresh second, or the first slow endpoint would use up the time of the
    // others.
    config.wait_allowance = std::make_shared<WaitAllowance>(1s);
    auto session = Session::start(config);
    test::LogLines log;
    const auto start = std::chrono::steady_clock::now();
    // Each ship may take 6 seconds by itself, 18 for the three, so only the shared allowance can
    // keep the run under the 2 second bound.
    for (const char* name : {"start", "command", "end"}) session->log_and_ship(Event(name), 6s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2s);
    EXPECT_EQ(count(other / "telemetry/events.db",
                    "SELECT COUNT(*) FROM events WHERE claimed_at IS NULL"),
              c.kept);
    // The same number with and without the claimed_at condition shows that no row is left claimed.
    EXPECT_EQ(count(other / "telemetry/events.db", "SELECT COUNT(*) FROM events"), c.kept);
    if (log.available()) {
      EXPECT_EQ(log.matching("WARN"), std::vector<std::string>{});
    }
  }
  // The three ships go out as three requests, so a success does not stop later ones. The silent
  // server sees one, because its failure ends shipping for that run.
  EXPECT_EQ(accepting.received().size(), 3u) << "an endpoint that answers gets every ship";
  EXPECT_EQ(silent_server.requests().size(), 1u) << "no ship after the first that failed";
}

// From one second up the value is written in seconds without trailing zeros, so 2250 ms gives
// 2.25s. Below that it stays in milliseconds, as in the flush timeout message.
TEST(TelemetryTimeout, WrittenWithItsUnit) {
  EXPECT_EQ(format_timeout(6s), "6s");
  EXPECT_EQ(format_timeout(1500ms), "1.5s");
  EXPECT_EQ(format_timeout(2250ms), "2.25s");
  EXPECT_EQ(format_timeout(250ms), "250ms");
}
