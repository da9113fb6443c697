// `vorn mcp server` over raw input lines: framing, the handshake, version
// negotiation, concurrent calls and the end of input, as a client sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/mcp_harness.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(McpSession, InitializeAloneAnswersOnceAndLogsTheServersLife) {
  ServerRun run = run_server(VORN_BINARY, {"--log-output", "stderr"}, kInit);
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  EXPECT_EQ(run.out_lines, std::vector<std::string>{kInitAnswer});
  EXPECT_EQ(
      run.log_lines(),
      (std::vector<std::string>{
          " INFO vorn_lib::commands::mcp::server: Starting TqOS MCP server v1.2.1.2.140 (via vorn)",
          " INFO vorn_lib::commands::mcp::server: Configuration loaded (debug=false, "
          "full_docs=false, perf_tools=true)",
          " INFO vorn_lib::commands::mcp::server: Starting stdio transport",
          " INFO vorn_lib::mcp::session: Service initialized as server "
          R"(peer_info={"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})",
          " INFO vorn_lib::mcp::session: input stream terminated",
          " INFO vorn_lib::mcp::session: serve finished quit_reason=closed",
          " INFO vorn_lib::commands::mcp::server: MCP server shutdown complete",
      }));
}

// The -32602 answer to a request `id` (as JSON) whose params do not fit.
std::string invalid_params(const std::string& id, const std::string& why) {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"error":{"code":-32602,"message":"failed to deserialize parameters: )" + why + R"("}})";
}

// Each case: what follows the initialize line, and the answers that follow
// the initialize answer (in any order: requests run concurrently).
TEST(McpSession, FramingAndValidity) {
  const std::string ping1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string pong1 = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"CRLF line ends", ping1 + "\r\n", {pong1}},
      {"byte-order mark", "\xEF\xBB\xBF" + ping1 + "\n", {pong1}},
      {"empty lines", "\n\r\n\n" + ping1 + "\n\n", {pong1}},
      {"last line without line feed", ping1, {pong1}},
      {"batch array, then a request",
       R"([{"jsonrpc":"2.0","id":7,"method":"ping"}])" "\n" + ping1 + "\n",
       {kParseErrorLine, pong1}},
      {"garbage, then a request", "not json at all\n" + ping1 + "\n", {kParseErrorLine, pong1}},
      {"missing jsonrpc", R"({"id":4,"method":"tools/list"})" "\n", {kParseErrorLine}},
      {"wrong jsonrpc version", R"({"jsonrpc":"1.0","id":4,"method":"ping"})" "\n",
       {kParseErrorLine}},
      // A request whose params do not fit is answered under its own id, which
      // its sender waits on; without an id it stays a parse error.
      {"tools/call without a name",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{}})" "\n",
       {invalid_params(R"(4)", "missing field `name`")}},
      {"tools/call with arguments that are no object",
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"vorn_app","arguments":[1,2]}})" "\n",
       {invalid_params(R"(5)", "invalid type: `arguments` must be an object")}},
      {"resources/read without a uri",
       R"({"jsonrpc":"2.0","id":"r","method":"resources/read","params":{"uri":7}})" "\n",
       {invalid_params(R"("r")", "invalid type: `uri` must be a string")}},
      {"params that are no object",
       R"({"jsonrpc":"2.0","id":6,"method":"vendor/do","params":[1]})" "\n",
       {invalid_params(R"(6)", "invalid type: params must be an object")}},
      {"tools/call without a name nor an id",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{}})" "\n", {kParseErrorLine}},
      {"a known notification sent with an id",
       R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})" "\n", {kParseErrorLine}},
      {"unknown notifications are dropped",
       R"({"jsonrpc":"2.0","method":"vendor/hello"})" "\n" R"({"method":"vendor/hello"})" "\n"
       R"({"id":3,"method":"notifications/vendor"})" "\n",
       {}},
      {"an unknown method",
       R"({"jsonrpc":"2.0","id":"x","method":"vendor/do"})" "\n",
       {R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"vendor/do"}})"}},
      {"answers from the client are dropped",
       R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n"
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-1,"message":"no"}})" "\n",
       {}},
      {"a second initialize keeps the server's version",
       initialize_line("2024-11-05", 9) + "\n", {initialize_answer("2025-11-25", 9)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRun run = run_server(VORN_BINARY, {"--log-output", "none"}, kInit + c.input);
    EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
    ASSERT_FALSE(run.out_lines.empty());
    EXPECT_EQ(run.out_lines.front(), kInitAnswer);
    std::vector<std::string> answers(run.out_lines.begin() + 1, run.out_lines.end());
    EXPECT_EQ(sorted(answers), sorted(c.answers));
  }
}

