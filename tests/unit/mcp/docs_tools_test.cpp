// The documentation tools: the scope words, the limit and heading by mode,
// the Markdown answer (titles, fetch paths, snippet lengths), the page URLs,
// and both tools against the loopback documentation service and site.
#include "mcp/tools/docs.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tool_peer.hpp"

namespace vorn::mcp::tools {
namespace {

namespace docs = knowledge::docs;
using docs::DocCategory;

const docs::DocsSite kSite{"https://developers.vexa.invalid"};
const std::string kBase = kSite.site_base();
// Both bases end in a slash, so the tests append a relative path directly.
const std::string kLlms = kSite.llms_base();

TEST(DocsScope, WordsToCategories) {
  const std::string valid =
      "Valid scopes: auto, unity, unreal, lumic_sdk, android, native, web, policy, "
      "distribution, design.";
  // A word is lower-cased and then looked up as a whole, so a leading space makes it unknown. The
  // words all and resources are accepted although the error text does not offer them.
  const std::pair<const char*, std::variant<DocCategory, std::string>> cases[] = {
      {"auto", DocCategory::All},
      {"all", DocCategory::All},
      {"Unity", DocCategory::Unity},
      {"UNITY", DocCategory::Unity},
      {"unreal", DocCategory::Unreal},
      {"LUMIC_SDK", DocCategory::LumicSdk},
      {"android", DocCategory::Android},
      {"native", DocCategory::Native},
      {"web", DocCategory::Web},
      {"DISTRIBUTION", DocCategory::Resources},
      {"resources", DocCategory::Resources},
      {"design", DocCategory::Design},
      {"policy", DocCategory::Policy},
      {"", "Unknown scope ''. " + valid},
      {" unity", "Unknown scope ' unity'. " + valid},
      {"Docs", "Unknown scope 'docs'. " + valid},
      // Only ASCII letters are lower-cased.
      {"UN\xC4\xB0TY", "Unknown scope 'un\xC4\xB0ty'. " + valid},
  };
  for (const auto& [scope, result] : cases) {
    SCOPED_TRACE(scope);
    EXPECT_EQ(docs_scope_to_category(scope), result);
  }
}

// With just a statement set, an entry shrinks to its numbered heading and blank lines, which makes
// the expected text easy to build for any number of hits.
docs::DocSearchHit plain_hit() {
  docs::DocSearchHit hit;
  hit.statement = "T";
  return hit;
}

std::string search_heading() {
  return "# Documentation Search Results\n\n";
}
// Like the search heading, it ends in a blank line, so the query line can follow directly.
std::string verify_heading() {
  return "# Documentation Verification Sources\n\nUse these official Vexa Vyrel developer "
         "documentation results to verify or correct your answer.\n\n";
}

// In search mode the caller's number counts, raised to at least 1: 0 shows one hit and 3 shows
// three. Any other mode here shows at most five whatever was asked, so verify with 1 and list with
// 12 both show five of seven. Only verify, in any letter case, gets the verification heading.
TEST(DocsSearchAnswer, LimitAndHeadingByMode) {
  const std::vector<docs::DocSearchHit> seven(7, plain_hit());
  struct Case {
    const char* mode;
    std::uint32_t max_results;
    std::size_t available;
    std::string heading;
    std::size_t shown;
  };
  const Case cases[] = {
      {"verify", 20, 7, verify_heading(), 5},  {"VeRiFy", 1, 7, verify_heading(), 5},
      {"SEARCH", 0, 7, search_heading(), 1},   {"search", 12, 7, search_heading(), 7},
      {"search", 3, 7, search_heading(), 3},   {"list", 12, 7, search_heading(), 5},
      {"", 12, 7, search_heading(), 5},        {"verify", 5, 0, verify_heading(), 0},
      {"search", 9, 2, search_heading(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.max_results));
    // Takes the first hits of the seven, so a row's available must not exceed 7.
    const std::vector<docs::DocSearchHit> hits(seven.begin(), seven.begin() + c.available);
    // The count in the text is the number shown, not the number received: seven hits with a limit
    // of 3 read as "Found 3 result(s)".
    std::string want = c.heading + "Query: \"q\"\n\n" + fmt::format("Found {} result(s).\n\n", c.shown);
    for (std::size_t i = 1; i <= c.shown; ++i) want += fmt::format("## {}. T\n\n\n", i);
    // The closing hint on fetching pages appears only when there is something to fetch.
    if (c.shown > 0) want += "---\nTo fetch full content, call: `vexa_docs_get_page(\"<path>\")`\n";
    // The limit is worked out by one function and applied by another, so each row checks the two
    // together.
    EXPECT_EQ(format_docs_results(kSite, hits, "q", c.mode, "concise",
                                  docs_result_limit(c.mode, c.max_results)),
              want);
  }
}

// Hits as the service sends them, cleaned as the search cleans them.
docs::DocSearchHit hit(std::string title, std::vector<std::string> tags,
                       std::optional<std::string> url, std::optional<std::string> snippet,
                       std::optional<std::string> category = std::nullopt) {
  // The title and tags are plain values and may be empty, while the optional fields stay unset
  // when nullopt is passed, as for a field missing from the reply.
  docs::PaltoResultItem item;
  item.title = std::move(title);
  item.tags = std::move(tags);
  item.url = std::move(url);
  item.snippet = std::move(snippet);
  item.document_category = std::move(category);
  return docs::to_search_hit(item);
}

TEST(DocsSearchAnswer, TitlesFetchPathsAndSnippets) {
  // The rows step through the sources of a title: the title itself, then a tag that is not a chunk
  // marker, then the last part of the URL. The third hit has neither a usable tag nor a URL and is
  // named by its position, Result 3.
  const std::vector<docs::DocSearchHit> hits = {
      hit("Hand tracking", {}, kBase + "documentation/unity/ts-adb", std::string(300, 'a'),
          "UNITY"),
      hit("", {"chunk:3", "Hand Tracking"}, kLlms + "documentation/unity/ts-adb.md", ""),
      hit("", {"chunk:1"}, std::nullopt, "short"),
      hit("", {}, "https://elsewhere.invalid/a/Page.MD", std::nullopt),
      hit("", {"chunk:2"}, kBase + "x/Notes.MD", std::nullopt),
      hit("", {}, kBase + "guide/", std::nullopt),
  };
  // A fetch path is the URL without the site or llms base, with .md added if it has no such
  // ending; here .MD counts as one. A URL on another host stays whole. An empty snippet prints the
  // same as a missing one, and the limit of 10 leaves all six hits in.
  EXPECT_EQ(format_docs_results(kSite, hits, "hand tracking", "search", "concise", 10),
            search_heading() +
                "Query: \"hand tracking\"\n\nFound 6 result(s).\n\n"
                "## 1. Hand tracking (UNITY)\n\n"
                "URL: " + kBase + "documentation/unity/ts-adb\n"
                "Fetch: `vexa_docs_get_page(\"documentation/unity/ts-adb.md\")`\n"
                "\n" + std::string(200, 'a') + "...\n\n"
                "## 2. Hand Tracking\n\n"
                "URL: " + kLlms + "documentation/unity/ts-adb.md\n"
                "Fetch: `vexa_docs_get_page(\"documentation/unity/ts-adb.md\")`\n\n"
                "## 3. Result 3\n\n\nshort\n\n"
                "## 4. Page.MD\n\n"
                "URL: https://elsewhere.invalid/a/Page.MD\n"
                "Fetch: `vexa_docs_get_page(\"https://elsewhere.invalid/a/Page.MD\")`\n\n"
                "## 5. Notes.MD\n\n"
                "URL: " + kBase + "x/Notes.MD\n"
                "Fetch: `vexa_docs_get_page(\"x/Notes.MD\")`\n\n"
                "## 6. \n\n"
                "URL: " + kBase + "guide/\n"
                "Fetch: `vexa_docs_get_page(\"guide/.md\")`\n\n"
                "---\nTo fetch full content, call: `vexa_docs_get_page(\"<path>\")`\n");
}

TEST(DocsSearchAnswer, SnippetLengthsEndOnCharacterBoundaries) {
  // The characters are written as UTF-8 bytes, two for the first and three for the second, because
  // the limits under test count bytes.
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string snippet;
    const char* format;
    std::string shown;
  };
  // The limit is 200 bytes, or 500 for detailed in any letter case; an unknown format counts as
  // concise. A cut that would split a character moves back to its start: 199 letters and a
  // two-byte character make 201 bytes, so 199 letters are shown. With 198 letters the same
  // character ends at byte 200 and stays, without dots.
  const Case cases[] = {
      {std::string(300, 'a'), "concise", std::string(200, 'a') + "..."},
      {std::string(300, 'a'), "DETAILED", std::string(300, 'a')},
      {std::string(200, 'a'), "concise", std::string(200, 'a')},
      {std::string(201, 'a'), "anything", std::string(200, 'a') + "..."},
      {std::string(199, 'a') + e_acute, "concise", std::string(199, 'a') + "..."},
      {std::string(198, 'a') + euro, "concise", std::string(198, 'a') + "..."},
      {std::string(198, 'a') + e_acute, "concise", std::string(198, 'a') + e_acute},
      {std::string(500, 'a'), "detailed", std::string(500, 'a')},
      {std::string(499, 'a') + e_acute, "detailed", std::string(499, 'a') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.snippet.size()) + " " + c.format);
    // The hit has no URL, so nothing but the snippet stands between the heading and the closing
    // hint.
    const std::vector<docs::DocSearchHit> hits = {hit("T", {}, std::nullopt, c.snippet)};
    EXPECT_EQ(format_docs_results(kSite, hits, "q", "verify", c.format, 5),
              verify_heading() + "Query: \"q\"\n\nFound 1 result(s).\n\n## 1. T\n\n\n" + c.shown +
                  "\n\n---\nTo fetch full content, call: `vexa_docs_get_page(\"<path>\")`\n");
  }
}

