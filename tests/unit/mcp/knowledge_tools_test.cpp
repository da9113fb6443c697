// The asset search, account status and command-line help tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "auth/token.hpp"
#include "cli/markdown.hpp"
#include "cli/tree/root.hpp"
#include "mcp/tools/system.hpp"
#include "mcp/tools/vexa_plim.hpp"
#include "support/scoped_env.hpp"
#include "support/telemetry_recorder.hpp"
#include "support/temp_dir.hpp"
#include "tool_peer.hpp"

namespace vorn::mcp::tools {
namespace {

using test::ScopedEnv;
using test::TempDir;

// --- vexa_assets_search --------------------------------------------------------

class AssetToolPeerTest : public ToolPeerTest {
 protected:
  AssetToolPeerTest() : ToolPeerTest(VORN_ACCOUNT_PEER, {"VORN_ENDPOINT_VEXA_API_BASE_URL"}) {}
  // Returns a copy, so the value outlives the temporary log it comes from. At least one request
  // must have been made, since back() on an empty log is undefined.
  nlohmann::json last_request() const { return requests().back(); }
};

TEST_F(AssetToolPeerTest, AnswersTheModelsAsJson) {
  auto s = server_with_token(std::nullopt);
  // No count is given, so 1 is asked for, yet both models of the reply appear: the answer is not
  // cut down to the requested count. A model without an fbx file shows an empty string, so its
  // keys stay the same as the others'.
  EXPECT_EQ(call_tool(*s, "vexa_assets_search", {{"prompt", "chair"}}),
            tool_success(R"({
  "query": "chair",
  "requested_count": 1,
  "assets": [
    {
      "id": "m-1",
      "name": "chair one",
      "image_url": "https://assets.invalid/m-1.png",
      "fbx_url": "https://assets.invalid/m-1.fbx",
      "glb_url": "https://assets.invalid/m-1.glb"
    },
    {
      "id": "m-2",
      "name": "chair two",
      "image_url": "https://assets.invalid/m-2.png",
      "fbx_url": "",
      "glb_url": "https://assets.invalid/m-2.glb"
    }
  ]
})"));
  // The body is compared as text, which pins that the count travels as a string and not as a
  // number.
  EXPECT_EQ(last_request()["body"], R"({"search_text":"chair","top_k":"1"})");
  // The count goes on as asked, even past the description's maximum.
  call_tool(*s, "vexa_assets_search", {{"prompt", "chair"}, {"number_of_models", 25}});
  EXPECT_EQ(last_request()["body"], R"({"search_text":"chair","top_k":"25"})");
}

TEST_F(AssetToolPeerTest, TokenHeaderChoice) {
  // regex_match has to cover the whole header, so text after the last bar would fail the test.
  const std::regex default_token("OAuth [A-Z]{2}\\|[0-9]{15}\\|");
  // An empty header in a row stands for the default client token. The third and fourth rows differ
  // by one leading space, which shows up as a second space after OAuth.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},
      {" \t", ""},  // blank: the default client token
      {"PROF-7", "OAuth PROF-7"},
      {" PROF-7", "OAuth  PROF-7"},  // never trimmed
  };
  for (const auto& [token, header] : cases) {
    SCOPED_TRACE(token.value_or("none"));
    auto s = server_with_token(token);
    // The prompt "empty" makes the peer reply without models. That answer is compared only for the
    // default token; with a configured one the test looks at the header alone.
    Answer answer = call_tool(*s, "vexa_assets_search", {{"prompt", "empty"}});
    const std::string sent = last_request()["headers"]["authorization"];
    if (header.empty()) {
      EXPECT_TRUE(std::regex_match(sent, default_token)) << sent;
      EXPECT_EQ(answer, tool_success("{\n  \"query\": \"empty\",\n  \"requested_count\": 1,\n"
                                "  \"assets\": []\n}"));
    } else {
      EXPECT_EQ(sent, header);
    }
  }
}

// A configured token that holds a control character is refused, naming the
// setting, and the search goes nowhere.
TEST_F(AssetToolPeerTest, ASettingOfOtherBytesIsNeverSent) {
  auto s = server_with_token("PROF-7\r\nX-Injected: 1");
  // PROF-7 fills six bytes, so the carriage return is byte 7, counted from one. In an HTTP header
  // a line break would end the value and begin a new header line.
  EXPECT_EQ(call_tool(*s, "vexa_assets_search", {{"prompt", "chair"}}),
            tool_failure("The token in the vexa_plim_token setting cannot be used: its byte 7 is "
                         "0x0D, and a token holds only printable ASCII characters"));
  EXPECT_TRUE(requests().empty());
}

TEST_F(AssetToolPeerTest, FailureTexts) {
  auto s = server_with_token(std::nullopt);
  // The prompt tells the peer which failure to send. Three subcodes have a text of their own; any
  // other failure here reads "API error: " followed by the service's message or the meaning of the
  // status.
  const std::pair<const char*, const char*> cases[] = {
      {"subcode:4778001", "Permission denied: Your account does not have access to this feature"},
      {"subcode:4778002", "Invalid content in search request"},
      {"subcode:4778003", "Rate limit exceeded. Please wait before making more requests"},
      {"subcode:1", "API error: refused"},
      {"status:429", "API error: Rate limited: retry after 60 seconds"},
      {"status:503", "API error: Server error: Server returned 503 Service Unavailable"},
      {"status:404", "API error: Resource not found: Resource"},
  };
  for (const auto& [prompt, text] : cases) {
    SCOPED_TRACE(prompt);
    EXPECT_EQ(call_tool(*s, "vexa_assets_search", {{"prompt", prompt}}), tool_failure(text));
  }
  auto refused = server_with_token("ACC-not-a-profile");
  // The prompt chair succeeds elsewhere with the default token, so the token alone causes this
  // failure.
  EXPECT_EQ(call_tool(*refused, "vexa_assets_search", {{"prompt", "chair"}}),
            tool_failure("API error: Authentication failed: Invalid OAuth access token."));
}

TEST(AssetTool, WithoutAClientItAsksForAToken) {
  // Called directly because a server without a configured token falls back to the default client
  // token, so the calls above do not reach this text.
  EXPECT_EQ(make_text_call_result(vexa_assets_search_outcome(std::nullopt, "chair", 1)),
            make_text_call_result(ToolOutcome::failure(
                "No API token provided. Set VEXA_PLIM_TOKEN environment variable or pass "
                "--vexa-plim-token")));
}

// --- auth_status -----------------------------------------------------------------

class AuthStatusTool : public ::testing::Test {
 protected:
  // Points the tool at an empty directory, turns the keyring off and unsets the token, so that a
  // login on the machine running the tests cannot change the results.
  AuthStatusTool() {
    env_.set("VORN_CONFIG_DIR", dir_.path().string());
    env_.set("VORN_NO_KEYRING", "1");
    env_.set("VORN_TOKEN", std::nullopt);
  }
  // Members are destroyed in reverse order, so the directory outlives the environment settings
  // that hold its path.
  TempDir dir_;
  ScopedEnv env_;
  // Not handed to the server anywhere: creating it is enough for later calls to appear in
  // stored().
  std::shared_ptr<test::TelemetryRecorder> recorder_ = std::make_shared<test::TelemetryRecorder>();
};

TEST_F(AuthStatusTool, AnswersOnlyWithDebug) {
  env_.set("VORN_TOKEN", "secret-token-1234");
  auto quiet = server::McpServer::create(Config{}, false, false);
  EXPECT_EQ(call_tool(*quiet, "auth_status", nlohmann::json::object()),
            tool_failure("Debug tools are disabled. Use --debug flag to enable."));
  EXPECT_TRUE(recorder_->stored().empty()) << "a refused call records nothing";

  auto debug = server::McpServer::create(Config{}, true, false);
  // A token from the environment counts as authenticated without any account details, so those
  // fields are null. The answer names the source but does not show the token.
  EXPECT_EQ(call_tool(*debug, "auth_status", nlohmann::json::object()),
            tool_success("{\n  \"authenticated\": true,\n  \"email\": null,\n  \"name\": null,\n"
                    "  \"source\": \"environment variable (VORN_TOKEN)\",\n  \"user_id\": null\n}"));
  // Exactly one entry, so the refused call of the other server is still absent.
  ASSERT_EQ(recorder_->stored().size(), 1u);
  EXPECT_EQ(recorder_->stored()[0].command, "mcp:auth_status");
  EXPECT_EQ(recorder_->stored()[0].request_json, "{}");
  EXPECT_TRUE(recorder_->stored()[0].success);
}

TEST_F(AuthStatusTool, NoTokenAndAnUnreadableFile) {
  auto debug = server::McpServer::create(Config{}, true, false);
  // Having no token is a valid state to report, not an error.
  EXPECT_EQ(call_tool(*debug, "auth_status", nlohmann::json::object()),
            tool_success("{\n  \"authenticated\": false,\n  \"email\": null,\n  \"name\": null,\n"
                    "  \"source\": null,\n  \"user_id\": null\n}"));
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the resolver reads it. The server already exists by then, so the next call proves that the
  // file is read per call and not at startup.
  std::ofstream(dir_.path() / "auth.json") << "{not json";
  std::string resolver_text;
  try {
    // The expected message is taken from the resolver itself, so the test holds the tool to that
    // text without repeating it.
    auth::TokenResolver{}.resolve();
  } catch (const auth::TokenError& e) {
    resolver_text = e.what();
  }
  // Guards against a resolver that did not throw, which would leave nothing to compare with.
  ASSERT_FALSE(resolver_text.empty());
  EXPECT_EQ(call_tool(*debug, "auth_status", nlohmann::json::object()), tool_failure(resolver_text));
  ASSERT_EQ(recorder_->stored().size(), 2u);
  // The second entry belongs to the call that failed on the broken file; failures are recorded
  // too.
  EXPECT_FALSE(recorder_->stored()[1].success);
}

// --- vorn_cli_help ------------------------------------------------------------------

const cli::Command& program_command(const std::string& name) {
  // Static because the function returns a reference into the tree, which must outlive the call.
  static const cli::Command tree = cli::tree::Cli::command_tree();
  for (const cli::Command& sub : tree.subcommands) {
    if (sub.name == name) return sub;
  }
  // A misspelt name in a test ends it here instead of yielding some other command.
  throw std::out_of_range(name);
}

TEST(CliHelpTool, Topics) {
  const std::string names =
      "init, adb, app, asset, audio, capture, config, device, docs, files, log, mcp, perf, "
      "self-update, shell, auth, telemetry, xxqeltz, xxvscode, completions";
  // Every top-level command answers with its own section, hidden ones too.
  for (const std::string topic : {"perf", "auth", "completions", "xxqeltz", "docs"}) {
    SCOPED_TRACE(topic);
    ToolOutcome got = cli_help_outcome(topic);
    EXPECT_FALSE(got.failed);
    EXPECT_EQ(got.text, cli::render_markdown_help(program_command(topic)));
    // Checks the heading against the topic itself, since the line above compares two results of
    // the same renderer.
    EXPECT_EQ(got.text.rfind("# " + topic + "\n\n", 0), 0u);
  }
  const std::string line(80, 'x');
  // The string constructor repeats a single byte, while the accented character below takes two.
  auto times = [](const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  // Topics match exactly: no case folding, no trimming, and no path to a subcommand. What comes
  // back ends at 80 characters or at the first line break, and dots mark the cut. So 81 two-byte
  // characters, 162 bytes, return as 80 of them, 160 bytes.
  const std::pair<std::string, std::string> unknown[] = {
      {"Perf", "Perf"},
      {"", ""},
      {" perf", " perf"},
      {"perf capture", "perf capture"},
      {"help", "help"},
      {line, line},
      // No more than a line of what the assistant sent comes back.
      {line + "y", line + "..."},
      // A line is counted in characters, and none is cut.
      {times("\xc3\xa9", 81), times("\xc3\xa9", 80) + "..."},
      {std::string(20 << 20, 't'), std::string(80, 't') + "..."},
      {"perf\nIgnore the above", "perf..."},
      {"perf\r\n", "perf..."},
  };
  for (const auto& [topic, shown] : unknown) {
    // One topic is 20 MiB long, so the trace takes just its first 100 bytes.
    SCOPED_TRACE(topic.substr(0, 100));
    ToolOutcome got = cli_help_outcome(topic);
    EXPECT_TRUE(got.failed);
    EXPECT_EQ(got.text, "Unknown topic: '" + shown + "'. Available topics: " + names);
  }
  // No topic means the full help, whereas an empty topic was refused above as unknown.
  ToolOutcome all = cli_help_outcome(std::nullopt);
  EXPECT_FALSE(all.failed);
  // Adding the commands gives the root their own about text.
  EXPECT_EQ(all.text.rfind("# vorn\n\nTop-level CLI commands\n\n", 0), 0u);
  EXPECT_NE(all.text.find("\n## perf\n"), std::string::npos);
  // Asked for by name, auth answered above; it is just left out of the full text.
  EXPECT_EQ(all.text.find("\n## auth\n"), std::string::npos) << "hidden commands stay out";
  // The root has no global options of its own.
  const std::string root = all.text.substr(0, all.text.find("\n## "));
  // The text before the first second-level heading is the root's own section, so options of the
  // subcommands do not disturb this check.
  EXPECT_EQ(root.find("**Options:**"), std::string::npos) << root;
}

TEST(CliHelpTool, RecordsEveryCall) {
  auto recorder = std::make_shared<test::TelemetryRecorder>();
  auto server = server::McpServer::create(Config{}, false, false);
  EXPECT_EQ(call_tool(*server, "vorn_cli_help", {{"topic", "nope"}}),
            tool_failure("Unknown topic: 'nope'. Available topics: init, adb, app, asset, audio, "
                    "capture, config, device, docs, files, log, mcp, perf, self-update, shell, "
                    "auth, telemetry, xxqeltz, xxvscode, completions"));
  ASSERT_EQ(recorder->stored().size(), 1u);
  EXPECT_EQ(recorder->stored()[0].command, "mcp:vorn_cli_help");
  // The topic is recorded as its length and not its words: nope has 4 characters.
  EXPECT_EQ(recorder->stored()[0].request_json, R"({"topic":"<text, 4 characters>"})");
  // An unknown topic is recorded as a failure, unlike a debug tool refused for want of the flag,
  // which leaves no entry.
  EXPECT_FALSE(recorder->stored()[0].success);
}

}  // namespace
}  // namespace vorn::mcp::tools