TEST(McpSession, BeforeInitializeOnlyPingIsServedAndProbesAreRefused) {
  const std::string input = R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n"
                            R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})" "\n"
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n"
                            "garbage\n"
                            R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})" "\n" +
                            kInit;
  ServerRun run = run_server(VORN_BINARY, {"--log-output", "none"}, input);
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  EXPECT_EQ(run.out_lines,
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":"p","result":{}})",
                R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"server/discover"}})",
                R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"tools/list"}})",
                kParseErrorLine,
                invalid_params("3", "missing field `protocolVersion`"),
                kInitAnswer,
            }));
}

TEST(McpSession, HandshakeFailuresEndTheCommand) {
  const std::string long_notification =
      R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"x":")" +
      std::string(std::size_t{1} << 20, 'x') + R"("}})";
  struct Case {
    const char* name;
    std::string input;
    std::string error;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"no input", "", "connection closed: initialize request", {}},
      {"only a ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n",
       "connection closed: initialize request", {R"({"jsonrpc":"2.0","id":1,"result":{}})"}},
      {"a notification first", R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n",
       R"(expect initialized request, but received: {"jsonrpc":"2.0","method":"notifications/initialized"})",
       {}},
      {"an answer first", R"({"jsonrpc":"2.0","id":3,"result":{}})" "\n" + kInit,
       R"(expect initialized request, but received: {"jsonrpc":"2.0","id":3,"result":{}})", {}},
      {"a long notification first", long_notification + "\n",
       "expect initialized request, but received: " + long_notification.substr(0, 200) +
           "<...truncated>",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRun quiet = run_server(VORN_BINARY, {"--log-output", "none"}, c.input);
    EXPECT_EQ(quiet.result.exit_code, 1);
    EXPECT_EQ(quiet.result.err, "Server error: " + c.error + "\nError: " + c.error + "\n");
    EXPECT_EQ(quiet.out_lines, c.out);

    ServerRun logged = run_server(VORN_BINARY, {"--log-output", "stderr"}, c.input);
    EXPECT_EQ(logged.result.exit_code, 1);
    auto lines = logged.log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "ERROR vorn_lib::commands::mcp::server: Server error: " + c.error);
    EXPECT_EQ(lines.back(), "Error: " + c.error);
  }
}

TEST(McpSession, VersionNegotiation) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},
      {"2026-01-01", "2025-11-25"}, {"1.0", "1.0"},
  };
  for (const auto& [asked, answered] : cases) {
    SCOPED_TRACE(asked);
    ServerRun run = run_server(VORN_BINARY, {"--log-output", "none"}, initialize_line(asked) + "\n");
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.out_lines, std::vector<std::string>{initialize_answer(answered)});
  }
}

std::string slow_answer(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"content":[{"type":"text","text":"call )" + std::to_string(id) +
         R"("}],"isError":false}})";
}

TEST(McpSession, SlowCallsAnswerInTheOrderTheyFinishAndCancellingDoesNotStopThem) {
  const std::string input =
      kInit + slow_call(1, 1200) + slow_call(2, 50) +
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"user"}})"
      "\n";
  ServerRun run = run_server(VORN_MCP_TEST_SERVER, {"--log-output", "stderr"}, input);
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  EXPECT_EQ(run.out_lines, (std::vector<std::string>{kInitAnswer, slow_answer(2), slow_answer(1)}));
  auto lines = run.log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      " INFO vorn_lib::mcp::session: cancelled id=1 reason=user"),
            lines.end());
}

