/*
 * Drives the telemetry front through its public functions and checks what reaches the store, the
 * endpoint and the log. An event recorded in a command-line run waits in the process until close()
 * hands it over in a file, which stored_rows takes into the store before reading. The Front tests
 * share a session that does this in the test's own process. The others set up their own folder and
 * environment, and those that need a signal or a separate uploader run the front in a forked
 * child, whose exit status the parent checks.
 */
#include "telemetry/telemetry.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/tree/root.hpp"
#include "devtelemetry/handover.hpp"
#include "platform/file_lock.hpp"
#include "platform/signals.hpp"
#include "unit/telemetry/front_support.hpp"
#include "util/build_settings.hpp"

using namespace vorn;
using nlohmann::json;

namespace {

// The properties every program event carries, minus the two that change with
// the clock and the machine.
json without_volatile(json extras) {
  // The argument is a copy, so indexing may add to it: a missing key becomes null and fails the
  // type check instead of throwing. The types are checked before the erase, since the comparison
  // that follows can no longer see these two.
  EXPECT_TRUE(extras["event_request_time"].is_number_unsigned()) << extras.dump();
  EXPECT_TRUE(extras["machine_id"].is_string());
  extras.erase("event_request_time");
  extras.erase("machine_id");
  return extras;
}

// Adds the server fields to a case's expected properties, so that each case lists only what is its
// own. Events relayed under their own name do not carry these fields and are compared without this
// helper.
json server(json extras) {
  extras["mcp_server_name"] = "vorn";
  extras["mcp_server_type"] = "production";
  extras["mcp_server_version"] = "vorn/" + util::cli_version() + "+linux";
  return extras;
}

class Front : public ::testing::Test {
 protected:
  // Must come before the session: its address goes into the session's environment, and being
  // destroyed last it is still there when the session closes its run.
  test::FakeService uploads;
  test::FrontSession session{uploads.url("/logging_client_events")};
};

}  // namespace

