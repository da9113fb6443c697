/*
 * Follows telemetry from a stored row to the HTTP exchange: rows go to the payload builder or to
 * upload_batch, and the tests compare exact JSON, the requests a loopback server kept, the
 * exception and the log lines. VORN_TELEMETRY_URL points the uploader at that server, so the
 * server must be up before the variable is set, and both must outlive the upload. Payload
 * numbering is state shared between calls, which the fixture resets. Log checks run only if the
 * log file exists; the other checks don't depend on it.
 */
#include "devtelemetry/uploader.hpp"

#include <gtest/gtest.h>

#include "support/fault_server.hpp"
#include "support/scoped_env.hpp"
#include "telemetry_support.hpp"
#include "telemetry_settings.hpp"
#include "util/text.hpp"

using namespace vorn;
using namespace vorn::devtelemetry;

namespace {

// The id also makes the app name, so row(7, ...) carries "app-7". The .75 is exact in binary, so
// the time prints as 1700000000.75 without rounding digits.
StoredEvent row(std::int64_t id, std::string extra, std::string uuid = "") {
  return StoredEvent{id, std::move(uuid), "sess-1", "app-" + std::to_string(id), "9.9",
                     "evt", std::move(extra), 1700000000.75};
}

// Restarts the numbering before each test, so a test's first payload has "seq":0 whichever tests
// ran before it.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override { reset_upload_sequence_for_tests(); }
};

}  // namespace

TEST_F(Upload, PayloadIsCompactWithSortedKeys) {
  // Row 7 has keys out of order and an app_name of its own, which gives way to "app-7". Row 8's
  // extra is an array, which can't hold named members, so it goes out unchanged and its uuid is
  // left out.
  std::vector<StoredEvent> batch = {
      row(7, R"({"z":1,"a":"x","app_name":"mine"})", "0f8fad5b-d9cb-469f-a165-70867728950e"),
      row(8, "[1,2]", "ignored-for-arrays"),
  };
  // Tells the payload's own times from this event's: 1700000000 is the first event's 1700000000.75
  // cut down, where rounding it or taking the last event would give 1700000001.
  batch[1].timestamp = 1700000001.0;
  const std::string expected_first =
      std::string(R"({"message":{"app_id":")") + kTelemetryAppId +
      R"(","app_ver":"9.9","brevak_access_token":"","brevak_userid":"0","data":[)"
      R"({"extra":{"a":"x","app_name":"app-7","event_uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","z":1},"name":"evt","time":1700000000.75},)"
      R"({"extra":[1,2],"name":"evt","time":1700000001.0}],)"
      R"("device_id":"machine-1","log_type":"client_event","raw_client_time":1700000000,"seq":0,)"
      R"("session_id":"sess-1","time":1700000000,"uid":"0"}})";
  EXPECT_EQ(build_upload_payload(batch, "machine-1", "device-1"), expected_first);
  auto second = build_upload_payload(batch, "machine-1", "device-1");
  EXPECT_NE(second.find(R"("seq":1,)"), std::string::npos) << second;

  try {
    build_upload_payload({}, "m", "d");
    FAIL() << "empty batch accepted";
  } catch (const UploadFailure& e) {
    EXPECT_STREQ(e.what(), "no events to upload");
  }
  // The two payloads above took 0 and 1; had the throwing call used up 2, this one would carry 3.
  EXPECT_NE(build_upload_payload(batch, "m", "d").find(R"("seq":2,)"), std::string::npos)
      << "an empty batch takes no number";
}

TEST_F(Upload, EventObjects) {
  struct Case {
    StoredEvent row;
    std::string json;
    bool warns;
  };
  // Row 1 has no uuid, so no event_uuid is written. In row 2 the row's own values replace members
  // of the same name. Row 3's extra is valid JSON but no object, so it passes through without a
  // warning. Row 4's can't be parsed: it counts as {} and still gets the app name and uuid.
  const Case cases[] = {
      {row(1, "{}"), R"({"extra":{"app_name":"app-1"},"name":"evt","time":1700000000.75})", false},
      {row(2, R"({"app_name":"other","event_uuid":"old"})", "u-2"),
       R"({"extra":{"app_name":"app-2","event_uuid":"u-2"},"name":"evt","time":1700000000.75})",
       false},
      {row(3, R"("text")", "u-3"), R"({"extra":"text","name":"evt","time":1700000000.75})", false},
      {row(4, "{broken", "u-4"),
       R"({"extra":{"app_name":"app-4","event_uuid":"u-4"},"name":"evt","time":1700000000.75})",
       true},
  };
  for (const auto& c : cases) {
    // Made anew for each case, because it only sees lines written after it: a warning from one
    // case can't be counted in the next.
    test::LogLines log;
    EXPECT_EQ(stored_event_to_json({c.row}), std::vector<std::string>{c.json});
    if (log.available()) {
      EXPECT_EQ(log.matching("WARN Corrupt extra_json, using empty event_id=").size(),
                c.warns ? 1u : 0u);
    }
  }
}

