// How `vorn mcp server` ends, over raw input lines: nothing it started
// outlives it, whichever signal ends it and however many calls wait; a client
// that stops taking answers cannot keep it alive; a cancelled call stops
// waiting at once; and the exit status is the one the program ends with.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/mcp_harness.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs whose every step waits: an endless query in the trace processor
// stand-in, and stand-ins for vorn and adb that each wait on a sleep of
// their own.
const std::string kEndlessSql =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// What the server's tools start, under a mark that every process below the
// server carries in its environment: a trace ("run1") for the trace
// processor stand-in, and stand-ins for vorn and adb. Whatever is left under
// the mark is killed when the object goes.
//
// How the stand-ins run: the vorn stand-in waits on a sleep of its own, and
// every device command answers at once with nothing, as a headset without
// the capture service does; or (`Alone`) each becomes a sleep itself, a
// child that starts nothing, the device commands after the device list too.
enum class StandIns { Waiting, Alone };

class ServerChildren {
 public:
  explicit ServerChildren(StandIns stand_ins = StandIns::Waiting) {
    const bool alone = stand_ins == StandIns::Alone;
    fs::create_directories(dir_ / "traces");
    fs::copy_file(fs::path(VORN_PERF_FIXTURES) / "app_small.pftrace",
                  dir_ / "traces" / "run1.pftrace");
    write_file(dir_ / "vorn", alone ? "#!/bin/sh\nexec sleep 300\n" : "#!/bin/sh\nsleep 300 &\nwait\n",
               0755);
    write_file(dir_ / "adb",
               std::string("#!/bin/sh\n"
                           "if [ \"$1\" = devices ]; then printf 'List of devices attached\\nHS1\\tdevice\\n\\n'; exit 0; fi\n") +
                   (alone ? std::string("exec sleep 300\n")
                          // A headset that runs nothing and answers whole: a
                          // command carrying an end line gets that end, status 0.
                          : std::string("for a; do last=$a; done\n"
                                        "end=$(printf '%s' \"$last\" | "
                                        "sed -n 's/.*printf .\\\\n\\([0-9a-f]*\\):%s.*/\\1/p')\n"
                                        "if [ -n \"$end\" ]; then printf '\\n%s:0\\n' \"$end\"; fi\n")),
               0755);
  }
  ~ServerChildren() { kill_marked(mark_); }

  ServerEnv env() const {
    const auto eq = mark_.find('=');
    return {{mark_.substr(0, eq), mark_.substr(eq + 1)},
            {"VORN_BINARY", (dir_ / "vorn").string()},
            {"VORN_ADB_PATH", (dir_ / "adb").string()},
            {"VORN_TRACE_PROCESSOR_PATH", VORN_TRACE_PROCESSOR_STANDIN},
            {"KTLW_PERFETTO_TRACES_PATH", (dir_ / "traces").string()}};
  }
  const std::string& mark() const { return mark_; }
  // The processes below `server` (the server itself left out).
  std::vector<pid_t> below(pid_t server) const {
    auto found = processes_marked(mark_);
    std::erase(found, server);
    return found;
  }
  std::vector<pid_t> wait_for_children(pid_t server, std::size_t count) const {
    auto until = std::chrono::steady_clock::now() + 20s;
    auto found = below(server);
    while (found.size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      found = below(server);
    }
    return found;
  }

 private:
  TempDir dir_;
  std::string mark_ = unique_mark("VORN_ENDING_TEST");
};

std::string load_trace_line(int id) {
  return call_line(id, "load_trace_for_analysis", R"({"session_id":"run1"})");
}

// The text and isError of a tool call's answer line, or its error.
std::string outcome(const std::optional<std::string>& line) {
  if (!line) return "(no answer)";
  auto m = nlohmann::json::parse(*line);
  if (m.contains("error")) {
    return "error " + m["error"]["code"].dump() + " " + m["error"]["message"].get<std::string>();
  }
  return std::string(m["result"]["isError"].get<bool>() ? "failure " : "success ") +
         m["result"]["content"][0]["text"].get<std::string>();
}