TEST(DocsPageTool, UrlNormalisation) {
  // A relative path is appended to the llms base as it stands, with no .md added and a leading
  // slash kept. A page under the site base moves to the llms base, loses its trailing slashes and
  // gains .md unless it ends in exactly that: b.MD becomes b.MD.md, and md, having no dot, becomes
  // md.md. An address already under the llms base is left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"documentation/unity/ts-adb.md", kLlms + "documentation/unity/ts-adb.md"},
      {"documentation/unity/ts-adb", kLlms + "documentation/unity/ts-adb"},
      {"/documentation/x.md", kLlms + "/documentation/x.md"},
      {"", kLlms},
      {kBase + "documentation/unity/ts-adb/", kLlms + "documentation/unity/ts-adb.md"},
      {kBase + "documentation/unity/ts-adb//", kLlms + "documentation/unity/ts-adb.md"},
      {kBase + "a.md", kLlms + "a.md"},
      {kBase + "b.MD", kLlms + "b.MD.md"},
      {kBase + "md", kLlms + "md.md"},
      {kLlms + "x", kLlms + "x"},
      {"http://developers.vexa.invalid/pelinor/llmstxt/x.md",
       "http://developers.vexa.invalid/pelinor/llmstxt/x.md"},
      {"https://elsewhere.invalid/pelinor/x", "https://elsewhere.invalid/pelinor/x"},
      // Only the lower-case schemes mark a full URL.
      {"HTTPS://developers.vexa.invalid/pelinor/x",
       kLlms + "HTTPS://developers.vexa.invalid/pelinor/x"},
  };
  for (const auto& [url, page] : cases) {
    SCOPED_TRACE(url);
    // Other hosts, and the http form of this one, pass through unchanged: this step only rewrites
    // addresses, and the refusal of a foreign host comes when the page is fetched.
    EXPECT_EQ(docs_tool_page_url(kSite, url), page);
  }
}

