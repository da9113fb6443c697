/*
 * Tests the documentation search and page fetching, from the text rules to calls against a local
 * peer. The URL tests fix how a page address becomes the address of its markdown form below
 * "llmstxt/", and how a hit's URL is shortened to a path that can be fetched again. The reply and
 * output tests cover the way from JSON through to_search_hit to the printed forms. DocsPeerTest
 * directs both the search service and the documentation site to one WebPeer, so the number of
 * recorded requests shows what the page cache answered by itself.
 */
#include "knowledge/docs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/scoped_env.hpp"
#include "support/web_peer.hpp"
#include "util/json.hpp"
#include "util/url.hpp"
#include "support/token.hpp"

namespace vorn::knowledge::docs {
namespace {

using test::ScopedEnv;
using test::WebPeer;

// Shared by the error checks below, which compare the whole message including the order of the
// categories.
const std::string kValid =
    "Valid categories: ALL, UNITY, UNREAL, LUMIC_SDK, ANDROID, NATIVE, WEB, RESOURCES, DESIGN, "
    "POLICY";

TEST(DocCategories, Parsing) {
  const std::vector<std::pair<std::string, DocCategory>> good = {
      {"unity", DocCategory::Unity},        {"Unity", DocCategory::Unity},
      {"UNITY", DocCategory::Unity},        {"all", DocCategory::All},
      {"lumic_sdk", DocCategory::LumicSdk}, {"Policy", DocCategory::Policy},
      {"un\xC4\xB1ty", DocCategory::Unity},  // dotless i upper-cases to I
  };
  for (const auto& [text, category] : good) EXPECT_EQ(parse_doc_category(text), category) << text;
  // Input is not trimmed, a hyphen does not stand for an underscore, and a known name with extra
  // letters is refused.
  for (std::string bad : {" unity", "unity ", "", "lumic-sdk", "UNITYX"}) {
    try {
      parse_doc_category(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const DocsError& e) {
      EXPECT_EQ(e.kind(), DocsError::Kind::UnknownCategory);
      EXPECT_EQ(std::string(e.what()), "Unknown document category: " + bad + ". " + kValid);
      // The payload holds the bare input, apart from the sentence that what() builds around it.
      EXPECT_EQ(e.payload(), bad);
    }
  }
  EXPECT_EQ(doc_category_name(DocCategory::LumicSdk), "LUMIC_SDK");
}

TEST(DocsErrors, TextsAndDebugForms) {
  EXPECT_STREQ(DocsError::url_not_allowed("x").what(), "URL not allowed: x");
  EXPECT_STREQ(DocsError::http_error("boom").what(), "HTTP request failed: boom");
  EXPECT_STREQ(DocsError::response_error("r").what(), "Failed to read response: r");
  EXPECT_STREQ(DocsError::search_error("s").what(), "Search failed: s");
  EXPECT_STREQ(DocsError::auth_error().what(), "Authentication failed");
  // The debug form escapes quotes within the payload. An error without a payload prints its bare
  // name, with no brackets.
  EXPECT_EQ(DocsError::search_error("a \"b\"").debug_form(), "SearchError(\"a \\\"b\\\"\")");
  EXPECT_EQ(DocsError::auth_error().debug_form(), "AuthError");
}

// The origin has no slash at its end, because the paths joined to it begin with one. The two
// constants below spell the same origin out again, so all three must change together.
const DocsSite kSite{"https://developers.vexa.invalid"};
const std::string kBase = "https://developers.vexa.invalid/pelinor/";
const std::string kLlms = "https://developers.vexa.invalid/pelinor/llmstxt/";

TEST(DocsUrls, PageUrl) {
  // Below the site's base, trailing slashes are dropped and ".md" is added unless the address
  // already ends in exactly that, in lower case. The address is treated as plain text, so a query
  // string gets the suffix too: "a?x=1" becomes "a?x=1.md". Addresses already below "llmstxt/"
  // stay unchanged even without ".md", and so do those with another scheme, host or base path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kBase + "docs/page", kLlms + "docs/page.md"},
      {kBase + "docs/page/", kLlms + "docs/page.md"},
      {kBase + "docs/page//", kLlms + "docs/page.md"},
      {kBase + "docs/page.md", kLlms + "docs/page.md"},
      {kBase + "docs/page.MD", kLlms + "docs/page.MD.md"},
      {kBase, kLlms + ".md"},
      {kBase + "a?x=1", kLlms + "a?x=1.md"},
      {kLlms + "docs/page.md", kLlms + "docs/page.md"},
      {kLlms + "docs/page", kLlms + "docs/page"},
      {"http://developers.vexa.invalid/pelinor/docs/page",
       "http://developers.vexa.invalid/pelinor/docs/page"},
      {"https://elsewhere.invalid/pelinor/x", "https://elsewhere.invalid/pelinor/x"},
      {"https://developers.vexa.invalid/other/x", "https://developers.vexa.invalid/other/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(docs_page_url(kSite, in), out) << in;
}

TEST(DocsUrls, PagePathForHits) {
  // These rules differ from those for page addresses. The extension is accepted in any case, so
  // "y.MD" gets no second suffix, and in "y.Md/" the trailing slash is kept. The last segment
  // alone counts: the dot in "v1.2/page" is not an extension. A name that is just ".md" has none
  // either and becomes ".md.md". An address outside the site is returned whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kLlms + "x/y.md", "x/y.md"},
      {kLlms, ""},
      {kBase + "x/y", "x/y.md"},
      {kBase + "x/y.MD", "x/y.MD"},
      {kBase + "x/y.Md/", "x/y.Md/"},
      {kBase + "x/.md", "x/.md.md"},
      {kBase + "x/..", "x/...md"},
      {kBase + "x\\y.md", "x\\y.md"},
      {kBase + "v1.2/page", "v1.2/page.md"},
      {kBase, ".md"},
      {"https://elsewhere.invalid/page", "https://elsewhere.invalid/page"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(docs_page_path(kSite, in), out) << in;
}

TEST(DocsUrls, CompletedPaths) {
  EXPECT_EQ(complete_docs_path(kSite, "docs/page.md"), kLlms + "docs/page.md");
  // The path is appended as it stands, so a leading slash leads to a double slash.
  EXPECT_EQ(complete_docs_path(kSite, "/docs/page.md"), kLlms + "/docs/page.md");
  EXPECT_EQ(complete_docs_path(kSite, ""), kLlms);
  // Full addresses pass through whatever their host. Refusing foreign hosts is left to fetch_page,
  // as the page failure test shows.
  EXPECT_EQ(complete_docs_path(kSite, "http://x.invalid/a"), "http://x.invalid/a");
  EXPECT_EQ(complete_docs_path(kSite, "https://x.invalid/a"), "https://x.invalid/a");
}

TEST(DocsUrls, SiteOriginFromTheEnvironment) {
  ScopedEnv env;
  // An unset variable selects the built-in site. A value that is set but unusable raises an error
  // instead of quietly falling back to it.
  env.set("VORN_DOCS_SITE_URL", std::nullopt);
  EXPECT_EQ(DocsSite::from_env().origin, DocsSite::built_in().origin);
  // Trailing slashes are removed, since paths are joined with their own. Plain http is accepted
  // for the two local hosts but not for staging.invalid, and an origin may not carry a path.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://staging.invalid", "https://staging.invalid"},
      {"https://staging.invalid/", "https://staging.invalid"},
      {"http://127.0.0.1:8080//", "http://127.0.0.1:8080"},
      {"http://localhost:1", "http://localhost:1"},
      {"http://staging.invalid", std::nullopt},
      {"https://staging.invalid/path", std::nullopt},
      {"ftp://staging.invalid", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, origin] : cases) {
    env.set("VORN_DOCS_SITE_URL", value);
    if (origin) {
      EXPECT_EQ(DocsSite::from_env().origin, *origin) << value;
    } else {
      EXPECT_THROW(DocsSite::from_env(), Error) << value;
    }
  }
}

TEST(DocsReplies, Reading) {
  PaltoResponse r = parse_palto_response(
      R"({"results":[{"id":"a","title":"T","snippet":null,"url":"u","tags":["x"],"extra":1}],"count":57})");
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].id, "a");
  EXPECT_EQ(r.results[0].snippet, std::nullopt);
  EXPECT_EQ(r.results[0].url, "u");
  // The count is read from the reply and not derived from the list, which here holds a single
  // result.
  EXPECT_EQ(r.count, 57u);
  // Missing fields take empty defaults, in the reply as well as in a result.
  EXPECT_TRUE(parse_palto_response("{}").results.empty());
  EXPECT_EQ(parse_palto_response(R"({"results":[{}]})").results[0].id, "");

  // Missing and null are different: the fields listed here may be left out but not set to null,
  // whereas the snippet above may be null. Each message ends with the path to the value, so a bad
  // result can be found by its index.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"results":null})", "invalid type: null, expected a sequence at `results`"},
      {R"({"results":[{"id":null}]})", "invalid type: null, expected a string at `results[0].id`"},
      {R"({"results":[{"tags":null}]})",
       "invalid type: null, expected a sequence at `results[0].tags`"},
      {R"({"results":[{"title":5}]})",
       "invalid type: integer `5`, expected a string at `results[0].title`"},
      {R"({"count":-1})", "invalid type: integer `-1`, expected u64 at `count`"},
      {R"([])", "invalid type: sequence, expected struct PaltoResponse at `$`"},
  };
  for (const auto& [body, message] : bad) {
    try {
      parse_palto_response(body);
      ADD_FAILURE() << body;
    } catch (const util::JsonError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // A repeated key is an error, not a case of the last value winning.
  EXPECT_THROW(parse_palto_response(R"({"count":1,"count":2})"), util::JsonError);
  EXPECT_THROW(parse_palto_response("<html>"), util::JsonError);
}

TEST(DocsReplies, HitStatements) {
  // Builds a result item with the given fields and converts it. The snippet is set even when it is
  // empty, which is how the empty case below differs from a missing one.
  auto hit = [](std::string title, std::vector<std::string> tags, std::string snippet) {
    PaltoResultItem item;
    item.title = std::move(title);
    item.tags = std::move(tags);
    item.snippet = std::move(snippet);
    return to_search_hit(item);
  };
  EXPECT_EQ(hit("Title", {"t"}, "s").statement, "Title");
  // Without a title the statement is the first tag that does not begin with "chunk:". If there is
  // no such tag, it stays empty.
  EXPECT_EQ(hit("", {"chunk:1", "Hand Tracking"}, "s").statement, "Hand Tracking");
  EXPECT_EQ(hit("", {"chunk:1", "chunk:2"}, "s").statement, "");
  EXPECT_EQ(hit("", {"chunk:1", "chunk:2"}, "").snippet, std::nullopt);
  // Chunk tags are passed over just for the statement; the hit's own list still contains them.
  EXPECT_EQ(hit("", {"chunk:1", "Hand"}, "").tags,
            (std::vector<vorn::util::OutsideText>{"chunk:1", "Hand"}));
}

TEST(DocsOutput, EmptyResultsInEveryFormat) {
  DocSearchOutput empty;
  // With no hits the closing advice on fetching is left out, because there is no path to fetch.
  EXPECT_EQ(format_doc_search_output(kSite, empty, "anchors", OutputFormat::Table),
            "# Documentation Search Results\n\nQuery: \"anchors\"\n\nFound 0 result(s).\n\n");
  EXPECT_EQ(format_doc_search_output(kSite, empty, "anchors", OutputFormat::Json),
            "{\n  \"results\": [],\n  \"count\": 0\n}\n");
  EXPECT_EQ(format_doc_search_output(kSite, empty, "anchors", OutputFormat::Plain), "");
}

TEST(DocsOutput, HitsInEveryFormat) {
  DocSearchOutput out;
  // The total is larger than the three hits given. The table reports the hits it shows, while JSON
  // passes on the 57.
  out.count = 57;
  DocSearchHit a;
  a.id = "a";
  a.statement = "Anchors";
  a.snippet = "Keep content in place.";
  a.url = kBase + "unity/anchors";
  a.tags = {"anchors"};
  a.document_category = "UNITY";
  DocSearchHit b;
  b.id = "b";
  b.url = kLlms + "x/";  // a URL ending in "/" gives an empty title
  DocSearchHit c;
  c.id = "c";
  // The hits go from complete to almost empty: one with all fields, one with just an id and a URL,
  // and one with nothing but an id.
  out.results = {a, b, c};
  EXPECT_EQ(format_doc_search_output(kSite, out, "q", OutputFormat::Table),
            "# Documentation Search Results\n\nQuery: \"q\"\n\nFound 3 result(s).\n\n"
            "## 1. Anchors (UNITY)\n\nURL: " +
                kBase +
                "unity/anchors\n"
                "Fetch: `vorn docs fetch \"unity/anchors.md\"`\n\nKeep content in place.\n\n"
                "## 2. \n\nURL: " +
                kLlms +
                "x/\nFetch: `vorn docs fetch \"x/\"`\n\n"
                "## 3. Result 3\n\n\n"
                "---\nTo fetch full content, run: `vorn docs fetch \"<path>\"`\n");
  // Each line holds a title, a tab and the path. A hit without a title shows its path twice, and
  // the hit without a URL is skipped because there would be nothing to fetch.
  EXPECT_EQ(format_doc_search_output(kSite, out, "q", OutputFormat::Plain),
            "Anchors\tunity/anchors.md\nx/\tx/\n");
  // Optional fields and empty tag lists are omitted from JSON, but the statement is written even
  // if it is empty.
  EXPECT_EQ(
      format_doc_search_output(kSite, out, "q", OutputFormat::Json),
      "{\n  \"results\": [\n    {\n      \"id\": \"a\",\n      \"statement\": \"Anchors\",\n"
      "      \"snippet\": \"Keep content in place.\",\n      \"url\": \"" +
          kBase +
          "unity/anchors\",\n      \"tags\": [\n        \"anchors\"\n      ],\n"
          "      \"document_category\": \"UNITY\"\n    },\n"
          "    {\n      \"id\": \"b\",\n      \"statement\": \"\",\n      \"url\": \"" +
          kLlms +
          "x/\"\n    },\n    {\n      \"id\": \"c\",\n      \"statement\": \"\"\n    }\n  ],\n"
          "  \"count\": 57\n}\n");
}

TEST(DocsOutput, SnippetsAreCutAtCharacterBoundaries) {
  // Prints a single hit and cuts its snippet out of the table again. The marker is ten characters
  // long, "## 1. T" plus three line feeds, hence the 10. It relies on the hit having no URL, as a
  // URL line would come in between.
  auto rendered_snippet = [](std::string snippet) {
    DocSearchOutput out;
    DocSearchHit h;
    h.statement = "T";
    h.snippet = snippet;
    out.results = {h};
    std::string md = format_doc_search_output(kSite, out, "q", OutputFormat::Table);
    auto start = md.find("## 1. T\n\n\n") + 10;
    return md.substr(start, md.find("\n\n---") - start);
  };
  EXPECT_EQ(rendered_snippet(std::string(500, 'a')), std::string(500, 'a'));
  // The limit is 500 bytes for the snippet itself; the dots come on top of that.
  EXPECT_EQ(rendered_snippet(std::string(501, 'a')), std::string(500, 'a') + "...");
  // "é" takes bytes 499 and 500: the cut goes before it.
  EXPECT_EQ(rendered_snippet(std::string(499, 'a') + "\xC3\xA9" + "bb"),
            std::string(499, 'a') + "...");
}

TEST(DocsSearch, CurlLineShowsAPlaceholderForTheToken) {
  // The caller encodes the query, and the function pastes it behind the "?". The printed line can
  // be shared, because it shows "<token>" in place of a credential.
  EXPECT_EQ(curl_command_line("https://p.invalid/doc-search/",
                              "user_query=" + util::percent_encode("hand tracking")),
            "Equivalent curl command:\n"
            "curl -X GET \"https://p.invalid/doc-search/?user_query=hand%20tracking\" \\\n"
            "  -H \"Authorization: Bearer <token>\" \\\n"
            "  -H \"X-API-Version: 1.0.0\"");
}

class DocsPeerTest : public ::testing::Test {
 protected:
  DocsPeerTest() {
    // Proxy settings from the surrounding environment could keep requests away from the local
    // peer.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy", "VORN_OD"}) {
      env_.set(name, std::nullopt);
    }
    // Both addresses lead to the same peer, so its request list holds searches and page fetches
    // together.
    env_.set("VORN_ENDPOINT_PALTO_API_BASE_URL", peer_.origin());
    env_.set("VORN_DOCS_SITE_URL", peer_.origin());
  }
  // Gives a null JSON value when nothing was recorded, so a check on it fails instead of reading
  // past an empty list.
  nlohmann::json last_request() const {
    auto lines = peer_.requests();
    return lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines.back());
  }
  WebPeer peer_{VORN_WEB_PEER};
  ScopedEnv env_;
};

TEST_F(DocsPeerTest, SearchSendsItsParametersInOrder) {
  auto fetcher = DocsFetcher::create();
  DocSearchOutput out = fetcher.search("hand tracking", DocCategory::Unity, std::nullopt);
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.count, 57u);
  EXPECT_EQ(out.results[1].statement, "Native anchors");
  EXPECT_EQ(out.results[1].snippet, std::nullopt);
  auto lines = peer_.requests();
  ASSERT_EQ(lines.size(), 1u);
  auto r = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(r["path"], "/doc-search/");
  // A bearer header is sent even though no token was passed to the call.
  EXPECT_TRUE(r["headers"]["authorization"].get<std::string>().rfind("Bearer ", 0) == 0);
  EXPECT_EQ(r["headers"]["x-api-version"], "1.0.0");
  EXPECT_EQ(r["headers"]["user-agent"], "vorn/1.0 (Vexa Vyrel Developer Tool)");
  EXPECT_EQ(r["query"]["user_query"], "hand tracking");
  EXPECT_EQ(r["query"]["document_category"], "UNITY");