// Starts a server over `children`, loads the trace, sends `calls`, waits
// until `running` processes run below it and ends it with `signal_number`: it
// dies of that signal and nothing it started is left.
void expect_the_signal_ends_all(const ServerChildren& children, const std::string& calls,
                                std::size_t running, int signal_number) {
  PipedServer server(VORN_BINARY, {"--log-output", "none"}, children.env());
  server.write_async(kInit + load_trace_line(1));
  EXPECT_EQ(server.read_line(), kInitAnswer);
  EXPECT_EQ(outcome(server.read_line()).rfind("success ", 0), 0u);
  server.write_async(calls);
  auto started = children.wait_for_children(server.pid(), running);
  ASSERT_GE(started.size(), running);
  ASSERT_EQ(::kill(server.pid(), signal_number), 0);
  EXPECT_EQ(server.wait(), -1);
  EXPECT_EQ(server.signal(), signal_number);
  EXPECT_EQ(marked_left_after(children.mark(), 5s), std::vector<pid_t>{});
}

std::string audio_status_runs(int first, int last) {
  std::string calls;
  for (int id = first; id < last; ++id) {
    calls += call_line(id, "vorn_run", R"({"subcommand":["audio","status"]})");
  }
  return calls;
}

// With a trace processor idle, sixteen runs of the program going and more
// calls queued behind them, any signal that ends the server ends all it
// started, and none of the queued calls starts anything after it: those of a
// user or a supervisor, a profiler's, a real-time one, and the faults sent by
// another program (a sanitizer keeps SIGSEGV for itself).
TEST(McpServerExit, EverySignalEndsAllItStartedWithCallsQueued) {
  NoCoreFiles no_cores;
  std::vector<int> signals = {SIGTERM, SIGINT, SIGHUP,  SIGQUIT, SIGUSR1,
                              SIGUSR2, SIGPROF, SIGSYS, SIGRTMIN + 3};
#if !defined(__SANITIZE_ADDRESS__)
  signals.push_back(SIGSEGV);
#endif
  for (int signal_number : signals) {
    SCOPED_TRACE(strsignal(signal_number));
    // The processor and some runs with their sleeps.
    expect_the_signal_ends_all(ServerChildren(), audio_status_runs(10, 50), 9, signal_number);
  }
}

// Killed outright, where no handler runs: the system ends its children, the
// trace processor with a query running, a followed log and runs of the
// program.
TEST(McpServerExit, KilledOutrightItLeavesNoChild) {
  const std::string calls =
      call_line(2, "run_sql_query", R"({"session_id":"run1","query":")" + kEndlessSql + "\"}") +
      call_line(3, "get_device_logcat", "{}") + audio_status_runs(10, 14);
  expect_the_signal_ends_all(ServerChildren(StandIns::Alone), calls, 6, SIGKILL);
}

// The end of input with a query still running: the session's own end kills
// the trace processor, and the call that then finds it gone fails instead of
// starting another that nobody would end.
TEST(McpServerExit, AtTheEndOfInputACallStartsNoNewTraceProcessor) {
  ServerChildren children;
  TempDir data;
  ServerEnv env = children.env();
  env.insert(env.end(), {{"VORN_DISABLE_TELEMETRY", std::nullopt},
                         {"DEVTELEMETRY_DATA_DIR", data.path().string()},
                         {"DEVTELEMETRY_NO_UPLOAD", "1"},
                         {"VORN_TELEMETRY_URL", ""},
                         // The query never ends: the drain has its end at once.
                         {"VORN_MCP_DRAIN_MS", "200"}});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    PipedServer server(VORN_BINARY, {"--log-output", "none"}, env);
    server.write_async(kInit + load_trace_line(1) +
                       call_line(2, "run_sql_query",
                                 R"({"session_id":"run1","query":")" + kEndlessSql + "\"}"));
    EXPECT_EQ(server.read_line(), kInitAnswer);
    EXPECT_EQ(outcome(server.read_line()).rfind("success ", 0), 0u);
    server.close_input();
    EXPECT_EQ(server.wait(), 0) << server.err();
    EXPECT_EQ(marked_left_after(children.mark(), 5s), std::vector<pid_t>{});
  }
}