TEST_F(Front, EachKindStoresItsProperties) {
  // 60 characters over the 200 that are kept, so the expected note is 200 letters followed by the
  // truncation mark.
  const std::string long_text(260, 'a');
  struct Case {
    const char* what;
    std::function<void()> record;
    json expected;
  };
  const Case cases[] = {
      {"server lifecycle", [] { telemetry::record_lifecycle("ready"); },
       server({{"event_name", "ready"}, {"event_type", "server_lifecycle"}})},
      {"assistant server command",
       [] {
         // The kind alone turns this into a lifecycle event, with another name and type than a
         // tool call. The duration is the largest 64-bit unsigned value, which a signed integer or
         // a double on the way could not carry unchanged.
         telemetry::CommandEvent e;
         e.kind = telemetry::CommandEventKind::McpServerLifecycle;
         e.command = "cli:mcp:server";
         e.duration_ms = 18446744073709551615u;
         e.request_json = "{}";
         telemetry::log_cli_command(e);
       },
       server({{"event_name", "mcp_server_lifecycle"},
               {"event_type", "server_lifecycle"},
               {"event_cmd", "cli:mcp:server"},
               {"feature", "cli:mcp:server"},
               {"event_result", "SUCCESS"},
               {"duration_ms", 18446744073709551615u},
               {"event_request_json", "{}"}})},
      {"tool call: request redacted and cut like the command line",
       [&] {
         // Each field takes a different path: token and secret are redacted for their key, path
         // for a word in its value, and note is cut for its length. The number and the list pass
         // unchanged, and the nested object is walked too. The result is compared as text, so the
         // keys must also keep the order in which they came.
         telemetry::CommandEvent e;
         e.command = "mcp:vorn_files";
         e.success = false;
         e.duration_ms = 3;
         e.error_message = "no device";
         e.request_json = R"({"token":"abc","path":"/sdcard/MyPassword.txt","note":")" +
                          long_text + R"(","count":2,"nested":{"secret":"s","list":["x"]}})";
         telemetry::record_tool_call(e);
       },
       server({{"event_name", "tool_call"},
               {"event_type", "tool_execution"},
               {"event_cmd", "mcp:vorn_files"},
               {"feature", "mcp:vorn_files"},
               {"event_result", "FAILURE"},
               {"duration_ms", 3},
               {"error_message", "no device"},
               {"event_request_json",
                R"({"token":"<redacted>","path":"<redacted: sensitive keyword>","note":")" +
                    std::string(200, 'a') +
                    R"(<...truncated>","count":2,"nested":{"secret":"<redacted>","list":["x"]}})"}})},
      {"tool call whose request is not JSON",
       [] {
         // The request cannot be parsed, so it could not be redacted either. It is left out, and
         // the event is stored without event_request_json.
         telemetry::CommandEvent e;
         e.command = "mcp:x";
         e.request_json = "not json";
         telemetry::record_tool_call(e);
       },
       server({{"event_name", "tool_call"},
               {"event_type", "tool_execution"},
               {"event_cmd", "mcp:x"},
               {"feature", "mcp:x"},
               {"event_result", "SUCCESS"},
               {"duration_ms", 0}})},
      {"refused resource read",
       [] {
         // The URI takes the place of the command in event_cmd, and unlike a tool call this kind
         // carries no feature property.
         telemetry::record_resource_call("vorn://x", false, 4,
                                         std::string("Unknown resource URI: vorn://x"));
       },
       server({{"event_name", "resource_call"},
               {"event_type", "resource_access"},
               {"event_cmd", "vorn://x"},
               {"event_result", "FAILURE"},
               {"duration_ms", 4},
               {"error_message", "Unknown resource URI: vorn://x"}})},
      {"relayed session start",
       [] {
         // 65535 is the highest port number, which a signed 16-bit field would turn into -1.
         telemetry::ExternalSession s;
         s.event_name = "qeltz_session_start";
         s.source = "qeltz";
         s.session_id = "s1";
         s.client_version = "0.3";
         s.device = "quest";
         s.port = 65535;
         telemetry::record_external_session(s);
       },
       server({{"event_name", "qeltz_session_start"},
               {"event_type", "server_lifecycle"},
               {"source", "qeltz"},
               {"session_id", "s1"},
               {"client_version", "0.3"},
               {"device", "quest"},
               {"port", 65535}})},
      {"relayed error",
       [] {
         // The third argument ends up in event_cmd and the fourth in source. The absent last one
         // adds no property at all, not a null.
         telemetry::record_external_error("timeout", "took too long", std::string("browser"),
                                          "qeltz", std::nullopt);
       },
       server({{"event_name", "error"},
               {"event_type", "server_error"},
               {"event_result", "FAILURE"},
               {"error_type", "timeout"},
               {"error_message", "took too long"},
               {"source", "qeltz"},
               {"event_cmd", "browser"}})},
  };
  // The store is shared by all cases, so each must add exactly one row to those before it. Rows
  // come back ordered by id, which makes the last one the event just recorded. Reading them also
  // ends the run, so the next case starts in a new one.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.record();
    auto rows = session.rows();
    ASSERT_EQ(rows.size(), seen + 1);
    seen = rows.size();
    EXPECT_EQ(rows.back().name, "tqos_dev_mcp_server_events");
    EXPECT_EQ(without_volatile(rows.back().extras), c.expected);
  }
  EXPECT_TRUE(uploads.received().empty()) << "these kinds are stored only";
}

TEST_F(Front, ExternalEventKeepsItsNameAndDataAsText) {
  // The keys are given as b, a but expected as a, b, since nlohmann::json keeps object keys
  // sorted. The data is stored as one string holding JSON, not as a nested object.
  const json data = {{"b", 1}, {"a", {1, 2}}};
  telemetry::record_external_event("external:unity_plugin:install", "unity_plugin", &data);
  telemetry::record_external_event("external:qeltz:startup", "qeltz", nullptr);
  auto rows = session.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "external:unity_plugin:install");
  rows[0].extras.erase("machine_id");
  // The whole object is compared, so machine_id is the one property added to what the caller gave;
  // there is no request time and no server field.
  EXPECT_EQ(rows[0].extras, json({{"source", "unity_plugin"}, {"data", R"({"a":[1,2],"b":1})"}}));
  rows[1].extras.erase("machine_id");
  EXPECT_EQ(rows[1].extras, json({{"source", "qeltz"}}));
}