  fetcher.search("x", DocCategory::All, std::nullopt);
  // ALL is not sent as a category. Leaving the parameter out is what asks for everything, and
  // three parameters remain.
  EXPECT_FALSE(last_request()["query"].contains("document_category"));
  EXPECT_EQ(last_request()["query"].size(), 3u);
}

TEST_F(DocsPeerTest, SearchFailures) {
  auto fetcher = DocsFetcher::create();
  // Returns the message of a DocsError, or a fixed text on success. Other exceptions escape and
  // fail the test.
  auto failure = [&](std::string query, std::optional<std::string> token) -> std::string {
    try {
      fetcher.search(query, DocCategory::All, vorn::test::optional_token(token));
    } catch (const DocsError& e) {
      return e.what();
    }
    return "no failure";
  };
  EXPECT_EQ(failure("x", "wrong-token"), "Authentication failed");
  EXPECT_EQ(failure("x", "good-token"), "no failure");
  EXPECT_EQ(failure("status:500", std::nullopt),
            "Search failed: PALTO API request failed with status: 500 Internal Server Error");
  // 599 has no standard reason phrase, so the message needs a placeholder where 500 has its name.
  EXPECT_EQ(failure("status:599", std::nullopt),
            "Search failed: PALTO API request failed with status: 599 <unknown status code>");
  // A reply that arrives but cannot be parsed counts as a response error, not as a failed search.
  // The parser's own text after the prefix is left open.
  EXPECT_EQ(failure("badjson", std::nullopt)
                .rfind("Failed to read response: Failed to parse PALTO API response: ", 0),
            0u);
  EXPECT_EQ(failure("none", std::nullopt), "no failure");

  std::string closed;
  {
    // This peer is there to provide an address. It goes out of scope before the search, so nothing
    // should be listening there and the connection fails.
    WebPeer gone(VORN_WEB_PEER);
    closed = gone.origin();
  }
  // The fetcher was created earlier and still uses the new value, so the base URL is read when a
  // search runs. Reading it once in create() would break this check.
  env_.set("VORN_ENDPOINT_PALTO_API_BASE_URL", closed);
  EXPECT_EQ(failure("x", std::nullopt).rfind("Search failed: Failed to connect to PALTO API: ", 0),
            0u);
}

