// The `mcp` family on the command line.
#include <gtest/gtest.h>

#include "e2e/run_vorn.hpp"

namespace vorn::test {
namespace {

// Incomplete command lines end with 2 and a command that refuses its values ends with 1; either
// way the words go to standard error and standard output stays empty.
TEST(McpCommand, ExitCodesAndTexts) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // whole, or its first line when `first_line`
    bool first_line;
  };
  // The STDIO case pins that the transport name is matched by exact case.
  const Case cases[] = {
      {{"mcp"}, 2, "MCP server for AI assistant integration", true},
      {{"mcp", "install"}, 2, "Install MCP server configuration into an AI tool", true},
      {{"mcp", "server", "--transport", "sse", "--log-output", "none"}, 1,
       "Error: Unsupported transport: sse. Only 'stdio' is currently supported.\n", false},
      {{"mcp", "server", "--transport", "STDIO", "--log-output", "none"}, 1,
       "Error: Unsupported transport: STDIO. Only 'stdio' is currently supported.\n", false},
      {{"mcp", "install", "project", "--dotfile", "true", "--command-type", "npx", "-y",
        "--project", "/nonexistent/vorn-project"},
       1, "Error: Project directory does not exist: /nonexistent/vorn-project\n", false},
      {{"mcp", "install", "cursor", "--workspace"}, 2,
       "error: a value is required for '--workspace <WORKSPACE>' but none was supplied", true},
  };
  for (const auto& c : cases) {
    // The last argument labels a failure, so no case may have empty args; both transport cases
    // show as "none".
    SCOPED_TRACE(c.args.back());
    auto r = run_vorn(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, "");
    // With no newline in the text, find gives npos and substr keeps it all; whole comparisons
    // include the final newline.
    EXPECT_EQ(c.first_line ? r.err.substr(0, r.err.find('\n')) : r.err, c.err);
  }
}

TEST(McpCommand, HelpNamesTheTokenVariableButNotItsValue) {
  // The variable has to be set here, or the check for its value would pass trivially.
  auto r = run_vorn({"mcp", "server", "--help"}, {{"VEXA_PLIM_TOKEN", "secret-token-1234"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("[env: VEXA_PLIM_TOKEN]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("secret-token-1234"), std::string::npos);
}

}  // namespace
}  // namespace vorn::test
