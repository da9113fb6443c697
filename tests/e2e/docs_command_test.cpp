// `vorn docs` against the loopback fake of the documentation service and site.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "e2e/run_vorn.hpp"
#include "support/proxy_standin.hpp"
#include "support/temp_dir.hpp"
#include "support/web_peer.hpp"

namespace vorn::test {
namespace {

// Runs the vorn program's docs commands as child processes against one WebPeer that the whole
// suite shares, and compares their output, errors and exit codes exactly in most cases. docs()
// puts the service environment under each run, and the peer records the requests that reach it.
// That record grows from test to test, so a test either compares the count before and after its
// own runs or reads the last entry straight after the run that caused it.
class DocsCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new WebPeer(VORN_WEB_PEER); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  static EnvList service_env() {
    EnvList env = {{"VORN_ENDPOINT_PALTO_API_BASE_URL", peer_->origin()},
                   {"VORN_DOCS_SITE_URL", peer_->origin()},
                   {"VORN_OD", std::nullopt}};
    // Both spellings are covered, since a proxy set on the machine running the tests would
    // otherwise take the requests meant for the loopback peer.
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      env.emplace_back(name, std::nullopt);
    }
    return env;
  }
  static platform::ProcessResult docs(std::vector<std::string> args, EnvList extra = {}) {
    args.insert(args.begin(), "docs");
    EnvList env = service_env();
    // The extras go last so that they override the service's defaults: the proxied search replaces
    // both the base URL and HTTPS_PROXY this way.
    env.insert(env.end(), extra.begin(), extra.end());
    return run_vorn(args, env);
  }
  static std::size_t requests() { return peer_->requests().size(); }

  static WebPeer* peer_;
};
WebPeer* DocsCommandTest::peer_ = nullptr;