TEST_F(DocsPeerTest, PagesAreCachedForAnHour) {
  auto now = std::chrono::steady_clock::now();
  // The clock is a function that captures the local variable by reference. Adding to it below
  // moves the fetcher's time without waiting.
  auto fetcher = DocsFetcher::create([&] { return now; });
  const std::string site = peer_.origin() + "/pelinor/";
  const vorn::util::OutsideText page = fetcher.fetch_page(site + "guide/intro");
  // The text names the path the peer was asked for, which shows that ".md" was added to the
  // address.
  EXPECT_EQ(page, "# guide/intro.md\n\nPage text.");
  // Three names of one page share one entry.
  EXPECT_EQ(fetcher.fetch_page(site + "guide/intro.md"), page);
  EXPECT_EQ(fetcher.fetch_page(site + "llmstxt/guide/intro.md"), page);
  EXPECT_EQ(peer_.requests().size(), 1u);
  // At 3599 seconds the entry is still used, so the request count stays at 1.
  now += std::chrono::seconds(3599);
  fetcher.fetch_page(site + "guide/intro");
  EXPECT_EQ(peer_.requests().size(), 1u);
  // At exactly 3600 seconds the page is fetched again. This also shows that the read one second
  // earlier did not renew the entry, since its age would then be just one second.
  now += std::chrono::seconds(1);
  fetcher.fetch_page(site + "guide/intro");
  EXPECT_EQ(peer_.requests().size(), 2u);
}

TEST_F(DocsPeerTest, PageFailuresAreNotCached) {
  auto fetcher = DocsFetcher::create();
  const std::string missing = peer_.origin() + "/pelinor/llmstxt/missing.md";
  // The second round must reach the peer again. A stored failure would leave the count below at 1
  // and hide a page that has since appeared.
  for (int i = 0; i < 2; ++i) {
    try {
      fetcher.fetch_page(missing);
      ADD_FAILURE() << "a 404 page was returned";
    } catch (const DocsError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Failed to read response: HTTP 404 Not Found for " + missing);
    }
  }
  EXPECT_EQ(peer_.requests().size(), 2u);
  // One address has a foreign host, the other the right host but a path outside the site's base.
  // Both are refused before any request, so the count stays at 2.
  for (std::string refused :
       {std::string("https://elsewhere.invalid/pelinor/x"), peer_.origin() + "/other/x"}) {
    try {
      fetcher.fetch_page(refused);
      ADD_FAILURE() << refused;
    } catch (const DocsError& e) {
      EXPECT_EQ(std::string(e.what()), "URL not allowed: " + refused);
    }
  }
  EXPECT_EQ(peer_.requests().size(), 2u);
}

}  // namespace
}  // namespace vorn::knowledge::docs