TEST_F(Upload, RetriesServerErrorsTwice) {
  test::FakeService service({{503, "busy"}, {503, "busy"}, {200, ""}});
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", service.url("/logging_client_events")}};
  test::LogLines log;
  upload_batch({row(1, "{}")}, "m", "d");
  auto received = service.received();
  ASSERT_EQ(received.size(), 3u);
  for (const auto& r : received) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/logging_client_events");
    // The server drops the space after an empty token.
    EXPECT_EQ(r.authorization, std::string(trim(fmt::format("OAuth {}", kTelemetryClientToken))));
    EXPECT_EQ(r.content_type, "application/json");
    // A retry sends the same bytes, sequence number included; building the payload anew for each
    // attempt would change "seq".
    EXPECT_EQ(r.body, received[0].body);
  }
  if (log.available()) {
    // Attempts count from 1 and the wait doubles, 100 ms and then 200 ms. The prefix leaves out
    // the success line, which is checked on its own below.
    EXPECT_EQ(log.matching("INFO Upload failed"),
              (std::vector<std::string>{
                  "INFO Upload failed, retrying after backoff attempt=1 error=HTTP 503: busy "
                  "backoff_ms=100",
                  "INFO Upload failed, retrying after backoff attempt=2 error=HTTP 503: busy "
                  "backoff_ms=200"}));
    EXPECT_EQ(log.matching("INFO Upload succeeded after retry"),
              std::vector<std::string>{"INFO Upload succeeded after retry attempt=3"});
  }
}

TEST_F(Upload, Failures) {
  struct Case {
    std::vector<test::FakeService::Reply> replies;
    std::size_t requests;
    std::string error;
    std::string logged;
  };
  // A 4xx ends the upload at the first answer, except 429, which is retried like a 5xx. The single
  // 429 reply repeats for all three attempts. The last case answers differently each time, so
  // "HTTP 599: c" shows that the error reported is the last attempt's.
  const Case cases[] = {
      {{{400, "bad request"}}, 1, "HTTP 400: bad request",
       "INFO Upload failed (non-retryable) error=HTTP 400: bad request"},
      {{{404, ""}}, 1, "HTTP 404: ", "INFO Upload failed (non-retryable) error=HTTP 404: "},
      {{{429, "slow down"}}, 3, "HTTP 429: slow down",
       "INFO Upload failed after 3 attempts attempt=3 error=HTTP 429: slow down"},
      {{{500, "a"}, {502, "b"}, {599, "c"}}, 3, "HTTP 599: c",
       "INFO Upload failed after 3 attempts attempt=3 error=HTTP 599: c"},
  };
  for (const auto& c : cases) {
    test::FakeService service(c.replies);
    test::ScopedEnv env{{"VORN_TELEMETRY_URL", service.url("/logging_client_events")}};
    test::LogLines log;
    try {
      upload_batch({row(1, "{}")}, "m", "d");
      ADD_FAILURE() << "succeeded: " << c.error;
    } catch (const UploadFailure& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(service.received().size(), c.requests) << c.error;
    if (log.available()) {
      // Retried cases also log a line for each backoff under this prefix, so only the last line
      // gives the outcome.
      auto warned = log.matching("INFO Upload failed");
      ASSERT_FALSE(warned.empty());
      EXPECT_EQ(warned.back(), c.logged);
    }
  }
}

TEST_F(Upload, ConnectionFailuresAreRetried) {
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", test::refused_url("/logging_client_events")}};
  test::LogLines log;
  const auto start = std::chrono::steady_clock::now();
  try {
    upload_batch({row(1, "{}")}, "m", "d");
    FAIL() << "succeeded";
  } catch (const UploadFailure& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("network error: ")) << e.what();
  }
  // Both backoffs, 100 + 200 ms, must have been waited out; a refused connection itself takes next
  // to no time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  if (log.available()) {
    auto warned = log.matching("INFO Upload failed");
    ASSERT_EQ(warned.size(), 3u);
    EXPECT_TRUE(warned[2].starts_with("INFO Upload failed after 3 attempts attempt=3 error=network error: "))
        << warned[2];
  }
}