// A call whose body throws what no handler of std::exception takes (as a
// library of another kind may) is answered -32603 under its id; the workers
// stay for the next calls, and the server for every other request.
TEST(McpSession, ACallThatThrowsAForeignValueEndsThatCallAlone) {
  const std::string failed = R"(,"error":{"code":-32603,"message":"the request failed with an )"
                             R"(exception of no known type"}})";
  const auto call = [](int id, const char* tool) {
    return call_line(id, tool, R"({"text":"x","throw_foreign":true})");
  };
  PipedServer server(VORN_MCP_TEST_SERVER, {"--log-output", "none"});
  server.write_async(kInit + call(1, "test_slow") + call(2, "test_now") + call(3, "test_slow") +
                     slow_call(4, 0) + R"({"jsonrpc":"2.0","id":5,"method":"ping"})" "\n");
  EXPECT_EQ(server.read_line(), kInitAnswer);
  std::vector<std::string> answers;
  for (int i = 0; i < 5; ++i) answers.push_back(server.read_line().value_or("(none)"));
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"({"jsonrpc":"2.0","id":1)" + failed,
                         R"({"jsonrpc":"2.0","id":2)" + failed,
                         R"({"jsonrpc":"2.0","id":3)" + failed,
                         slow_answer(4),
                         R"({"jsonrpc":"2.0","id":5,"result":{}})",
                     }));
  server.close_input();
  EXPECT_EQ(server.wait(), 0) << "signal " << server.signal().value_or(0) << "\n" << server.err();
}

TEST(McpSession, EndOfInputWaitsForRunningCallsUpToItsLimit) {
  // One call finishes within the drain, the other never does: the server
  // writes the first answer and exits without waiting for the second.
  ServerRun run = run_server(VORN_MCP_TEST_SERVER, {"--log-output", "stderr"},
                             kInit + slow_call(1, 300) + slow_call(2, 60000));
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  EXPECT_FALSE(run.result.timed_out);
  EXPECT_LT(run.elapsed, std::chrono::seconds(15));
  EXPECT_EQ(run.out_lines, (std::vector<std::string>{kInitAnswer, slow_answer(1)}));
  auto lines = run.log_lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{
                " INFO vorn_lib::mcp::session: input stream terminated",
                " WARN vorn_lib::mcp::session: timed out draining in-flight responses",
                " INFO vorn_lib::mcp::session: serve finished quit_reason=closed",
                " INFO vorn_lib::commands::mcp::server: MCP server shutdown complete",
            }));
}

TEST(McpSession, ClientInfoIsLoggedOnInitialized) {
  const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
  ServerRun run = run_server(VORN_BINARY, {"--log-output", "stderr"}, kInit + initialized + initialized);
  EXPECT_EQ(run.result.exit_code, 0);
  auto lines = run.log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       " INFO vorn_lib::mcp::server: Client initialized client_name=t "
                       "client_version=1"),
            2);
}

const std::string kLastPing = R"({"jsonrpc":"2.0","id":"last","method":"ping"})" "\n";
const std::string kLastPong = R"({"jsonrpc":"2.0","id":"last","result":{}})";

std::string tools_list(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})" "\n";
}

// An answer as "<id> result <its members>" or "<id> error <code>".
std::string summary(const std::string& line) {
  auto m = nlohmann::json::parse(line);
  std::string out = m["id"].dump();
  if (m.contains("error")) return out + " error " + m["error"]["code"].dump();
  out += " result";
  for (const auto& [key, value] : m["result"].items()) out += " " + key;
  return out;
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string ping_carrying(const std::string& json) {
  return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + json + "}}\n";
}

// A help call (id 2) with these arguments.
std::string help_call_with(const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vorn_cli_help","arguments":)" +
         arguments + "}}\n";
}

// A JSON array of `count` copies of `item`.
std::string array_of(const std::string& item, std::size_t count) {
  std::string out;
  out.reserve(count * (item.size() + 1) + 1);
  out += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += item;
  }
  return out + ']';
}