TEST_F(DocsCommandTest, SearchInEveryFormat) {
  const std::string site = peer_->origin() + "/pelinor/";
  auto md = docs({"search", "anchors"});
  ASSERT_EQ(md.exit_code, 0) << md.err;
  // The fetch path is derived from the result's address: the site prefix goes, and so does
  // llmstxt/ in the second result. The first gains .md, while the second already ends in it and
  // gets no other.
  EXPECT_EQ(md.out,
            "# Documentation Search Results\n\nQuery: \"anchors\"\n\nFound 2 result(s).\n\n"
            "## 1. Spatial anchors (UNITY)\n\nURL: " +
                site +
                "documentation/unity/spatial-anchors\n"
                "Fetch: `vorn docs fetch \"documentation/unity/spatial-anchors.md\"`\n\n"
                "Anchors keep virtual content in place.\n\n"
                "## 2. Native anchors\n\nURL: " +
                site +
                "llmstxt/documentation/native/anchors.md\n"
                "Fetch: `vorn docs fetch \"documentation/native/anchors.md\"`\n\n"
                "---\nTo fetch full content, run: `vorn docs fetch \"<path>\"`\n");

  auto plain = docs({"search", "anchors", "--format", "plain", "-c", "unity"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "Spatial anchors\tdocumentation/unity/spatial-anchors.md\n"
            "Native anchors\tdocumentation/native/anchors.md\n");
  // The category was typed as "unity" but goes out in the service's spelling.
  auto sent = nlohmann::json::parse(peer_->requests().back());
  EXPECT_EQ(sent["query"]["document_category"], "UNITY");

  auto json = docs({"search", "anchors", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto parsed = nlohmann::ordered_json::parse(json.out);
  // JSON passes on a count of 57, while the Markdown heading above counts the two results it
  // lists.
  EXPECT_EQ(parsed["count"], 57);
  // ordered_json keeps the keys as they were printed, so this pins their order too. Plain json
  // would sort them and put tags before url.
  EXPECT_EQ(parsed["results"][1].dump(),
            R"({"id":"doc-2","statement":"Native anchors","url":")" + site +
                R"(llmstxt/documentation/native/anchors.md","tags":["chunk:7","Native anchors"]})");
}

// The service's texts are shown, not obeyed: what they hold that a terminal
// would act on is escaped in every terminal form, and kept in JSON.
TEST_F(DocsCommandTest, TheServicesTextsAreShownNotObeyed) {
  const std::string site = peer_->origin() + "/pelinor/";
  auto md = docs({"search", "loud"});
  ASSERT_EQ(md.exit_code, 0) << md.err;
  // Newlines in the summary survive, since only the control characters are escaped. The escape in
  // the address also makes it other than plain, so the copy line takes single quotes.
  EXPECT_EQ(md.out,
            "# Documentation Search Results\n\nQuery: \"loud\"\n\nFound 1 result(s).\n\n"
            "## 1. Anchors\\u{1b}]0;PWN\\u{7} (UNITY\\u{7})\n\nURL: " +
                site +
                "documentation/a\\u{1b}[2Jb\n"
                "Fetch: `vorn docs fetch 'documentation/a\\u{1b}[2Jb.md'`\n\n"
                "Keep\\u{1b}[2J it.\nSecond line.\n\n"
                "---\nTo fetch full content, run: `vorn docs fetch \"<path>\"`\n");
  auto plain = docs({"search", "loud", "--format", "plain"});
  EXPECT_EQ(plain.out, "Anchors\\u{1b}]0;PWN\\u{7}\tdocumentation/a\\u{1b}[2Jb.md\n");
  auto json = docs({"search", "loud", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // Parsing undoes JSON's own escaping and gives back the service's exact characters.
  EXPECT_EQ(nlohmann::json::parse(json.out)["results"][0]["statement"], "Anchors\x1b]0;PWN\x07");

  auto api = docs({"api-search", "loud", "-p", "Unity"});
  ASSERT_EQ(api.exit_code, 0) << api.err;
  EXPECT_EQ(api.out,
            "Found 1 result(s) for 'loud' in Unity:\n\n"
            "[1.00] Grab\\u{1b}]0;PWN\\u{7} (class)\n    Makes\\u{1b}[2J it.\nMore text.\n\n");
  EXPECT_EQ(docs({"api-search", "loud", "-p", "Unity", "--format", "plain"}).out,
            "Grab\\u{1b}]0;PWN\\u{7} (class): 1\n");
}

// The line to copy runs one `vorn docs fetch` of that page, whatever its
// address holds: a plain one keeps its double quotes, any other is quoted
// for the shell. The address's own backslash shows doubled, as everywhere;
// the quoting's stays single, or the pasted line would not be one word.
TEST_F(DocsCommandTest, TheCopyLineIsOneShellWord) {
  const std::string site = peer_->origin() + "/pelinor/";
  auto md = docs({"search", "quote"});
  ASSERT_EQ(md.exit_code, 0) << md.err;
  // Inside single quotes the shell expands neither $( ) nor backticks. The quote before "b c"
  // closes the word, adds an escaped quote and opens it again, which prints as '\''. The second
  // address has one backslash, shown as two; being on another host, it is kept whole and gets no
  // .md.
  EXPECT_EQ(md.out,
            "# Documentation Search Results\n\nQuery: \"quote\"\n\nFound 2 result(s).\n\n"
            "## 1. Quoted\n\nURL: " +
                site +
                "documentation/a\"$(touch x)`id`'b c\n"
                "Fetch: `vorn docs fetch 'documentation/a\"$(touch x)`id`'\\''b c.md'`\n\n"
                "## 2. Elsewhere\n\nURL: https://elsewhere.invalid/x;y\\\\z\n"
                "Fetch: `vorn docs fetch 'https://elsewhere.invalid/x;y\\\\z'`\n\n"
                "---\nTo fetch full content, run: `vorn docs fetch \"<path>\"`\n");
}

// A page is read on a terminal: what it holds that a terminal would obey is
// shown escaped, its line ends and tabs kept. Piped, it goes on as it came.
TEST_F(DocsCommandTest, FetchFiltersThePageOnlyForATerminal) {
  // The literal is split after \x9b because a hex escape takes as many digits as follow, and the 2
  // of "2J" would join it. The bytes c2 9b are U+009B, the one-character form of ESC [.
  const std::string page =
      "# Loud\x1b]0;PWN\x07\r\n\n\tIndented\x1b]52;c;cHdu\x07 text.\rOver\n\xc2\x9b"
      "2J end\n";
  auto piped = docs({"fetch", "loud.md"});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, page);
  auto shown = run_vorn_on_terminal({"docs", "fetch", "loud.md"}, service_env());
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "# Loud\\u{1b}]0;PWN\\u{7}\r\n\n\tIndented\\u{1b}]52;c;cHdu\\u{7} text.\\u{d}Over\n"
            "\\u{9b}2J end\n");
  EXPECT_EQ(shown.err, "");
}

TEST_F(DocsCommandTest, UnknownCategoryFailsBeforeAnyRequest) {
  std::size_t before = requests();
  // The leading space is deliberate: the name is not trimmed, so it matches no category, and the
  // message shows it as a double space.
  auto r = docs({"search", "anchors", "-c", " unity"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: Unknown document category:  unity. Valid categories: ALL, UNITY, UNREAL, "
            "LUMIC_SDK, ANDROID, NATIVE, WEB, RESOURCES, DESIGN, POLICY\n");
  EXPECT_EQ(requests(), before);
}

TEST_F(DocsCommandTest, ApiReference) {
  auto search = docs({"api-search", "grab", "-p", "Unity"});
  ASSERT_EQ(search.exit_code, 0) << search.err;
  // The engine is echoed as typed but sent in lower case, as the request below shows. The second
  // entry has no description and still prints its indented, empty line.
  EXPECT_EQ(search.out,
            "Found 2 result(s) for 'grab' in Unity:\n\n"
            "[12.50] HandGrabInteractable (class)\n    Makes an object grabbable.\nMore text.\n\n"
            "[0.00] HandGrabInteractable.OnSelect (method)\n    \n\n");
  EXPECT_EQ(nlohmann::json::parse(peer_->requests().back())["query"]["platform"], "unity");

  auto details = docs({"api-details", "XQRInput", "-p", "unreal_ue5"});
  ASSERT_EQ(details.exit_code, 0) << details.err;
  EXPECT_EQ(details.out,
            "# XQRInput (class)\n\nReads controller input.\n\n## Children:\n\n"
            "- XQRInput.GetDown (method)\n- XQRInput.Button (member)\n");

  auto missing = docs({"api-details", "Nothing"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Error: Section not found: Nothing\n");

  std::size_t before = requests();
  auto bad = docs({"api-search", "grab", "-p", "godot"});
  EXPECT_EQ(bad.err,
            "Error: Unknown engine: godot. Valid engines: unity, unreal_ue4, unreal_ue5\n");
  EXPECT_EQ(requests(), before);

  auto stats = docs({"api-stats", "--format", "plain"});
  ASSERT_EQ(stats.exit_code, 0) << stats.err;
  // Only the engine names and their places at line starts are pinned, with unity first; the
  // figures after them are left open.
  EXPECT_EQ(stats.out.substr(0, 7), "unity: ");
  EXPECT_NE(stats.out.find("\nunreal_ue4: "), std::string::npos);
  EXPECT_NE(stats.out.find("\nunreal_ue5: "), std::string::npos);
}

TEST_F(DocsCommandTest, FetchPrintsThePageAsReceived) {
  std::size_t before = requests();
  for (auto format : {"table", "json", "plain"}) {
    auto r = docs({"fetch", "guide/intro.md", "--format", format});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The format makes no difference to a fetched page, and no newline is added after its last
    // line.
    EXPECT_EQ(r.out, "# guide/intro.md\n\nPage text.");
  }
  EXPECT_EQ(requests(), before + 3);
  auto last = nlohmann::json::parse(peer_->requests().back());
  EXPECT_EQ(last["path"], "/pelinor/llmstxt/guide/intro.md");
  // Fetching a page sends no credentials, unlike the search request in the proxy test.
  EXPECT_FALSE(last["headers"].contains("authorization"));

  auto missing = docs({"fetch", "missing.md"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: Failed to read response: HTTP 404 Not Found for " +
                             peer_->origin() + "/pelinor/llmstxt/missing.md\n");

  auto elsewhere = docs({"fetch", "https://elsewhere.invalid/page"});
  EXPECT_EQ(elsewhere.err, "Error: URL not allowed: https://elsewhere.invalid/page\n");
}

TEST_F(DocsCommandTest, ProxiedSearchKeepsTheTokenOutOfTheLog) {
  ProxyStandin proxy;
  auto r = docs({"-vvv", "search", "x"},
                {{"VORN_ENDPOINT_PALTO_API_BASE_URL", "https://palto.vexa.invalid"},
                 {"HTTPS_PROXY", proxy.address()}});
  EXPECT_EQ(r.exit_code, 1);
  // The proxy is given the host name to connect to, so the .invalid name needs no lookup here.
  // Exactly one CONNECT also means that the failed request is not tried again.
  EXPECT_EQ(proxy.request_lines(),
            std::vector<std::string>{"CONNECT palto.vexa.invalid:443 HTTP/1.1"});
  EXPECT_NE(r.err.find("Using HTTPS proxy: " + proxy.address()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-H \"Authorization: Bearer <token>\""), std::string::npos) << r.err;
  // Looks for the '|' character rather than the token itself, so one from any other source in the
  // log fails this check as well.
  EXPECT_EQ(r.err.find("|"), std::string::npos) << "the app token reached the log:\n" << r.err;
}

// libcurl and its chain of libraries cost every start; only a request loads
// it, and a library that cannot be loaded is named with the loader's reason.
TEST_F(DocsCommandTest, LibcurlIsLoadedByTheFirstRequest) {
  // LD_DEBUG=libs makes the dynamic loader report on standard error which libraries it searches
  // for and initialises.
  auto version = run_vorn({"--version"}, {{"LD_DEBUG", "libs"}});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.err.find("libcurl"), std::string::npos) << version.err;

  auto search = docs({"search", "anchors", "--format", "plain"}, {{"LD_DEBUG", "libs"}});
  EXPECT_EQ(search.exit_code, 0) << search.err;
  std::istringstream lines(search.err);
  bool initialised = false;
  for (std::string line; std::getline(lines, line);) {
    // Search lines name the library too, even for paths where it is not found, so only its
    // "calling init" line proves that it was loaded.
    initialised = initialised || (line.find("calling init: ") != std::string::npos &&
                                  line.ends_with("/libcurl.so.4"));
  }
  EXPECT_TRUE(initialised) << search.err;

  // A file of that name found first that is no library at all.
  TempDir dir;
  const auto impostor = dir.path() / "libcurl.so.4";
  // The temporary stream closes at the end of this statement, so the text is on disk before vorn
  // starts. Its 14 bytes are fewer than an ELF header, hence "file too short".
  std::ofstream(impostor) << "not a library\n";
  std::size_t before = requests();
  // The loader tries LD_LIBRARY_PATH before the system's folders, so the impostor hides the real
  // library.
  auto broken = docs({"search", "anchors"}, {{"LD_LIBRARY_PATH", dir.path().string()}});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err, "Error: HTTP request failed: the HTTP library could not be initialised: " +
                            impostor.string() + ": file too short\n");
  EXPECT_EQ(requests(), before);
}

}  // namespace
}  // namespace vorn::test
