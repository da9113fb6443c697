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

// A child that prints 200 MiB is answered with its first 8 MiB and a line
// saying what was cut, as a query's rows are: the server holds little more
// than that answer.
TEST(McpTools, AChildsOutputIsAnsweredUpToEightMebibytes) {
  constexpr long kMiB = 1024;  // status figures are in KiB
  TempDir home;
  const auto child = write_file(home.path() / "vorn",
                                "#!/bin/sh\nhead -c 209715200 /dev/zero | tr '\\0' a\n", 0755);
  PipedServer server(VORN_BINARY, {"--log-output", "none"}, {{"VORN_BINARY", child.string()}});
  server.write_async(initialize_line("2025-06-18") + "\n");
  ASSERT_EQ(server.read_line(), initialize_answer("2025-06-18"));
  const long base = server.status_value("VmHWM");
  server.write_async(call_line(2, "vorn_run", R"({"subcommand":["audio","status"]})"));
  auto line = server.read_line(std::chrono::seconds(120));
  const long peak = server.status_value("VmHWM");
  ASSERT_TRUE(line);
  const auto answer = nlohmann::json::parse(*line);
  const std::string text = answer["result"]["content"][0]["text"];
  EXPECT_EQ(answer["result"]["isError"], false);
  EXPECT_EQ(text.size(), (std::size_t{8} << 20) + 199);
  EXPECT_EQ(text.find_first_not_of('a'), std::size_t{8} << 20);
  EXPECT_EQ(text.substr(std::size_t{8} << 20),
            "\n(Showing the first 8388608 of 209715200 bytes of the command's output: an answer is "
            "limited to 8.00 MiB. Narrow the command, or run it in a terminal with its output "
            "written to a file, for the rest.)");
  EXPECT_LE(peak - base, 3 * 8 * kMiB)
      << "peak resident memory " << peak / 1024 << " MiB, " << base / 1024 << " MiB before";
  server.close_input();
  EXPECT_EQ(server.wait(), 0) << server.err();
}

}  // namespace
}  // namespace vorn::test