// Calls still running when the session ends are left to the end of the
// process, which keeps the status the program ends with.
TEST(McpServerExit, TheExitStatusAfterAbandonedCallsIsTheProgramsOwn) {
  PipedServer server(VORN_MCP_TEST_SERVER, {"--log-output", "none"},
                     {{"TEST_SERVER_EXIT_STATUS", "3"}});
  server.write_async(kInit + slow_call(1, 60000));
  EXPECT_EQ(server.read_line(), kInitAnswer);
  server.close_input();
  EXPECT_EQ(server.wait(), 3) << server.err();
}

// A client that closes its input and never reads: however its lines went
// (unreadable ones answered one by one, before or after the handshake, or
// requests read from a file), the server gives its answers a bounded time
// and ends on its own.
TEST(McpServerExit, AClientThatTakesNoAnswersCannotKeepTheServer) {
  const std::string stalled_text =
      "Transport [stdio] error: the client has closed its input and taken no answer for 10 s";
  std::string garbage;
  for (int i = 0; i < 3000; ++i) garbage += "x\n";
  std::string listing = kInit;
  for (int id = 1; id <= 200; ++id) {
    listing += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})" "\n";
  }
  struct Case {
    const char* name;
    std::string input;
    bool from_file;
    int exit_code;
    std::string in_err;
  };
  const Case cases[] = {
      {"unreadable lines after the handshake", kInit + garbage, false, 0,
       " WARN vorn_lib::mcp::session: input stream closed and no answer taken for 10 s: ending "
       "the session\n"},
      {"unreadable lines before the handshake", garbage + kInit, false, 1,
       "Error: Send message error " + stalled_text + ", when sending pre-init responses\n"},
      {"requests read from a regular file", listing, true, 0,
       " WARN vorn_lib::mcp::session: input stream closed and no answer taken for 10 s: ending "
       "the session\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<fs::path> file;
    if (c.from_file) file = write_file(dir / "input", c.input);
    // The limit a second instead of 10 s; the words name the server's own.
    PipedServer server(VORN_BINARY, {"--log-output", "stderr"},
                       {{"VORN_MCP_STALLED_CLIENT_MS", "1000"}}, file);
    if (!c.from_file) {
      server.write_async(c.input);
      server.close_input();
    }
    const auto exit_code = server.wait_for(40s);
    ASSERT_TRUE(exit_code.has_value()) << "the server still waits";
    EXPECT_EQ(*exit_code, c.exit_code) << server.err();
    EXPECT_NE(server.err().find(c.in_err), std::string::npos) << server.err();
  }
}

// A cancelled call that waits on the trace processor or on the screenshot's
// poll answers at once; the processor stays for the next query.
TEST(McpServerExit, ACancelledCallStopsWaitingAtOnce) {
  ServerChildren children;
  PipedServer server(VORN_BINARY, {"--log-output", "none"}, children.env());
  server.write_async(kInit + load_trace_line(1));
  EXPECT_EQ(server.read_line(), kInitAnswer);
  EXPECT_EQ(outcome(server.read_line()).rfind("success ", 0), 0u);
  struct Case {
    std::string call;
    std::string answer;
  };
  const Case cases[] = {
      {call_line(2, "run_sql_query", R"({"session_id":"run1","query":")" + kEndlessSql + "\"}"),
       "failure Query failed: the query was cancelled"},
      {call_line(3, "take_screenshot", "{}"), "error -32603 Command stopped: the call was cancelled"},
  };
  int id = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    server.write_async(c.call);
    std::this_thread::sleep_for(1s);
    const auto cancelled = std::chrono::steady_clock::now();
    server.write_async(cancel_line(id++));
    EXPECT_EQ(outcome(server.read_line(20s)), c.answer);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 4s);
  }
  server.close_input();
  EXPECT_EQ(server.wait(), 0) << server.err();
}

}  // namespace
}  // namespace vorn::test