// Each case: the lines sent after the handshake, the answers they get, how
// long the client leaves its output unread at first, and the most resident
// memory the server may reach. The server must still answer a ping after them.
TEST(McpSession, HostileLinesLeaveTheServerAnswering) {
  using namespace std::chrono_literals;
  constexpr long kMiB = 1024;  // status figures are in KiB
  const std::string parse_error = "null error -32700";
  const std::string huge_text(std::size_t{65} << 20, 'a');
  const std::string large_text(std::size_t{40} << 20, 'a');
  const std::string sixty_text(std::size_t{60} << 20, 'a');
  std::string pipelined;
  std::vector<std::string> listed;
  for (int id = 1; id <= 10000; ++id) {
    pipelined += tools_list(id);
    listed.push_back(std::to_string(id) + " result tools");
  }
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> answers;
    std::chrono::milliseconds unread;
    long max_rss_kib;
  };
  const Case cases[] = {
      {"nested 100,000 deep", ping_carrying(nested(100000)), {parse_error}, 0ms, 64 * kMiB},
      {"nested 100,000 deep in a tool's arguments",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"vorn_cli_help","arguments":{"topic":)" +
           nested(100000) + "}}}\n",
       {parse_error}, 0ms, 64 * kMiB},
      {"nested one level more than allowed", ping_carrying(nested(127)) + ping_carrying(nested(126)),
       {parse_error, "1 result"}, 0ms, 64 * kMiB},
      {"a line longer than 64 MiB", ping_carrying('"' + huge_text + '"'), {parse_error}, 0ms,
       160 * kMiB},
      {"a line of 40 MiB", ping_carrying('"' + large_text + '"'), {"1 result"}, 0ms,
       // At most three times the message above the server's own memory (the
       // small lines here show that at about 9 MiB).
       3 * 40 * kMiB + 16 * kMiB},
      // Each value costs tens of bytes however short its text: a message may
      // hold one per 128 bytes of its line.
      {"60 MiB of zeros", ping_carrying(array_of("0", std::size_t{30} << 20)), {parse_error}, 0ms,
       3 * 60 * kMiB + 16 * kMiB},
      {"60 MiB of short texts in a tool's arguments",
       help_call_with(R"({"topic":"perf","x":)" +
                      array_of('"' + std::string(30, 't') + '"', std::size_t{60} << 15) + "}"),
       {parse_error}, 0ms, 3 * 60 * kMiB + 16 * kMiB},
      // Read whole, then refused: the help takes no `x`.
      {"a tool's arguments of 1 MiB of short texts",
       help_call_with(R"({"topic":"perf","x":)" +
                      array_of('"' + std::string(30, 't') + '"', std::size_t{1} << 15) + "}"),
       {"2 error -32602"}, 0ms, 64 * kMiB},
      // No tool takes a text of more than 1 MiB: it is refused before any
      // tool copies, logs or echoes it.
      {"a tool's argument of 60 MiB", help_call_with(R"({"topic":")" + sixty_text + R"("})"),
       {"2 error -32602"}, 0ms, 3 * 60 * kMiB + 16 * kMiB},
      {"invalid UTF-8", ping_carrying("\"\xff\xfe\"") + R"({"jsonrpc":"2.0","id":"\xc3","method":"ping"})" "\n",
       {parse_error, parse_error}, 0ms, 64 * kMiB},
      {"10,000 pipelined requests, output unread for 3 s", pipelined, listed, 3000ms, 64 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipedServer server(VORN_BINARY, {"--log-output", "none"});
    server.write_async(kInit + c.input + kLastPing);
    std::this_thread::sleep_for(c.unread);
    auto lines = server.read_until(kLastPong);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), kInitAnswer);
    std::vector<std::string> answers;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) answers.push_back(summary(lines[i]));
    // A tool call is answered by a worker, possibly after the ping.
    while (answers.size() < c.answers.size()) {
      auto line = server.read_line();
      if (!line) break;
      answers.push_back(summary(*line));
    }
    const long peak = server.status_value("VmHWM");
    EXPECT_EQ(answers, c.answers);
    EXPECT_LE(peak, c.max_rss_kib) << "peak resident memory " << peak / 1024 << " MiB";
    RecordProperty(std::string("peak_rss_kib ") + c.name, std::to_string(peak));
    std::cerr << c.name << ": peak resident memory " << peak / 1024 << " MiB\n";
    server.close_input();
    EXPECT_EQ(server.wait(), 0) << server.err();
  }
}