TEST_F(Front, ClientInfoGoesOnLaterEventsAndIsReplaced) {
  // All three events are handed over together, after both clients were set. That the first has no
  // client shows that the client is taken when an event is recorded, not when it is stored.
  telemetry::record_lifecycle("before");
  telemetry::set_client_info("claude-code", "1.0");
  telemetry::record_lifecycle("after");
  telemetry::set_client_info("cursor", "2.1");
  telemetry::CommandEvent e;
  e.command = "mcp:x";
  telemetry::record_tool_call(e);
  auto rows = session.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].extras.contains("client"));
  EXPECT_EQ(rows[1].extras["client"], "claude-code");
  EXPECT_EQ(rows[1].extras["client_version"], "1.0");
  EXPECT_EQ(rows[2].extras["client"], "cursor");
  EXPECT_EQ(rows[2].extras["client_version"], "2.1");
}

// The run waits on no endpoint: its start, command and end wait, stored, for
// the uploader.
TEST_F(Front, LifecycleAndCommandsOfTheRunAreOnlyStored) {
  EXPECT_EQ(telemetry::record_cli_lifecycle("cli_startup"), telemetry::ShipOutcome::Queued);
  telemetry::CommandEvent e;
  e.command = "cli:device:list";
  EXPECT_EQ(telemetry::record_cli_command(e), telemetry::ShipOutcome::Queued);
  // Reading the rows ends the run, so the check below covers the hand-over as well as the
  // recording.
  EXPECT_EQ(session.rows().size(), 2u);
  EXPECT_TRUE(uploads.received().empty());
}

TEST_F(Front, AfterCloseEverythingIsDroppedAndASecondCloseDoesNothing) {
  test::LogLines log;
  telemetry::close();
  telemetry::close();
  telemetry::record_lifecycle("late");
  // With no run open the outcome is Shipped although nothing is stored or sent. A caller must read
  // it as "nothing is waiting", not as proof of delivery.
  EXPECT_EQ(telemetry::record_cli_lifecycle("late"), telemetry::ShipOutcome::Shipped);
  // Uses stored() because rows() would close the run once more and start a new one, which would
  // also disturb the count of log lines below.
  EXPECT_TRUE(session.stored().empty());
  EXPECT_TRUE(uploads.received().empty());
  EXPECT_EQ(log.matching("DEBUG Telemetry session closed (devtelemetry)").size(), 2u);
}

// A run whose store's folder cannot be made loses its events at its end,
// and says so in the log; an unparseable consent file is said at its start.
TEST(FrontStart, AFailedHandOverDropsEventsAndAnUnparseableConsentFileWarns) {
  test::TempDir base;
  // A regular file under the folder's name makes creating the folder fail. The temporary stream is
  // closed at the end of the statement, so the file is there before the run starts.
  std::ofstream(base.path() / "telemetry") << "a file where the store's folder belongs";
  std::filesystem::create_directories(base.path() / "device_data");
  std::ofstream(base.path() / "device_data" / "tools_consent.txt") << "{not json";
  test::ScopedEnv env{{"DEVTELEMETRY_DATA_DIR", base.path().string()},
                      {"DEVTELEMETRY_NO_UPLOAD", ""},
                      {"VORN_TELEMETRY_URL", test::refused_url("/logging_client_events")},
                      {"VORN_CONSENT_URL", test::refused_url("")}};
  test::LogLines log;
  // Only init is captured, and the text is compared whole: the warning must come at the start of
  // the run, once and with nothing beside it.
  testing::internal::CaptureStderr();
  telemetry::init(telemetry::Run::CommandLine);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "warning: tools_consent.txt is unparseable; vorn will run at the essential-only "
            "telemetry tier until repaired. Re-set your preference with `vorn telemetry enable` "
            "or `vorn telemetry disable`.\n");
  // Still Queued, since recording does not touch the folder. The failure first shows in close(),
  // after the caller has had its answer.
  EXPECT_EQ(telemetry::record_cli_lifecycle("dropped"), telemetry::ShipOutcome::Queued);
  telemetry::close();
  // The hand-over must not delete or replace the file that is in its way.
  EXPECT_TRUE(std::filesystem::is_regular_file(base.path() / "telemetry"));
  if (log.available()) {
    const auto lines = log.matching("WARN Telemetry hand over failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("failed to create directory"), std::string::npos) << lines[0];
  }
}