// --- both tools against the loopback service and site ------------------------

class DocsToolsPeerTest : public ToolPeerTest {
 protected:
  // Both settings lead to the same loopback peer, so searches and page fetches land in one request
  // log.
  DocsToolsPeerTest()
      : ToolPeerTest(VORN_WEB_PEER, {"VORN_ENDPOINT_PALTO_API_BASE_URL", "VORN_DOCS_SITE_URL"}) {}
};

TEST_F(DocsToolsPeerTest, SearchAnswersWithTheServiceHits) {
  auto s = server_with_token(std::nullopt);
  const std::string o = peer_.origin();
  // No mode is given, and the verification heading shows which one is the default. Both kinds of
  // address in the reply, site page and llms page, lead to a fetch path relative to the llms base.
  EXPECT_EQ(call_tool(*s, "vexa_docs_search", {{"query", "hand tracking"}}),
            tool_success(verify_heading() +
                    "Query: \"hand tracking\"\n\nFound 2 result(s).\n\n"
                    "## 1. Spatial anchors (UNITY)\n\n"
                    "URL: " + o + "/pelinor/documentation/unity/spatial-anchors\n"
                    "Fetch: `vexa_docs_get_page(\"documentation/unity/spatial-anchors.md\")`\n\n"
                    "Anchors keep virtual content in place.\n\n"
                    "## 2. Native anchors\n\n"
                    "URL: " + o + "/pelinor/llmstxt/documentation/native/anchors.md\n"
                    "Fetch: `vexa_docs_get_page(\"documentation/native/anchors.md\")`\n\n"
                    "---\nTo fetch full content, call: `vexa_docs_get_page(\"<path>\")`\n"));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  // Compares the entire query, so it also proves that no document_category is sent when no scope
  // is given.
  EXPECT_EQ(sent[0]["query"], (nlohmann::json{{"vexa_product_group", "PELINOR_OS"},
                                               {"environment", "unity-docs-semantic-v4"},
                                               {"user_query", "hand tracking"}}));
  call_tool(*s, "vexa_docs_search", {{"query", "q"}, {"scope", "distribution"}});
  // The category goes out under its own name, not as the scope word the caller used.
  EXPECT_EQ(requests().back()["query"]["document_category"], "RESOURCES");
}