// The environment of a server whose traces are in `traces`, analysed by the
// trace processor stand-in sending `rows_per_message` rows a reply message
// ("0": all in one).
ServerEnv standin_processor_env(const TempDir& traces, const char* rows_per_message) {
  std::ofstream(traces.path() / "big.pftrace").close();
  return {{"VORN_TRACE_PROCESSOR_PATH", VORN_TRACE_PROCESSOR_STANDIN},
          {"KTLW_PERFETTO_TRACES_PATH", traces.path().string()},
          {"TRACE_PROCESSOR_STANDIN_ROWS_PER_MESSAGE", rows_per_message}};
}

// A run_sql_query call on the trace "big".
std::string big_trace_query(int id, const std::string& sql) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"run_sql_query","arguments":{"session_id":"big","query":")" +
         sql + "\"}}}\n";
}

// A query of a million rows from a processor that sends them in batches, as
// a trace processor does: the answer keeps the rows that fit in 8 MiB, and
// the server holds at most three times that answer above what it held after
// a small query on the same trace. Also when the query runs on a worker of
// its own, started because the first was busy (with a slow query here; on
// a loaded machine, with the end of the small query's call), whose memory
// comes from an allocator arena of its own.
TEST(McpSession, AMillionRowQueryHoldsLittleMoreThanItsAnswer) {
  constexpr long kMiB = 1024;  // status figures are in KiB
  const std::string million_rows =
      "with recursive c(x) as (select 1 union all select x + 1 from c where x < 1000000) select x "
      "as id, x * 1000 as ts, 'slice number ' || x as name from c";
  struct Case {
    const char* name;
    std::string before;  // a call that the processor is running when the query is sent
  };
  for (const Case& c :
       {Case{"on the worker that ran the small query", ""},
        Case{"on a second worker while the first runs a slow query",
             big_trace_query(3,
                             "with recursive c(x) as (select 1 union all select x + 1 from c "
                             "where x < 2000000) select count(*) as n from c")}}) {
    SCOPED_TRACE(c.name);
    TempDir traces;
    const auto processor_log = traces.path() / "processor.log";
    ServerEnv env = standin_processor_env(traces, "10000");
    env.emplace_back("TRACE_PROCESSOR_STANDIN_LOG", processor_log.string());
    PipedServer server(VORN_BINARY, {"--log-output", "none"}, env);
    const auto queries_received = [&] {
      const std::string log = vorn::test::read_file(processor_log);
      std::size_t n = 0;
      for (auto at = log.find("/query "); at != std::string::npos;
           at = log.find("/query ", at + 1)) {
        ++n;
      }
      return n;
    };
    auto answer_of = [](const std::optional<std::string>& line) {
      return line ? nlohmann::json::parse(*line) : nlohmann::json();
    };
    auto text_of = [](const nlohmann::json& m) {
      if (m.is_null()) return std::string("(no answer)");
      return m["result"]["content"][0]["text"].get<std::string>();
    };
    server.write_async(kInit + big_trace_query(1, "select 1 as x"));
    EXPECT_EQ(server.read_line(), kInitAnswer);
    EXPECT_EQ(text_of(answer_of(server.read_line())), R"([{"x":1}])");
    const long base = server.status_value("VmHWM");

    if (!c.before.empty()) {
      const std::size_t received = queries_received();
      server.write_async(c.before);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (queries_received() == received && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_GT(queries_received(), received) << "the processor never got the slow query";
    }
    server.write_async(big_trace_query(2, million_rows));
    std::string text;
    for (int answers = c.before.empty() ? 1 : 2; answers > 0; --answers) {
      const auto answer = answer_of(server.read_line(std::chrono::seconds(300)));
      if (answer.is_null() || answer["id"] == 2) text = text_of(answer);
    }
    const long peak = server.status_value("VmHWM");
    const auto cut = text.rfind('\n');
    ASSERT_NE(cut, std::string::npos) << text.substr(0, 200);
    const auto shown = nlohmann::json::parse(text.substr(0, cut));
    ASSERT_TRUE(shown.is_array());
    EXPECT_EQ(shown.back()["id"], shown.size());
    EXPECT_EQ(text.substr(cut + 1),
              "(Showing the first " + std::to_string(shown.size()) +
                  " of 1000000 rows: a query's answer is limited to 4.00 MiB once written as "
                  "JSON, escapes included. Use LIMIT and OFFSET, or a narrower query, for the "
                  "rest.)");
    EXPECT_LE(peak - base, 3 * 8 * kMiB)
        << "peak resident memory " << peak / 1024 << " MiB, " << base / 1024 << " MiB before";
    std::cerr << c.name << ": peak resident memory " << peak / 1024 << " MiB, " << base / 1024
              << " MiB before the query\n";
    server.close_input();
    EXPECT_EQ(server.wait(), 0) << server.err();
  }
}

// A trace processor that sends its rows as one batch of over a hundred
// megabytes is refused as soon as the batch's length is read: the server
// never holds it. (A larger batch only keeps the stand-in busy longer,
// which on a loaded machine outlasts the server's wait for its answer.)
TEST(McpSession, AQueryBatchLargerThanSixtyFourMebibytesIsRefused) {
  constexpr long kMiB = 1024;  // status figures are in KiB
  TempDir traces;
  PipedServer server(VORN_BINARY, {"--log-output", "none"}, standin_processor_env(traces, "0"));
  const auto query = big_trace_query;
  server.write_async(kInit + query(1, "select 1 as x"));
  EXPECT_EQ(server.read_line(), kInitAnswer);
  EXPECT_TRUE(server.read_line());
  const long base = server.status_value("VmHWM");
  server.write_async(query(2,
                           "with recursive c(x) as (select 1 union all select x + 1 from c where x "
                           "< 1100000) select printf('%0100d', x) as name from c"));
  const auto line = server.read_line(std::chrono::seconds(300));
  const long peak = server.status_value("VmHWM");
  ASSERT_TRUE(line);
  const auto answer = nlohmann::json::parse(*line);
  const std::string text = answer["result"]["content"][0]["text"];
  EXPECT_EQ(answer["result"]["isError"], true);
  EXPECT_TRUE(std::regex_match(
      text, std::regex("Protocol error: Failed to decode query result: failed to decode Protobuf "
                       "message: a batch "
                       "of \\d{9} bytes is more than the 64\\.00 MiB one may hold")))
      << text;
  EXPECT_LE(peak - base, 64 * kMiB)
      << "peak resident memory " << peak / 1024 << " MiB, " << base / 1024 << " MiB before";
  server.close_input();
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// A client that closed the server's standard output: during the handshake
// that is the handshake's write error; afterwards each answer is lost and
// logged, and the server ends at the end of its input as usual.
TEST(McpSession, AClosedOutputLosesAnswersNotTheServer) {
  {
    PipedServer server(VORN_BINARY, {"--log-output", "none"});
    server.close_output();
    server.write_async(kInit);
    server.close_input();
    EXPECT_EQ(server.wait(), 1) << "signal " << server.signal().value_or(0);
    const std::string error =
        "Send message error Transport [stdio] error: Broken pipe, when sending initialize response";
    EXPECT_EQ(server.err(), "Server error: " + error + "\nError: " + error + "\n");
  }
  {
    PipedServer server(VORN_BINARY, {"--log-output", "stderr"});
    server.write_async(kInit);
    EXPECT_EQ(server.read_line(), kInitAnswer);
    server.close_output();
    server.write_async(tools_list(1) + kLastPing);
    server.close_input();
    EXPECT_EQ(server.wait(), 0) << "signal " << server.signal().value_or(0);
    const std::string err = server.err();
    const std::string lost =
        "ERROR vorn_lib::mcp::session: fail to response message error=Transport [stdio] error: "
        "Broken pipe\n";
    std::size_t count = 0;
    for (auto at = err.find(lost); at != std::string::npos; at = err.find(lost, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << err;
    EXPECT_NE(err.find("INFO vorn_lib::commands::mcp::server: MCP server shutdown complete\n"),
              std::string::npos)
        << err;
  }
}

// A client that closes its input and never reads what it asked for: the
// server stops reading while the answers wait, notices the input's end
// there, gives the answers a bounded time and then ends on its own.
TEST(McpSession, AClientThatClosesItsInputAndNeverReadsIsNotWaitedForForEver) {
  // The limit a second instead of 10 s; the words name the server's own.
  PipedServer server(VORN_BINARY, {"--log-output", "stderr"},
                     {{"VORN_MCP_STALLED_CLIENT_MS", "1000"}});
  std::string input = kInit;
  // Few enough lines to fit in the pipe: the writing ends, the reading never starts.
  for (int id = 1; id <= 200; ++id) input += tools_list(id);
  server.write_async(input);
  server.close_input();
  const auto exit_code = server.wait_for(std::chrono::seconds(40));
  ASSERT_TRUE(exit_code.has_value()) << "the server still waits";
  EXPECT_EQ(*exit_code, 0) << server.err();
  const std::string err = server.err();
  EXPECT_NE(err.find(" WARN vorn_lib::mcp::session: input stream closed and no answer taken for "
                     "10 s: ending the session\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("INFO vorn_lib::commands::mcp::server: MCP server shutdown complete\n"),
            std::string::npos)
      << err;
}

// Tool calls beyond the pool wait in its queue: the server keeps a bounded
// number of threads, answers a ping at once, and answers every call.
TEST(McpSession, ToolCallsQueueForABoundedPool) {
  PipedServer server(VORN_MCP_TEST_SERVER, {"--log-output", "none"});
  std::string input = kInit;
  std::vector<std::string> expected;
  for (int id = 1; id <= 48; ++id) {
    input += slow_call(id, 500);
    expected.push_back(slow_answer(id));
  }
  server.write_async(input + kLastPing);
  EXPECT_EQ(server.read_until(kLastPong), (std::vector<std::string>{kInitAnswer, kLastPong}));
  const long threads = server.status_value("Threads");
  EXPECT_LE(threads, 24);
  std::vector<std::string> answers;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto line = server.read_line();
    if (!line) break;
    answers.push_back(*line);
  }
  EXPECT_EQ(sorted(answers), sorted(expected));
  server.close_input();
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// Calls that wait for a worker are held whole: the queue counts what their
// messages hold, nodes as well as texts. 240 calls of 65,000 numbers each
// (128 KiB lines, 2 MiB each once read) stay within what 64 MiB of queued
// text would cost.
TEST(McpSession, QueuedCallsAreCountedByWhatTheyHold) {
  constexpr long kMiB = 1024;  // status figures are in KiB
  PipedServer server(VORN_MCP_TEST_SERVER, {"--log-output", "none"});
  std::string busy;
  for (int id = 1; id <= 16; ++id) busy += slow_call(id, 3000);
  server.write_async(kInit + busy);
  ASSERT_EQ(server.read_line(), kInitAnswer);
  const long base = server.status_value("VmHWM");
  const std::string numbers = array_of("0", 65000);
  std::string queued;
  for (int id = 17; id <= 256; ++id) {
    queued += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
              R"(,"method":"tools/call","params":{"name":"test_now","arguments":{"text":"q","x":)" +
              numbers + "}}}\n";
  }
  server.write_async(queued + kLastPing);
  // The busy calls end after 3 s; what is queued by then is all that is.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const long peak = server.status_value("VmHWM");
  EXPECT_LE(peak - base, 3 * 64 * kMiB)
      << "peak resident memory " << peak / 1024 << " MiB, " << base / 1024 << " MiB before";
  std::cerr << "peak resident memory " << peak / 1024 << " MiB, " << base / 1024
            << " MiB before the calls\n";
  std::size_t results = 0;
  bool pong = false;
  while (!pong || results < 256) {
    auto line = server.read_line();
    if (!line) break;
    if (*line == kLastPong) {
      pong = true;
    } else if (line->find(R"(,"result":{"content":[{"type":"text",)") != std::string::npos) {
      ++results;
    }
  }
  EXPECT_TRUE(pong);
  EXPECT_EQ(results, 256u);
  server.close_input();
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// The HTTP library is loaded by the first request that needs it, not by the
// server's start.
TEST(McpSession, ListingToolsLoadsNoHttpLibrary) {
  PipedServer server(VORN_BINARY, {"--log-output", "none"});
  server.write_async(kInit + tools_list(1) + kLastPing);
  auto lines = server.read_until(kLastPong);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(summary(lines[1]), "1 result tools");
  EXPECT_FALSE(server.maps_mention("libcurl"));
  server.close_input();
  EXPECT_EQ(server.wait(), 0) << server.err();
}

}  // namespace
}  // namespace vorn::test