// Without a logging endpoint nothing would ever leave the store: a run
// records nothing and makes no telemetry file.
TEST(FrontStart, WithoutAnEndpointNothingIsRecorded) {
  // Both kinds of run are tried because they store their events differently, one at its end and
  // the other through a worker.
  for (const auto run : {telemetry::Run::CommandLine, telemetry::Run::AssistantServer}) {
    test::TempDir base;
    test::ScopedEnv env{{"DEVTELEMETRY_DATA_DIR", base.path().string()},
                        {"VORN_TELEMETRY_URL", ""},
                        {"VORN_CONSENT_URL", test::refused_url("")}};
    telemetry::init(run);
    telemetry::record_lifecycle("ready");
    EXPECT_EQ(telemetry::record_cli_lifecycle("cli_startup"), telemetry::ShipOutcome::Shipped);
    telemetry::close();
    // Empty means no device id file either, which a recording run would need.
    EXPECT_TRUE(std::filesystem::is_empty(base.path()));
  }
}

// The server's events wait for its worker, whatever it is doing (here: kept
// from starting by another run making the device id), in a queue of at most
// 10,000 events holding at most 64 MiB, those it has taken and not yet stored
// included. Past either bound an event is lost and said to be; every event
// kept is stored in order once the worker is free.
TEST(FrontServer, TheQueueIsBoundedAndWhatItKeptIsStoredInOrder) {
  struct Case {
    const char* title;
    std::size_t request_bytes;
    int events;
    int kept;
  };
  // Each case reaches one bound well before the other. 10,000 requests of 10 bytes are about 100
  // KB, far below 64 MiB. At 1 MiB each, 64 requests would fill the 64 MiB by themselves, and the
  // other bytes an event holds push the 64th past it, so 63 are kept.
  const Case cases[] = {
      {"by count", 10, 15000, 10000},
      {"by what they hold", std::size_t{1} << 20, 100, 63},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    test::TempDir base;
    test::ScopedEnv env{{"DEVTELEMETRY_DATA_DIR", base.path().string()},
                        {"DEVTELEMETRY_NO_UPLOAD", "1"},
                        {"VORN_CONSENT_URL", test::refused_url("")},
                        {"VORN_TELEMETRY_URL", test::refused_url("/logging_client_events")}};
    std::filesystem::create_directories(base.path() / "device_data");
    // Taken before init, so that the worker finds the lock held from its first step and drains
    // nothing while the events are recorded. Being optional, it can be released in the middle of
    // the test.
    std::optional<platform::FileChangeLock> making_the_id(std::in_place,
                                                          base.path() / "device_data" / "device_id.txt");
    telemetry::init(telemetry::Run::AssistantServer);
    std::vector<telemetry::ShipOutcome> outcomes;
    for (int i = 0; i < c.events; ++i) {
      telemetry::CommandEvent e;
      e.command = "cli:e" + std::to_string(i);
      e.request_json = std::string(c.request_bytes, 'r');
      outcomes.push_back(telemetry::record_cli_command(e));
    }
    // The outcomes must split cleanly, with the first events Queued and the rest Lost. With the
    // worker held no room comes free, so an event kept after a lost one would mean the bound was
    // miscounted.
    std::vector<telemetry::ShipOutcome> expected(c.events, telemetry::ShipOutcome::Lost);
    std::fill_n(expected.begin(), c.kept, telemetry::ShipOutcome::Queued);
    EXPECT_EQ(outcomes, expected);

    // Stored within the run, not in the seconds its end allows.
    making_the_id.reset();
    const auto db = base.path() / "telemetry" / "events.db";
    std::vector<test::StoredRow> rows;
    // Waits up to 60 seconds, 600 steps of 100 ms, and stops as soon as the expected number of
    // rows is there.
    for (int i = 0; i < 600 && rows.size() < static_cast<std::size_t>(c.kept); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      rows = test::stored_rows(db);
    }
    telemetry::close();
    std::vector<std::string> stored;
    // An event without a command appears under its own name, so a stray one fails the comparison
    // instead of throwing.
    for (const auto& row : test::stored_rows(db)) stored.push_back(row.extras.value("event_cmd", row.name));
    std::vector<std::string> names;
    for (int i = 0; i < c.kept; ++i) names.push_back("cli:e" + std::to_string(i));
    EXPECT_EQ(stored, names);
  }
}

