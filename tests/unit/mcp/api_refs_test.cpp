// The API-reference tools: their Markdown answers, and search and details
// against the loopback documentation service.
#include "mcp/tools/api_refs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tool_peer.hpp"

namespace vorn::mcp::tools {
namespace {

namespace refs = knowledge::api_refs;
using refs::ApiRefKind;

TEST(ApiRefTexts, Statistics) {
  // With no engines loaded the heading and the engines line are still printed, the latter with
  // nothing after its space.
  EXPECT_EQ(format_api_stats_text({}), "# API Reference Index Statistics\n\n**Loaded engines:** \n");
  // The kinds are given as method, then class, but come out as class, then method, so the text
  // does not follow the order of the input. An engine without kinds shows its total alone.
  EXPECT_EQ(format_api_stats_text({{"unity", 120, {{"method", 100}, {"class", 20}}},
                                   {"unreal_ue5", 7, {}}}),
            "# API Reference Index Statistics\n\n**Loaded engines:** unity, unreal_ue5\n\n"
            "## unity\n- **120** total indexed entries\n  - **20** class(s)\n"
            "  - **100** method(s)\n\n## unreal_ue5\n- **7** total indexed entries\n");
}

TEST(ApiRefTexts, Details) {
  // Without subsections the answer ends with the text itself: no subsection heading and no closing
  // newline.
  EXPECT_EQ(format_api_details_text({"Grab", ApiRefKind::Class, "unity", "Line 1\nLine 2", {}}),
            "# Grab\nType: class\nEngine: unity\n\nLine 1\nLine 2");
  // An empty text keeps its place between two blank-line separators, which is why four newlines
  // stand in a row before the subsections.
  EXPECT_EQ(format_api_details_text({"Grab",
                                     ApiRefKind::Method,
                                     "unreal_ue4",
                                     "",
                                     {{"OnSelect", ApiRefKind::Event}, {"X", ApiRefKind::Member}}}),
            "# Grab\nType: method\nEngine: unreal_ue4\n\n\n\n"
            "## Available subsections (use get_api_details to expand):\n  - OnSelect (event)\n"
            "  - X (member)");
}

// Method takes the capital M, so Member is told apart only by its small m. The letters must stay
// case-sensitive.
TEST(ApiRefTexts, KindLetters) {
  const std::pair<ApiRefKind, const char*> cases[] = {
      {ApiRefKind::Class, "[C] **N** (class)"},       {ApiRefKind::Method, "[M] **N** (method)"},
      {ApiRefKind::Property, "[P] **N** (property)"}, {ApiRefKind::Event, "[E] **N** (event)"},
      {ApiRefKind::Section, "[S] **N** (section)"},   {ApiRefKind::Member, "[m] **N** (member)"},
  };
  for (const auto& [kind, line] : cases) {
    SCOPED_TRACE(line);
    // The entry's description is empty, so no indented line follows the name and the blank line
    // comes at once.
    EXPECT_EQ(refs::format_api_search_results("q", "unity", {{"N", kind, "", 1}}, 1, 1),
              "# API Search Results for \"q\" (engine: unity)\n**1 match(es), showing top 1**\n\n" +
                  std::string(line) + "\n\n");
  }
}

class ApiRefToolsPeerTest : public ToolPeerTest {
 protected:
  // Hands the base fixture the peer program and the variable that holds the service's base URL, so
  // the tools' requests reach the peer and can be read back through requests().
  ApiRefToolsPeerTest() : ToolPeerTest(VORN_WEB_PEER, {"VORN_ENDPOINT_PALTO_API_BASE_URL"}) {}
};

TEST_F(ApiRefToolsPeerTest, SearchAndDetailsAnswers) {
  auto s = server_with_token(std::nullopt);
  // The heading repeats the engine as the caller wrote it, UNITY, while the request below carries
  // it in lower case as the platform. The second hit has no description and so no line under its
  // name.
  EXPECT_EQ(call_tool(*s, "search_api_reference", {{"query", "OnSelect"}, {"engine", "UNITY"}}),
            tool_success("# API Search Results for \"OnSelect\" (engine: UNITY)\n"
                    "**2 match(es), showing top 2**\n\n"
                    "[C] **HandGrabInteractable** (class)\n   Makes an object grabbable....\n\n"
                    "[M] **HandGrabInteractable.OnSelect** (method)\n\n"));
  // No max_results was given, so the limit sent is 20. The peer records query values as strings,
  // hence "20" and not a number.
  EXPECT_EQ(requests().back()["query"],
            (nlohmann::json{{"query", "OnSelect"}, {"limit", "20"}, {"platform", "unity"}}));
  // A limit of zero is a given value: it is sent as "0" and not replaced by the default.
  call_tool(*s, "search_api_reference", {{"query", "x"}, {"engine", "unreal_ue5"}, {"max_results", 0}});
  EXPECT_EQ(requests().back()["query"],
            (nlohmann::json{{"query", "x"}, {"limit", "0"}, {"platform", "unreal_ue5"}}));
  EXPECT_EQ(call_tool(*s, "get_api_details", {{"name", "XQRInput"}}),
            tool_success("# XQRInput\nType: class\nEngine: unity\n\nReads controller input.\n\n"
                    "## Available subsections (use get_api_details to expand):\n"
                    "  - XQRInput.GetDown (method)\n  - XQRInput.Button (member)"));
  // The call named no engine, so unity was filled in, both in the request and in the answer's
  // Engine line.
  EXPECT_EQ(requests().back()["query"], (nlohmann::json{{"name", "XQRInput"}, {"platform", "unity"}}));
}

// An unknown engine is refused before anything is sent; the other failures come from the service's
// reply. A 401 and an unknown section name have texts of their own, while other statuses are
// reported with their number and reason.
TEST_F(ApiRefToolsPeerTest, FailureTexts) {
  auto s = server_with_token(std::nullopt);
  const std::string engines = ". Valid engines: unity, unreal_ue4, unreal_ue5";
  struct Case {
    const char* tool;
    nlohmann::json arguments;
    std::string text;
    bool sends;
  };
  // The engine "unity " is refused because of its trailing space: letter case is forgiven,
  // surrounding blanks are not. The text quotes the value unchanged, so the space shows before the
  // full stop.
  const Case cases[] = {
      {"search_api_reference", {{"query", "x"}, {"engine", "unreal"}}, "Unknown engine: unreal" + engines, false},
      {"get_api_details", {{"name", "XQRInput"}, {"engine", "unity "}}, "Unknown engine: unity " + engines, false},
      {"search_api_reference", {{"query", "status:500"}}, "API request failed: HTTP 500 Internal Server Error", true},
      {"search_api_reference", {{"query", "status:404"}}, "API request failed: HTTP 404 Not Found", true},
      {"search_api_reference", {{"query", "status:401"}}, "Authentication failed", true},
      {"get_api_details", {{"name", "Nope"}}, "Section not found: Nope", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    // The peer's record grows through the whole test, so each case compares with the count taken
    // just before its own call.
    const std::size_t before = requests().size();
    EXPECT_EQ(call_tool(*s, c.tool, c.arguments), tool_failure(c.text));
    EXPECT_EQ(requests().size(), before + (c.sends ? 1 : 0));
  }
}

// No token and an empty token are different settings. The tests above pass std::nullopt and get
// answers, while an empty string is still used as the token and is refused, so the two must not be
// folded together.
TEST_F(ApiRefToolsPeerTest, AConfiguredTokenIsSentEvenWhenEmpty) {
  auto with_token = server_with_token("good-token");
  call_tool(*with_token, "get_api_details", {{"name", "XQRInput"}});
  EXPECT_EQ(requests().back()["headers"]["authorization"], "Bearer good-token");
  // The service takes the app token, so only the empty one makes it refuse.
  auto empty = server_with_token("");
  EXPECT_EQ(call_tool(*empty, "search_api_reference", {{"query", "x"}}), tool_failure("Authentication failed"));
  EXPECT_EQ(call_tool(*empty, "get_api_details", {{"name", "XQRInput"}}), tool_failure("Authentication failed"));
}

}  // namespace
}  // namespace vorn::mcp::tools
