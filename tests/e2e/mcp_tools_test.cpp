// `vorn mcp server`'s tools over raw input lines: arguments that do not read
// into the tool's record are refused before any tool body runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/mcp_harness.hpp"

namespace vorn::test {
namespace {

std::string error_line(int id, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"error":{"code":-32602,"message":"failed to deserialize parameters: )" + message +
         R"("}})";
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
  std::string input = initialize_line("2025-06-18") + "\n" +
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n";
  std::vector<std::string> expected{initialize_answer("2025-06-18")};
  int id = 2;
  for (const Case& c : cases) {
    input += call_line(id, c.tool, c.arguments);
    expected.push_back(error_line(id, c.message));
    ++id;
  }
  ServerRun run = run_server(VORN_BINARY, {"--log-output", "none"}, input);
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  // Calls are answered as they finish, in any order.
  ASSERT_FALSE(run.out_lines.empty());
  std::sort(run.out_lines.begin() + 1, run.out_lines.end());
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(run.out_lines, expected);
}

}  // namespace
}  // namespace vorn::test
