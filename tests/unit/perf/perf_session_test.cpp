// Loading traces into the stand-in trace processor, the session cache, and
// queries over the loopback RPC.
#include "perf/session.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "perf/error.hpp"
#include "perf/queries.hpp"
#include "support/fault_server.hpp"
#include "support/processes.hpp"
#include "unit/perf/perf_errors.hpp"
#include "unit/perf/perf_standin.hpp"

namespace {

using namespace vorn::perf;
using vorn::test::perf_error_of;
using vorn::test::StandinEnv;
namespace fs = std::filesystem;

constexpr const char* kTrace =
    "INSERT INTO slice (ts, dur, track_id, name) VALUES (1, 2, 1, 'a'), (3, 4, 1, 'b'), (5, 6, 1, "
    "'c');";

std::int64_t slice_count(const TraceProcessor& p) {
  return *p.query("SELECT COUNT(*) AS n FROM slice").rows.at(0).get("n")->as_i64();
}

std::string slice_names(const TraceProcessor& p) {
  return std::string(
      *p.query("SELECT GROUP_CONCAT(name, '') AS n FROM slice").rows.at(0).get("n")->as_str());
}

// A kept processor answers only while its file is the one it loaded: a new
// capture written over the trace, or another file put in its place (even of
// the same size), is loaded again, by session id and by path alike.
TEST(TraceSessions, KeptWhileItsFileIsTheOneLoaded) {
  struct Change {
    const char* what;
    std::string_view trace;
    bool renamed;
  };
  const Change changes[] = {
      {"written over", "INSERT INTO slice (ts, dur, track_id, name) VALUES (1, 2, 1, 'd');", false},
      {"replaced by a file of the same size",
       "INSERT INTO slice (ts, dur, track_id, name) VALUES (1, 2, 1, 'x'), (3, 4, 1, 'y'), (5, 6, 1, "
       "'z');",
       true},
  };
  for (const bool by_path : {false, true}) {
    for (const Change& c : changes) {
      SCOPED_TRACE(fmt::format("{}, by {}", c.what, by_path ? "path" : "session id"));
      StandinEnv env;
      auto file = env.add_trace("a", kTrace);
      TraceSessions sessions;
      auto get = [&] {
        return by_path ? sessions.get_or_load_path(file.string()) : sessions.get_or_load("a");
      };
      auto first = get();
      EXPECT_EQ(get().get(), first.get());
      if (c.renamed) {
        fs::rename(vorn::test::write_file(env.tmp() / "new.pftrace", c.trace), file);
      } else {
        vorn::test::write_file(file, c.trace);
      }
      auto again = get();
      EXPECT_NE(again.get(), first.get());
      EXPECT_EQ(slice_names(*again), c.renamed ? "xyz" : "d");
      EXPECT_EQ(slice_names(*first), "abc");
      EXPECT_EQ(TraceSessions(sessions).get_or_load("a") == again, !by_path);
    }
  }
}

// A removed trace fails as one never loaded, though its processor is kept.
TEST(TraceSessions, ARemovedTraceIsNotFound) {
  StandinEnv env;
  auto file = env.add_trace("a", kTrace);
  TraceSessions sessions;
  EXPECT_EQ(slice_count(*sessions.get_or_load("a")), 3);
  fs::remove(file);
  for (const TraceSessions& s : {sessions, TraceSessions()}) {
    EXPECT_EQ(perf_error_of([&] { s.get_or_load("a"); })
                  .rfind("Trace file not found: No trace found for session: a", 0),
              0u);
  }
}

TEST(TraceSessions, PathsAreKeysOfTheirOwnAndMustExist) {
  StandinEnv env;
  auto file = env.add_trace("a", kTrace);
  TraceSessions sessions;
  auto by_id = sessions.get_or_load("a");
  auto by_path = sessions.get_or_load_path(file.string());
  EXPECT_NE(by_id->pid(), by_path->pid());
  EXPECT_EQ(sessions.get_or_load_path(file.string()), by_path);
  fs::remove(file);
  EXPECT_EQ(perf_error_of([&] { sessions.get_or_load_path(file.string()); }),
            "Trace file not found: Trace file not found at path: " + file.string());
}

TEST(TraceSessions, AFailedLoadLeavesNoEntryAndNoProcess) {
  StandinEnv env;
  env.add_trace("a", "#ERROR unsupported trace format\n");
  TraceSessions sessions;
  EXPECT_EQ(perf_error_of([&] { sessions.get_or_load("a"); }),
            "Failed to load trace: unsupported trace format");
  EXPECT_TRUE(vorn::test::live_children().empty());
  env.add_trace("a", kTrace);
  EXPECT_EQ(slice_count(*sessions.get_or_load("a")), 3);
}

// A processor that died (killed, crashed) is replaced by a new one with the
// trace loaded again, once, by the call that finds it gone.
TEST(TraceSessions, ADeadProcessorIsReplacedWithItsTrace) {
  StandinEnv env;
  auto file = env.add_trace("a", kTrace);
  TraceSessions sessions;
  auto processor = sessions.get_or_load("a");
  auto by_path = sessions.get_or_load_path(file.string());
  for (int round = 0; round < 2; ++round) {
    const pid_t first = processor->pid();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(vorn::test::ends_within(first, std::chrono::seconds(5)));
    EXPECT_EQ(query_trace_session(sessions, "a", "SELECT COUNT(*) AS n FROM slice"), R"([{"n":3}])");
    EXPECT_NE(processor->pid(), first);
    EXPECT_TRUE(processor->running());
    EXPECT_EQ(sessions.get_or_load("a"), processor);
  }
  ASSERT_EQ(::kill(by_path->pid(), SIGKILL), 0);
  EXPECT_EQ(load_trace_file(sessions, file.string()).rfind("Trace loaded successfully from ", 0), 0u);
  EXPECT_EQ(vorn::test::live_children().size(), 2u);

  // When the trace cannot be loaded again, the call fails with that reason.
  const pid_t last = processor->pid();
  fs::remove(file);
  ASSERT_EQ(::kill(last, SIGKILL), 0);
  ASSERT_TRUE(vorn::test::ends_within(last, std::chrono::seconds(5)));
  EXPECT_EQ(perf_error_of([&] { processor->query("SELECT 1"); }),
            "IO error: failed to open file `" + file.string() + "`: No such file or directory");
  processor.reset();
  by_path.reset();
  sessions = TraceSessions();
  EXPECT_TRUE(vorn::test::live_children().empty());
}

// A processor without a trace to load again is not replaced: the failed
// request says that the processor has ended, not only that it cannot connect.
TEST(TraceProcessorRequest, AFailureNamesTheProcessorsEnd) {
  StandinEnv env;
  auto processor = TraceProcessor::start();
  ASSERT_EQ(::kill(processor->pid(), SIGKILL), 0);
  ASSERT_TRUE(vorn::test::ends_within(processor->pid(), std::chrono::seconds(5)));
  EXPECT_EQ(perf_error_of([&] { processor->query("SELECT 1"); }),
            "HTTP request failed: the trace processor has exited (signal 9)");
  EXPECT_FALSE(processor->running());
}

// Only a regular file is a trace: a FIFO would never answer and a device
// may stream without end. Both are refused before a processor starts.
TEST(TraceSessions, OnlyRegularFilesAreTraces) {
  StandinEnv env;
  fs::create_directories(env.traces());
  const fs::path fifo = env.traces() / "fifo.pftrace";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TraceSessions sessions;
  const std::string not_regular = "`: not a regular file";
  EXPECT_EQ(perf_error_of([&] { sessions.get_or_load("fifo"); }),
            "IO error: failed to open file `" + fifo.string() + not_regular);
  EXPECT_EQ(perf_error_of([&] { sessions.get_or_load_path(fifo.string()); }),
            "IO error: failed to open file `" + fifo.string() + not_regular);
  EXPECT_EQ(perf_error_of([&] { sessions.get_or_load_path("/dev/zero"); }),
            "IO error: failed to open file `/dev/zero" + not_regular);
  EXPECT_TRUE(vorn::test::live_children().empty());
  // Loading into a running processor refuses them the same way.
  auto processor = TraceProcessor::start();
  EXPECT_EQ(perf_error_of([&] { processor->load_trace("/dev/zero"); }),
            "IO error: failed to open file `/dev/zero" + not_regular);
}

TEST(LoadTrace, RefusalsAreFailuresNotEmptyTraces) {
  struct Case {
    const char* fail;
    std::string error;
  };
  const Case cases[] = {
      {"/parse=413:", "Failed to load trace: the trace processor answered HTTP status 413"},
      {"/parse=500:refused", "Failed to load trace: the trace processor answered HTTP status 500"},
      {"/parse=200:refused",
       "Protocol error: Failed to decode response: failed to decode Protobuf message: buffer "
       "underflow"},
  };
  for (const auto& c : cases) {
    StandinEnv env;
    env.add_trace("a", kTrace);
    env.set("TRACE_PROCESSOR_STANDIN_FAIL", c.fail);
    EXPECT_EQ(perf_error_of([] { TraceSessions().get_or_load("a"); }), c.error) << c.fail;
  }
  // /notify_eof is not judged by its reply.
  StandinEnv env;
  env.add_trace("a", "");
  env.set("TRACE_PROCESSOR_STANDIN_FAIL", "/notify_eof=500");
  EXPECT_NO_THROW(TraceSessions().get_or_load("a"));
}

TEST(LoadTrace, ALargeTraceGoesInChunksTheProcessorAccepts) {
  StandinEnv env;
  // A script a little over two chunks long: three slices and a long comment.
  std::string script = kTrace;
  script += "\n-- ";
  script.append(TraceProcessor::kParseChunkBytes * 2 + 10, 'x');
  script += "\n";
  env.add_trace("big", script);
  env.set("TRACE_PROCESSOR_STANDIN_MAX_BODY", std::to_string(TraceProcessor::kParseChunkBytes));
  env.set("TRACE_PROCESSOR_STANDIN_LOG", (env.tmp() / "requests").string());
  auto p = TraceSessions().get_or_load("big");
  EXPECT_EQ(slice_count(*p), 3);
  auto chunk = TraceProcessor::kParseChunkBytes;
  EXPECT_EQ(vorn::test::read_file(env.tmp() / "requests"),
            fmt::format("GET /status 0\nPOST /parse {}\nPOST /parse {}\nPOST /parse {}\n"
                        "GET /notify_eof 0\nPOST /query {}\n",
                        chunk, chunk, script.size() - 2 * chunk,
                        encode_query_args("SELECT COUNT(*) AS n FROM slice").size()));
}

TEST(Query, RowsErrorsAndSplitReplies) {
  StandinEnv env;
  env.add_trace("a", kTrace);
  env.set("TRACE_PROCESSOR_STANDIN_ROWS_PER_MESSAGE", "2");
  auto p = TraceSessions().get_or_load("a");
  auto rows =
      p->query("SELECT name, dur, dur / 4.0 AS q, NULL AS n, x'00ff' AS b FROM slice ORDER BY ts");
  EXPECT_EQ(rows_to_json(rows.rows).dump(), R"([{"b":"AP8=","dur":2,"n":null,"name":"a","q":0.5},)"
                                            R"({"b":"AP8=","dur":4,"n":null,"name":"b","q":1.0},)"
                                            R"({"b":"AP8=","dur":6,"n":null,"name":"c","q":1.5}])");
  auto none = p->query("SELECT name FROM slice WHERE dur > 100");
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(*none.columns, std::vector<std::string>{"name"});
  EXPECT_EQ(perf_error_of([&] { p->query("SELECT * FROM nope"); }),
            "Query failed: no such table: nope");
  EXPECT_EQ(slice_count(*p), 3);  // still usable
}

// A query whose caller stops waiting ends at once, however long the
// processor would take; the processor stays, and is not replaced.
TEST(Query, AStopRequestEndsTheWaitAndLeavesTheProcessor) {
  StandinEnv env;
  env.add_trace("a", kTrace);
  auto p = TraceSessions().get_or_load("a");
  const pid_t pid = p->pid();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  struct : RowSink {
    void start(ColumnNames) override {}
    bool wants_rows() const override { return true; }
    void row(QueryRow&&) override {}
    void skipped(std::size_t) override {}
  } rows;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(perf_error_of([&] {
              p->query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                       "SELECT count(*) FROM c",
                       rows, stop.get_token());
            }),
            "Query failed: the query was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(p->pid(), pid);
  EXPECT_TRUE(p->running());
}

TEST(Query, TransportAndDecodingFailures) {
  StandinEnv env;
  env.add_trace("a", kTrace);
  env.set("TRACE_PROCESSOR_STANDIN_FAIL", "/query=500:refused");
  auto p = TraceSessions().get_or_load("a");
  EXPECT_EQ(perf_error_of([&] { p->query("SELECT 1"); }),
            "Protocol error: Failed to decode query result: failed to decode Protobuf message: "
            "buffer underflow");
  auto port = p->port();
  p.reset();
  LoopbackHttpClient client(std::chrono::seconds(5));
  auto text = perf_error_of([&] { client.get(port, "/status"); });
  EXPECT_EQ(
      text.rfind(
          fmt::format(
              "HTTP request failed: error sending request for url (http://127.0.0.1:{}/status): ",
              port),
          0),
      0u)
      << text;
}

// Only a head that ended with its empty line is a reply: one cut off by a
// close is no empty reply, and one folded before its first field is none.
TEST(LoopbackHttpClient, OnlyAHeadThatEndedIsAReply) {
  struct Case {
    const char* what;
    std::string head;  // sent as it is, then the connection closes
    std::string error;  // empty: the reply "ok"
  };
  const Case cases[] = {
      {"a whole reply", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", ""},
      {"cut inside the head", "HTTP/1.1 200 OK\r\nContent-Length: 3", "the server closed the connection before the end of its headers"},
      {"cut after its last field", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n",
       "the server closed the connection before the end of its headers"},
      {"cut after an interim answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
       "the server closed the connection before the end of its headers"},
      {"a folded first line", "HTTP/1.1 200 OK\r\n X-Folded: yes\r\nContent-Length: 2\r\n\r\nok",
       "the server's first header line begins with a space or tab"},
  };
  const LoopbackHttpClient client(std::chrono::seconds(5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::test::FaultServer server([&](const vorn::test::FaultRequest&) {
      vorn::test::FaultReply reply;
      reply.head = c.head;
      reply.raw_head = true;
      return reply;
    });
    const auto port = static_cast<std::uint16_t>(server.port());
    if (c.error.empty()) {
      const auto reply = client.get(port, "/status");
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, "ok");
      continue;
    }
    EXPECT_EQ(perf_error_of([&] { client.get(port, "/status"); }),
              fmt::format("HTTP request failed: error sending request for url (http://127.0.0.1:{}/status): {}",
                          port, c.error));
  }
}

// A request's time limit is the processor's: the time a reply's reader takes
// over it does not count, while a processor that keeps its answer back is
// cut at the limit.
TEST(LoopbackHttpClient, TheLimitCountsTheWaitForTheProcessorOnly) {
  StandinEnv env;
  env.add_trace("a", kTrace);
  auto p = TraceSessions().get_or_load("a");
  const LoopbackHttpClient client(std::chrono::seconds(3));
  // A reply of about 9 MB, more than the sockets between the two hold, taken
  // in 4 s spread over it.
  const std::string rows = encode_query_args(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
      "SELECT x, hex(zeroblob(220)) FROM c");
  const auto whole = client.post(p->port(), "/query", rows);
  std::size_t bytes = 0;
  std::size_t slept_at = 0;
  int sleeps = 0;
  const auto slow = client.post(p->port(), "/query", rows, [&](std::string_view piece) {
    bytes += piece.size();
    if (sleeps < 10 && bytes - slept_at >= whole.body.size() / 12) {
      slept_at = bytes;
      ++sleeps;
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  });
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(bytes, whole.body.size());

  const LoopbackHttpClient short_client(std::chrono::seconds(1));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(perf_error_of([&] {
              short_client.post(p->port(), "/query",
                                encode_query_args("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                                                  "SELECT x + 1 FROM c) SELECT count(*) FROM c"),
                                [](std::string_view) {});
            }),
            fmt::format("HTTP request failed: error sending request for url "
                        "(http://127.0.0.1:{}/query): Operation timed out after 1000 milliseconds "
                        "with 0 bytes received",
                        p->port()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace

namespace {

// A trace given as an SQLite database image rather than a script.
TEST(LoadTrace, AnSqliteImage) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE slice(id INTEGER PRIMARY KEY, ts INTEGER, dur INTEGER, "
                         "track_id INTEGER, name TEXT); INSERT INTO slice (ts, dur, name) VALUES "
                         "(1, 2, 'x'), (2, 3, 'y');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
  std::string image(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  sqlite3_free(bytes);
  sqlite3_close(db);

  StandinEnv env;
  env.add_trace("img", image);
  EXPECT_EQ(slice_count(*TraceSessions().get_or_load("img")), 2);
}

}  // namespace

namespace {

TEST(LoadTrace, AnUnreadableTraceIsAnIoErrorWithItsCause) {
  StandinEnv env;
  fs::create_directories(env.traces() / "dir.pftrace");
  const std::string path = (env.traces() / "dir.pftrace").string();
  try {
    TraceSessions().get_or_load("dir");
    FAIL() << "loaded";
  } catch (const PerfError& e) {
    EXPECT_EQ(
        vorn::error_chain(e),
        (std::vector<std::string>{"IO error: failed to read file `" + path + "`: Is a directory",
                                  "failed to read file `" + path + "`: Is a directory"}));
  }
  EXPECT_TRUE(vorn::test::live_children().empty());
}

}  // namespace
