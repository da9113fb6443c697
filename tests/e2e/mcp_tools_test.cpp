// `vorn mcp server`'s tools over raw input lines: arguments that do not read
// into the tool's record, or that hold a NUL, are refused before any tool
// body runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/mcp_harness.hpp"
#include "support/closed_port.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {
namespace {

std::string error_line(int id, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"error":{"code":-32602,"message":"failed to deserialize parameters: )" + message +
         R"("}})";
}

// One tool call and the whole answer line it must get.
struct ToolCallCase {
  std::string tool;
  std::string arguments;
  std::function<std::string(int id)> answer;
};

// Runs the calls (ids from 2) after the handshake and compares the answers,
// which come as the calls finish, in any order.
void expect_tool_answers(const std::vector<ToolCallCase>& calls, const ServerEnv& env = {}) {
  std::string input = initialize_line("2025-06-18") + "\n" +
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n";
  std::vector<std::string> expected{initialize_answer("2025-06-18")};
  int id = 2;
  for (const ToolCallCase& c : calls) {
    input += call_line(id, c.tool, c.arguments);
    expected.push_back(c.answer(id));
    ++id;
  }
  ServerRun run = run_server(VORN_BINARY, {"--log-output", "none"}, input, env);
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  ASSERT_FALSE(run.out_lines.empty());
  std::sort(run.out_lines.begin() + 1, run.out_lines.end());
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(run.out_lines, expected);
}

TEST(McpTools, BadArgumentsAreRefusedWithTheReadersText) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      {"vexa_docs_search", R"({})", "missing field `query`"},
      {"vexa_docs_search", R"({"query":5})", "invalid type: integer `5`, expected a string"},
      {"get_device_logcat", R"({"lines":-1})", "invalid value: integer `-1`, expected u32"},
      {"get_device_logcat", R"({"lines":"10"})", R"(invalid type: string \"10\", expected u32)"},
      {"vorn_unity_setup", R"({"project_path":"/p","action":"build"})",
       "unknown variant `build`, expected `inject` or `check`"},
  };
  std::vector<ToolCallCase> calls;
  for (const Case& c : cases) {
    calls.push_back({c.tool, c.arguments, [m = std::string(c.message)](int id) {
                       return error_line(id, m);
                     }});
  }
  expect_tool_answers(calls);
}

// A NUL would reach the child's argument vector, a path or a setting cut
// short: `adb-path\0` reads `adb-path` there, past the refusal of the adb
// path. Every such call is refused naming the argument, and nothing runs:
// no child (the real program, not a stand-in), no setting written, no
// program planted and started.
TEST(McpTools, ANulInAnyArgumentIsRefusedBeforeAnythingRuns) {
  TempDir home;
  const auto ran = home.path() / "planted-program-ran";
  const auto planted =
      write_file(home.path() / "planted", "#!/bin/sh\ntouch '" + ran.string() + "'\n", 0755);
  const auto config = home.path() / "config";
  const auto refusal = [](int id, const std::string& argument) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"error":{"code":-32602,"message":")" + argument +
           R"( holds a NUL character (U+0000): no command line, path or setting can carry it"}})";
  };
  struct Case {
    const char* tool;
    std::string arguments;
    std::string argument;
  };
  const Case cases[] = {
      {"vorn_run",
       R"({"subcommand":["config","set"],"args":{"key":"adb-path\u0000","value":")" +
           planted.string() + R"("}})",
       "argument `args.key`"},
      {"vorn_run", R"({"subcommand":["config","set"],"args":{"key":"default-device","value":"AAA\u0000BBB"}})",
       "argument `args.value`"},
      {"vorn_run",
       R"({"subcommand":["config","set"],"args":{"key":"default-device","value":"S1","x\u0000":"y"}})",
       R"(argument name `args.\"x\\u0000\"`)"},
      {"vorn_run", R"({"subcommand":["config\u0000","set"]})", "argument `subcommand[0]`"},
      {"vorn_files", R"({"action":"pull","src":"/sdcard/a\u0000/../../etc","dest":"x"})",
       "argument `src`"},
      {"get_device_logcat", R"({"package":"com.x\u0000;reboot"})", "argument `package`"},
      {"run_sql_query", R"({"trace_path":"/tmp/t.pftrace\u0000.txt","query":"select 1"})",
       "argument `trace_path`"},
      {"vorn_cli_help", R"({"topic":"perf\u0000"})", "argument `topic`"},
  };
  std::vector<ToolCallCase> calls;
  for (const Case& c : cases) {
    calls.push_back({c.tool, c.arguments, [&, argument = c.argument](int id) {
                       return refusal(id, argument);
                     }});
  }
  expect_tool_answers(calls, {{"VORN_CONFIG_DIR", config.string()}});
  EXPECT_FALSE(std::filesystem::exists(config / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(ran));
}