TEST_F(Upload, StopEndsTheBackoff) {
  test::FakeService service({{503, ""}});
  test::ScopedEnv env{{"VORN_TELEMETRY_URL", service.url("/logging_client_events")}};
  std::stop_source stop;
  // Waits for the first request to be recorded, so the stop can't come before the upload has
  // begun. Declared after the service and the stop source, the thread is joined before either is
  // destroyed.
  std::jthread stopper([&] {
    while (service.received().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop.request_stop();
  });
  EXPECT_THROW(upload_batch({row(1, "{}")}, "m", "d", stop.get_token()), UploadFailure);
  EXPECT_EQ(service.received().size(), 1u);
}

// The caller's deadline holds for the request under way and for the
// attempts still to come.
TEST_F(Upload, ADeadlineEndsTheUploadOnTime) {
  test::FaultReply silent;
  silent.delay = std::chrono::minutes(10);
  test::FaultServer never_answers([&](const test::FaultRequest&) { return silent; });
  test::FakeService busy({{503, ""}});
  struct Case {
    const char* title;
    std::string url;
    bool timed_out;      // the deadline ended a request
    std::string logged;  // the last INFO line's start
  };
  const Case cases[] = {
      {"never answers", never_answers.url("/logging_client_events"), true,
       "INFO Upload ended at the caller's deadline attempt=1 error=network error: "},
      // Tried again after 100 ms; no time is left for the 200 ms before a third.
      {"busy", busy.url("/logging_client_events"), false,
       "INFO Upload failed with no time left to try again attempt=2 error=HTTP 503: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    test::ScopedEnv env{{"VORN_TELEMETRY_URL", c.url}};
    test::LogLines log;
    const auto start = std::chrono::steady_clock::now();
    try {
      // Busy case: the first 503 comes at about 0 ms and the second at about 100 ms; a third
      // attempt would start at about 300 ms, past the 250 ms deadline, so the upload gives up
      // without waiting.
      upload_batch({row(1, "{}")}, "m", "d", {}, start + std::chrono::milliseconds(250));
      ADD_FAILURE() << "succeeded";
    } catch (const UploadFailure& e) {
      // UploadTimedOut is for a deadline that cut off a request under way. Running out of time
      // between attempts stays a plain UploadFailure with the last HTTP error.
      EXPECT_EQ(dynamic_cast<const UploadTimedOut*>(&e) != nullptr, c.timed_out) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    if (log.available()) {
      auto lines = log.matching("INFO Upload");
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().starts_with(c.logged)) << lines.back();
    }
  }
  EXPECT_EQ(never_answers.requests().size(), 1u);
  EXPECT_EQ(busy.received().size(), 2u);
}

TEST(UploadProxy, FirstSetVariableWins) {
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                         "http_proxy",  "ALL_PROXY",   "all_proxy"};
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:1"}}, "http://lower:1"},
      {{{"HTTP_PROXY", "http://plain:2"}}, "http://plain:2"},
      {{{"all_proxy", "http://all:3"}}, "http://all:3"},
      {{{"HTTPS_PROXY", "http://first:4"}, {"all_proxy", "http://all:3"}}, "http://first:4"},
      {{{"HTTPS_PROXY", "proxy.example:8080"}}, "http://proxy.example:8080"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    // Clears all six names first, or a proxy set on the machine running the test would decide the
    // result.
    for (const char* n : names) env.set(n, std::nullopt);
    for (const auto& [n, v] : c.set) env.set(n, v);
    EXPECT_EQ(upload_proxy_from_env(), c.expected);
  }
}

// A redirect is no delivery, whatever its kind: the batch is sent once, to
// the endpoint alone, and the upload fails; neither the GET a 301, 302 or 303
// would lead to nor a POST elsewhere is made.
TEST_F(Upload, ARedirectIsNoDelivery) {
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // The 200 waits for a client that follows the redirect: its second request would succeed, and
    // the missing exception would fail the test.
    test::FakeService endpoint({test::FakeReply{status, "", {}, {{"Location", "/moved"}}},
                                test::FakeReply{200, "{}"}});
    test::ScopedEnv env{{"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")}};
    EXPECT_THROW(upload_batch({row(1, "{}")}, "m", "d"), UploadFailure);
    const auto received = endpoint.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/logging_client_events");
  }
}