TEST_F(DocsToolsPeerTest, TheConfiguredTokenReplacesTheAppToken) {
  // The app token is checked by its shape alone: letters, digits and hex digits parted by bars.
  const std::regex app_token("Bearer [A-Z]{3}\\|[0-9]{16}\\|[0-9a-f]{32}");
  struct Case {
    std::optional<std::string> token;
    std::string header;  // empty: the app token
    // Refused by the service, not before sending: the request still reaches the peer, and its
    // header is checked below.
    bool refused;
  };
  const Case cases[] = {
      {std::nullopt, "", false},
      {"good-token", "Bearer good-token", false},
      {"other-token", "Bearer other-token", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token.value_or("none"));
    auto s = server_with_token(c.token);
    Answer answer = call_tool(*s, "vexa_docs_search", {{"query", "x"}});
    if (c.refused) {
      EXPECT_EQ(answer, tool_failure("Authentication failed"));
    } else {
      EXPECT_EQ(std::get<OrderedJson>(answer)["isError"], false);
    }
    // Read for refused tokens too, since the last request in the log belongs to the call just
    // made.
    const std::string header = requests().back()["headers"]["authorization"];
    if (c.header.empty()) {
      EXPECT_TRUE(std::regex_match(header, app_token)) << header;
    } else {
      EXPECT_EQ(header, c.header);
    }
  }
  // One that holds a control character is refused, naming the setting, and
  // nothing is sent.
  auto bad = server_with_token("good-token\x1b]0;PWN\x07");
  // The log already holds the requests of the loop above, so the test compares counts instead of
  // expecting an empty log.
  const std::size_t before = requests().size();
  // Bytes are counted from one: good-token fills ten, so the escape character is byte 11. The
  // message gives its position and value but repeats nothing of the token.
  EXPECT_EQ(call_tool(*bad, "vexa_docs_search", {{"query", "x"}}),
            tool_failure("The token in the vexa_plim_token setting cannot be used: its byte 11 is "
                         "0x1B, and a token holds only printable ASCII characters"));
  EXPECT_EQ(requests().size(), before);
}