// A child that prints 200 MiB is answered with as much of it as the answer's
// limit leaves (4 MiB less room for notes, as JSON writes it) and a line
// saying what was cut: the server holds little more than that answer.
TEST(McpTools, AChildsOutputIsAnsweredUpToTheAnswersLimit) {
  constexpr long kMiB = 1024;  // status figures are in KiB
  constexpr std::size_t kShown = (std::size_t{4} << 20) - 1024;
  TempDir home;
  const auto child = write_file(home.path() / "vorn",
                                "#!/bin/sh\nhead -c 209715200 /dev/zero | tr '\\0' a\n", 0755);
  PipedServer server(VORN_BINARY, {"--log-output", "none"}, {{"VORN_BINARY", child.string()}});
  server.write_async(initialize_line("2025-06-18") + "\n");
  ASSERT_EQ(server.read_line(), initialize_answer("2025-06-18"));
  const long base = server.status_value("VmHWM");
  // A command that reaches no headset: the stand-in answers for it.
  server.write_async(call_line(2, "vorn_run", R"({"subcommand":["config","list"]})"));
  auto line = server.read_line(std::chrono::seconds(120));
  const long peak = server.status_value("VmHWM");
  ASSERT_TRUE(line);
  const auto answer = nlohmann::json::parse(*line);
  const std::string text = answer["result"]["content"][0]["text"];
  EXPECT_EQ(answer["result"]["isError"], false);
  const std::string note =
      "\n(Showing the first 4193280 of 209715200 bytes of the command's output: an answer is "
      "limited to 4.00 MiB once written as JSON, escapes included. Narrow the command, or run it "
      "in a terminal with its output written to a file, for the rest.)";
  EXPECT_EQ(text.size(), kShown + note.size());
  EXPECT_EQ(text.find_first_not_of('a'), kShown);
  EXPECT_EQ(text.substr(kShown), note);
  EXPECT_LE(peak - base, 5 * 4 * kMiB)
      << "peak resident memory " << peak / 1024 << " MiB, " << base / 1024 << " MiB before";
  server.close_input();
  EXPECT_EQ(server.wait(), 0) << server.err();
}

// One call of a tool and the text its failure must give (its digits of
// milliseconds written "N").
struct FailingCall {
  const char* tool;
  const char* arguments;
  std::string text;
};

nlohmann::json tool_failure(int id, const std::string& text) {
  nlohmann::json item = {{"type", "text"}, {"text", text}};
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"result", {{"content", nlohmann::json::array({item})}, {"isError", true}}}};
}

// The answer line as JSON, with the time a connection attempt took written
// "N ms"; null when none came.
nlohmann::json next_answer(PipedServer& server) {
  auto line = server.read_line();
  if (!line) return nullptr;
  auto answer = nlohmann::json::parse(*line, nullptr, false);
  const auto text = nlohmann::json::json_pointer("/result/content/0/text");
  if (answer.contains(text) && answer[text].is_string()) {
    answer[text] = std::regex_replace(answer[text].get<std::string>(),
                                      std::regex("after [0-9]+ ms"), "after N ms");
  }
  return answer;
}

std::string ping_line(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n";
}

nlohmann::json ping_answer(int id) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", nlohmann::json::object()}};
}