// A signal that comes while a command-line run hands its events over (here,
// as it opens the spool) still leaves them: the signal path writes the run's
// record, which the uploader takes.
TEST(FrontSignal, ASignalDuringTheHandOverLosesNothing) {
  test::TempDir data;
  const auto db = data / "telemetry" / "events.db";
  // The signal is meant to end the process, so the run needs one of its own. The environment is
  // set after the fork and stays out of the parent's.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DEVTELEMETRY_DATA_DIR", data.path().c_str(), 1);
    ::setenv("DEVTELEMETRY_NO_UPLOAD", "1", 1);
    ::setenv("VORN_TELEMETRY_URL", "http://127.0.0.1:1/logging_client_events", 1);
    ::unsetenv("VORN_DISABLE_TELEMETRY");
    platform::install_signal_policy();
    telemetry::init(telemetry::Run::CommandLine);
    telemetry::record_cli_lifecycle("cli_startup");
    // Raises the signal inside close(), at the point where the spool is opened. Should the child
    // survive it, the _exit(0) below gives a normal exit, which the parent's check rejects. _exit
    // also skips destructors, so the child does not remove the folder the parent still reads.
    devtelemetry::spool_write_hook = [](bool) { ::raise(SIGINT); };
    telemetry::close();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The process must die of the signal itself, not exit with a code, so that whoever started it
  // can tell it was interrupted.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  std::vector<std::string> names;
  for (const auto& row : test::stored_rows(db)) names.push_back(row.extras["event_name"]);
  // Exactly one entry: the event is neither lost nor stored twice, though both the interrupted
  // hand-over and the signal path deal with it.
  EXPECT_EQ(names, std::vector<std::string>{"cli_startup"});
}