TEST_F(DocsToolsPeerTest, SearchFailureTexts) {
  auto s = server_with_token(std::nullopt);
  // The scope is resolved before the request is built, which is why the log is still empty
  // afterwards.
  EXPECT_EQ(call_tool(*s, "vexa_docs_search", {{"query", "x"}, {"scope", "Docs"}}),
            tool_failure("Unknown scope 'docs'. Valid scopes: auto, unity, unreal, lumic_sdk, android, "
                    "native, web, policy, distribution, design."));
  EXPECT_TRUE(requests().empty()) << "an unknown scope sends nothing";
  // The peer picks its reply by the query text, here a bare 503.
  EXPECT_EQ(call_tool(*s, "vexa_docs_search", {{"query", "status:503"}}),
            tool_failure("Search failed: PALTO API request failed with status: 503 Service Unavailable"));
  Answer bad = call_tool(*s, "vexa_docs_search", {{"query", "badjson"}});
  const std::string text = std::get<OrderedJson>(bad)["content"][0]["text"];
  // Only the start is compared, because the rest is the parser's own description of the error.
  EXPECT_EQ(text.rfind("Failed to read response: Failed to parse PALTO API response: ", 0), 0u)
      << text;
  // Finding nothing is a success with a count of 0 and no closing hint, not a failure.
  EXPECT_EQ(call_tool(*s, "vexa_docs_search", {{"query", "none"}}),
            tool_success(verify_heading() + "Query: \"none\"\n\nFound 0 result(s).\n\n"));
}

TEST_F(DocsToolsPeerTest, PagesComeFromTheSiteOnceAnHour) {
  auto s = server_with_token(std::nullopt);
  const std::string llms = peer_.origin() + "/pelinor/llmstxt/";
  // The peer puts the requested path into the page, so the text tells which address was really
  // read.
  const Answer page = tool_success("# documentation/unity/ts-adb.md\n\nPage text.");
  EXPECT_EQ(call_tool(*s, "vexa_docs_get_page", {{"url", "documentation/unity/ts-adb.md"}}), page);
  // The site form of the same page is served from the cache.
  EXPECT_EQ(call_tool(*s, "vexa_docs_get_page",
                 {{"url", peer_.origin() + "/pelinor/documentation/unity/ts-adb/"}}),
            page);
  // One request for two calls: both addresses normalise to the same llms URL before the cache is
  // asked.
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0]["path"], "/pelinor/llmstxt/documentation/unity/ts-adb.md");
  // Page fetches carry no token, although a search by the same server would send the app token.
  EXPECT_FALSE(requests()[0]["headers"].contains("authorization"));

  struct Case {
    std::string url;
    Answer answer;
  };
  // The same peer under another host name. Hosts are compared by name, so this one counts as
  // foreign even though it would answer.
  const std::string localhost = "http://localhost:" + std::to_string(peer_.port());
  // A redirect within the host is followed, and one to another host fails with both addresses in
  // the text. A URL on a foreign host is turned down before anything is sent, which the list of
  // paths below confirms.
  const Case cases[] = {
      {"missing.md", tool_failure("Failed to read response: HTTP 404 Not Found for " + llms + "missing.md")},
      {"moved.md", tool_success("# target.md\n\nPage text.")},
      {"elsewhere.md",
       tool_failure("HTTP request failed: request to " + llms +
               "elsewhere.md failed: refused a redirect to another host: " + localhost +
               "/pelinor/llmstxt/target.md")},
      {"https://elsewhere.invalid/pelinor/llmstxt/x.md",
       tool_failure("URL not allowed: https://elsewhere.invalid/pelinor/llmstxt/x.md")},
      {localhost + "/pelinor/llmstxt/x.md",
       tool_failure("URL not allowed: " + localhost + "/pelinor/llmstxt/x.md")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(call_tool(*s, "vexa_docs_get_page", {{"url", c.url}}), c.answer);
  }
  std::vector<std::string> paths;
  for (const auto& r : requests()) paths.push_back(r["path"]);
  // The log runs from the start of the test. The two disallowed URLs are missing from it, and
  // target.md appears once, for moved.md: the redirect of elsewhere.md was not followed.
  EXPECT_EQ(paths, (std::vector<std::string>{"/pelinor/llmstxt/documentation/unity/ts-adb.md",
                                             "/pelinor/llmstxt/missing.md",
                                             "/pelinor/llmstxt/moved.md",
                                             "/pelinor/llmstxt/target.md",
                                             "/pelinor/llmstxt/elsewhere.md"}));
  // A failed page is not cached: asking again asks the site again.
  call_tool(*s, "vexa_docs_get_page", {{"url", "missing.md"}});
  // Five paths were logged before, so the repeated request makes six. A cached 404 would have left
  // the count at five.
  EXPECT_EQ(requests().size(), paths.size() + 1);
}

}  // namespace
}  // namespace vorn::mcp::tools