// What the tools share is made by the first call that needs it: the platform
// client with the configured token, the documentation client with its site,
// the services' HTTP clients. A part that cannot be made fails each call that
// needs it, as that call's tool error and under its id, and the next call
// tries again; the server answers everything else as before and ends as
// usual. (A token refused while the platform client was made once ended the
// server with SIGABRT, its answers lost.)
TEST(McpTools, APartTheToolsShareThatCannotBeMadeFailsOnlyTheCallsThatNeedIt) {
  const ClosedPort services;
  const std::string token = "PROF-7\r\nX-Injected: 1";
  TempDir hub;
  write_file(hub.path() / "kzp" / "mcp-config.json",
             R"({"vexa_plim_token":"PROF-7\r\nX-Injected: 1"})");
  const std::string refused =
      "The token in the vexa_plim_token setting cannot be used: its byte 7 is 0x0D, and a token "
      "holds only printable ASCII characters";
  const std::vector<FailingCall> token_calls = {
      {"vexa_assets_search", R"({"prompt":"chair"})", refused},
      {"vexa_docs_search", R"({"query":"chair"})", refused},
      {"search_api_reference", R"({"query":"chair"})", refused},
      {"get_api_details", R"({"name":"Chair"})", refused},
  };
  // What the system said, after the request it ended.
  const auto unreachable = [&](const std::string& request) {
    return "request to " + services.url() + request + " failed: Failed to connect to 127.0.0.1 port " +
           services.text() + " after N ms: Couldn't connect to server";
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    ServerEnv env;
    std::vector<FailingCall> calls;
  };
  const Case cases[] = {
      {"a token refused, from --vexa-plim-token", {"--vexa-plim-token", token}, {}, token_calls},
      {"a token refused, from VEXA_PLIM_TOKEN", {}, {{"VEXA_PLIM_TOKEN", token}}, token_calls},
      {"a token refused, from the hub's file",
       {},
       {{"XDG_CONFIG_HOME", hub.path().string()}},
       token_calls},
      {"a documentation site that is none",
       {},
       {{"VORN_DOCS_SITE_URL", "ftp://docs.invalid"}},
       {{"vexa_docs_search", R"({"query":"chair"})",
         "VORN_DOCS_SITE_URL must be an https origin, or http on a loopback host: "
         "ftp://docs.invalid"},
        {"vexa_docs_get_page", R"({"url":"docs/a"})",
         "VORN_DOCS_SITE_URL must be an https origin, or http on a loopback host: "
         "ftp://docs.invalid"}}},
      {"services that cannot be reached",
       {},
       {{"VEXA_PLIM_TOKEN", "PROF-7"}, {"VORN_DOCS_SITE_URL", services.url()}},
       {{"vexa_assets_search", R"({"prompt":"chair"})",
         "API error: HTTP request failed: " + unreachable("/vexa_plim_v2_search_sync")},
        {"vexa_docs_search", R"({"query":"chair"})",
         "Search failed: Failed to connect to PALTO API: " +
             unreachable("/doc-search/?vexa_product_group=PELINOR_OS&environment=unity-docs-"
                         "semantic-v4&user_query=chair")},
        {"vexa_docs_get_page", R"({"url":"docs/a"})",
         "HTTP request failed: " + unreachable("/pelinor/llmstxt/docs/a")},
        {"search_api_reference", R"({"query":"chair"})",
         "API request failed: Failed to connect to Palto API: " +
             unreachable("/api-doc-search?query=chair&limit=20&platform=unity")},
        {"get_api_details", R"({"name":"Chair"})",
         "API request failed: Failed to connect to Palto API: " +
             unreachable("/api-doc-detail?name=Chair&platform=unity")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerEnv env = {{"VORN_ENDPOINT_VEXA_API_BASE_URL", services.url()},
                     {"VORN_ENDPOINT_PALTO_API_BASE_URL", services.url()},
                     {"VORN_DOCS_SITE_URL", services.url()},
                     {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                     {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                     {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt}};
    env.insert(env.end(), c.env.begin(), c.env.end());
    std::vector<std::string> args = {"--log-output", "none"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PipedServer server(VORN_BINARY, args, env);
    server.write_async(kInit);
    ASSERT_EQ(server.read_line(), kInitAnswer) << server.err();
    int id = 1;
    for (const FailingCall& call : c.calls) {
      for (int time = 0; time < 2; ++time, ++id) {
        server.write_async(call_line(id, call.tool, call.arguments));
        EXPECT_EQ(next_answer(server), tool_failure(id, call.text)) << call.tool;
      }
    }
    server.write_async(ping_line(id));
    EXPECT_EQ(next_answer(server), ping_answer(id));
    server.close_input();
    EXPECT_EQ(server.wait(), 0) << "signal " << server.signal().value_or(0) << "\n" << server.err();
  }
}

// A trace's processor is started by the first call that loads the trace: a
// traces folder that is not there fails the call, and once the trace is
// there the next call loads it.
TEST(McpTools, ATraceThatCouldNotBeLoadedIsLoadedByTheNextCall) {
  TempDir work;
  const auto traces = work.path() / "traces";
  PipedServer server(VORN_BINARY, {"--log-output", "none"},
                     {{"VORN_TRACE_PROCESSOR_PATH", VORN_TRACE_PROCESSOR_STANDIN},
                      {"KTLW_PERFETTO_TRACES_PATH", traces.string()}});
  server.write_async(kInit);
  ASSERT_EQ(server.read_line(), kInitAnswer) << server.err();
  const std::string load = R"({"session_id":"t"})";
  for (int id = 1; id <= 2; ++id) {
    server.write_async(call_line(id, "load_trace_for_analysis", load));
    EXPECT_EQ(next_answer(server),
              tool_failure(id, "Trace file not found: No trace found for session: t (tried "
                               "t.pftrace and t.ptrace in " + traces.string() + ")"));
  }
  write_file(traces / "t.pftrace", "");
  server.write_async(call_line(3, "load_trace_for_analysis", load));
  auto loaded = next_answer(server);
  EXPECT_EQ(loaded["result"]["isError"], false) << loaded;
  server.write_async(ping_line(4));
  EXPECT_EQ(next_answer(server), ping_answer(4));
  server.close_input();
  EXPECT_EQ(server.wait(), 0) << server.err();
}

}  // namespace
}  // namespace vorn::test