namespace {

// The front's run in a child of its own, which `body` drives; how it ended.
int run_in_child(const std::filesystem::path& data, const std::string& upload_url, bool uploads,
                 void (*body)()) {
  // The body is a plain function pointer, so a lambda passed here cannot capture anything. The
  // status returned is the raw one from waitpid, to be read with the W macros: a body that returns
  // gives exit code 0, one that raises a signal gives that signal.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DEVTELEMETRY_DATA_DIR", data.c_str(), 1);
    if (uploads) {
      ::unsetenv("DEVTELEMETRY_NO_UPLOAD");
    } else {
      ::setenv("DEVTELEMETRY_NO_UPLOAD", "1", 1);
    }
    ::setenv("DEVTELEMETRY_LINGER_MS", "0", 1);
    ::setenv("VORN_TELEMETRY_URL", upload_url.c_str(), 1);
    ::setenv("VORN_CONSENT_URL", "http://127.0.0.1:1", 1);
    ::unsetenv("VORN_DISABLE_TELEMETRY");
    // Comes before init, so the signal handling is in place for the whole run.
    platform::install_signal_policy();
    telemetry::init(telemetry::Run::CommandLine);
    body();
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

}  // namespace

// A command that ended is not recorded as one a signal ended, also where its
// own event refreshed nothing: it was dropped (too large for the run), or it
// took the run past the signal path's room.
TEST(FrontSignal, ACommandThatEndedIsNotRecordedAsEndedByTheSignal) {
  struct Case {
    const char* what;
    void (*body)();
  };
  const Case cases[] = {
      {"its event dropped",
       [] {
         telemetry::record_cli_lifecycle("cli_startup");
         telemetry::CommandEvent command;
         command.command = "devices";
         // Marks the command as under way, which is what a signal would report as cut short.
         // Recording its end must clear the mark even when, as here, a 9 MiB error message gets
         // the event itself dropped.
         telemetry::record_command_start(command);
         command.success = false;
         command.error_message = std::string(std::size_t{9} << 20, 'e');
         telemetry::record_cli_command(command);
         ::raise(SIGINT);
       }},
      {"past the signal path's room",
       [] {
         telemetry::record_cli_lifecycle("cli_startup");
         telemetry::CommandEvent command;
         command.command = "devices";
         telemetry::record_command_start(command);
         // The 5,000-byte name uses up the signal path's room before the command's end is
         // recorded, so that event cannot refresh what the signal path would write.
         telemetry::record_resource_call(std::string(5000, 'r'), true, 1, std::nullopt);
         telemetry::record_cli_command(command);
         ::raise(SIGINT);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir data;
    const auto db = data / "telemetry" / "events.db";
    std::filesystem::create_directories(db.parent_path() / "runs");
    std::filesystem::permissions(db.parent_path() / "runs", std::filesystem::perms::owner_all);
    const int status = run_in_child(data.path(), "http://127.0.0.1:1/logging_client_events", false, c.body);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    for (const auto& row : test::stored_rows(db)) {
      // Events such as the startup one have no error_message, so a default is given; value() then
      // returns it instead of throwing.
      EXPECT_NE(row.extras.value("error_message", ""), "ended by a signal") << row.extras.dump();
    }
  }
}

// A run that finds an uploader at work as it begins its hand-over, which
// lets go of its lock (and looks once more, finding nothing) before the
// run's record is written, starts an uploader of its own: its events go now,
// not with the next command's.
TEST(FrontUploader, ARunStartsOneWhenTheUploaderAtWorkLetsGoWhileItWrites) {
  test::FakeService endpoint;
  test::TempDir data;
  const auto lock_file = data / "telemetry" / "events.db.upload.lock";
  std::filesystem::create_directories(lock_file.parent_path());
  std::filesystem::permissions(lock_file.parent_path(), std::filesystem::perms::owner_all);
  // Static because the lambdas below cannot capture. It is set before the fork, so the child has
  // it in its copy of the memory.
  static std::filesystem::path g_lock_file;
  g_lock_file = lock_file;
  const int status = run_in_child(data.path(), endpoint.url("/logging_client_events"), true, [] {
    // The uploader at work: a hold of its own on the lock.
    static int held = ::open(g_lock_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    // A flock belongs to the open file, not to the process. The front opens the lock file
    // separately and so finds it held, as if by another process.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    telemetry::record_cli_lifecycle("cli_startup");
    devtelemetry::spool_write_hook = [](bool locked) {
      // Closing the only descriptor releases the lock, in the middle of the front's hand-over.
      if (locked) ::close(held);
    };
    telemetry::close();
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The uploader outlives the child that started it, so the child's exit says nothing about the
  // upload. The parent polls for up to 10 seconds, 1,000 steps of 10 ms.
  for (int i = 0; i < 1000 && endpoint.received().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::string> names;
  for (const auto& request : endpoint.received()) {
    const json body = json::parse(request.body);
    for (const auto& e : body["message"]["data"]) names.push_back(e["extra"]["event_name"]);
  }
  // One name over all requests received: the event arrives, and is not sent twice.
  EXPECT_EQ(names, std::vector<std::string>{"cli_startup"});
  // The uploader it started is done before the folder goes.
  for (int i = 0; i < 1000 && std::filesystem::exists(lock_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
