// Release lookup: the token search, the Core Application query against a
// loopback fake of the platform Graph API, the channel choice, the appcast
// feed, and the install of a channel's build.
#include "installer/release.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/keychain.hpp"
#include "auth/profile_cache.hpp"
#include "installer/manifest.hpp"
#include "support/error_chain.hpp"
#include "support/proxy_standin.hpp"
#include "support/release_peer.hpp"
#include "support/scoped_env.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"
#include "support/web_peer.hpp"
#include "unit/installer/download_support.hpp"
#include "util/error.hpp"
#include "support/token.hpp"

namespace {

using namespace vorn::installer;
namespace fs = std::filesystem;
using nlohmann::json;
using vorn::auth::Keychain;
using vorn::auth::TokenKind;
using vorn::test::ScopedEnv;
using vorn::test::write_file;
using Lines = std::vector<std::string>;

using vorn::test::error_chain_of;

// Kept as a string because it is used as text throughout: the id in the query, the path of the
// feed and part of the error messages.
const std::string kKeldraLinux = "4410293856712059";

class Release : public ::testing::Test {
 protected:
  // Tokens go to a store in memory, so the tests neither read nor change the keychain of the user
  // who runs them. use_store hands back the store it replaces, which previous_ keeps for TearDown.
  void SetUp() override { previous_ = Keychain::use_store(std::make_shared<vorn::test::MemorySecretStore>()); }
  void TearDown() override { Keychain::use_store(previous_); }

  // The profile-token exchanges the account service saw.
  std::size_t exchanges() const { return accounts_.requests().size(); }

  // The two peers and the directory must be declared before env_, whose initializer asks them for
  // their addresses and path. Members are built in the order of declaration, so moving env_ up
  // would read objects that do not exist yet.
  vorn::test::ReleasePeer release_;
  vorn::test::WebPeer accounts_{VORN_ACCOUNT_PEER};
  vorn::test::TempDir dir_;
  // Service addresses lead to the loopback peers and the config directory to a temporary one. The
  // nullopt entries name settings that must not come in from the caller's shell: a token there
  // would change the search order, and a proxy would take requests away from the peers.
  ScopedEnv env_{{"VORN_ENDPOINT_VEXA_API_BASE_URL", release_.origin()},
                 {"VORN_ENDPOINT_VEXA_QDX_GRAPHAPI_BASE", accounts_.origin()},
                 {"VORN_APPCAST_URL", release_.feed_base()},
                 {"VORN_CONFIG_DIR", (dir_ / "config").string()},
                 {"VORN_OD", std::nullopt},
                 {"VORN_TOKEN", std::nullopt},
                 {"VORN_NO_KEYRING", std::nullopt},
                 {"VORN_DOWNLOAD_CONNECTIONS", std::nullopt},
                 {"HTTPS_PROXY", std::nullopt},
                 {"HTTP_PROXY", std::nullopt},
                 {"ALL_PROXY", std::nullopt},
                 {"http_proxy", std::nullopt},
                 {"https_proxy", std::nullopt},
                 {"all_proxy", std::nullopt}};
  std::shared_ptr<vorn::platform::SecretStore> previous_;
};

// Each row fills some of the places a token can come from and states which one wins and how many
// exchanges that costs. A stored profile token costs none, while an account token is first traded
// for a profile token: ACC7 becomes PROF-ACC7. The order is keychain profile, auth.json profile,
// keychain account, then the resolver.
TEST_F(Release, TokenSearchOrder) {
  struct Case {
    std::string what;
    std::optional<std::string> keychain_profile, keychain_account, auth_json, env_token;
    std::optional<std::string> token;
    std::size_t exchanges;
    // The account whose digest is stored beside the keychain's profile token. With PK made for
    // ACC1 but ACC7 in the keychain, PK is passed over and ACC7 is exchanged. Without a digest, as
    // in the first row, PK is taken as it is.
    std::optional<std::string> keychain_profile_made_for = {};
  };
  // auth.json carries the digest of the account and not the account token itself, so the last row
  // has to build its JSON from the computed value. It matches VORN_TOKEN=ENV1, which is why PF is
  // used there without an exchange.
  const std::string digest_env1 = vorn::auth::account_token_digest("ENV1");
  const Case cases[] = {
      {"keychain profile first", "PK", "ACC1", R"({"profile_token":"PF"})", "ENV1", "PK", 0},
      {"then auth.json's profile token", {}, "ACC1", R"({"user_token":"ACC1","profile_token":"PF"})", "ENV1",
       "PF", 0},
      {"then the keychain's account token, exchanged", {}, "ACC7", {}, "ENV1", "PROF-ACC7", 1},
      {"then the resolver's token, exchanged", {}, {}, {}, "ENV1", "PROF-ENV1", 1},
      {"an account token that cannot be exchanged is used as it is", {}, {}, R"({"user_token":"EXPIRED"})", {},
       "EXPIRED", 1},
      {"a keychain account token whose exchange fails twice", {}, "EXPIRED", {}, {}, "EXPIRED", 2},
      {"nothing anywhere", {}, {}, {}, {}, std::nullopt, 0},
      {"a keychain profile made for another account", "PK", "ACC7", {}, {}, "PROF-ACC7", 1, "ACC1"},
      {"a keychain profile made for the resolver's account", "PK", {}, {}, "ENV1", "PK", 0, "ENV1"},
      {"an old cache in auth.json is not for VORN_TOKEN", {}, {}, R"({"user_token":"ACC1","profile_token":"PF"})",
       "ENV1", "PROF-ENV1", 1},
      {"auth.json's profile made for the resolver's account", {}, {},
       R"({"profile_token":"PF","profile_token_account_sha256":")" + digest_env1 + "\"}", "ENV1", "PF", 0},
  };
  for (const auto& c : cases) {
    // Every case starts on a new, empty store; otherwise a token stored by one row would answer
    // the search of the next.
    SetUp();
    ScopedEnv env;
    if (c.keychain_profile) Keychain::store_token(TokenKind::Profile, vorn::test::token(*c.keychain_profile));
    if (c.keychain_profile_made_for) {
      Keychain::store_profile_account_digest(vorn::auth::account_token_digest(*c.keychain_profile_made_for));
    }
    if (c.keychain_account) Keychain::store_token(TokenKind::Account, vorn::test::token(*c.keychain_account));
    std::error_code ec;
    // Removes the auth.json of the row before. Rows without auth_json write no file, so a leftover
    // one would be found and used.
    fs::remove_all(dir_ / "config", ec);
    if (c.auth_json) write_file(dir_ / "config" / "auth.json", *c.auth_json);
    env.set("VORN_TOKEN", c.env_token);
    // The account peer keeps its requests over the whole loop, so only the difference belongs to
    // this case.
    const std::size_t before = exchanges();
    EXPECT_EQ(get_profile_token(), c.token) << c.what;
    EXPECT_EQ(exchanges() - before, c.exchanges) << c.what;
    TearDown();
  }
  // The search talks to the account service alone; a request to the release peer would mean that
  // it had started a lookup.
  EXPECT_EQ(release_.requests().size(), 0u);
}

// A reply with the gaps a client has to accept: an edge whose node is null, a binary with nulls in
// all fields but uri and version, and one with no uri or version and the other fields left out.
// The application's own latest_binary has a different uri, so a mix-up with a channel's binary
// would show.
const char* kApp = R"({"data":{"fetch_core_application":{"id":"77","display_name":"Tool",
  "latest_binary":{"uri":"https://x.invalid/latest","version":"9","version_code":9,"file_name":"t","size":"1","checksum_hash":null},
  "release_channels":{"edges":[{"node":null},
    {"node":{"channel_name":"LIVE","latest_supported_binary":{"uri":"u-live","version":"1.0","version_code":null,"file_name":null,"size":null,"checksum_hash":null}}},
    {"node":{"channel_name":"Alpha","latest_supported_binary":{"uri":null,"version":null}}}]}}}})";

TEST_F(Release, QueryRequestAndReplies) {
  release_.graphql("77", kApp);
  // Only Staged is asked for, yet the reply holds LIVE and Alpha and both are expected back. The
  // query does not filter what the service sends; picking the channel is left to
  // select_channel_release.
  auto app = query_core_application("77", Lines{"Staged"}, vorn::test::token("TOK"));
  auto requests = release_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/graphql");
  // The body is compared as text, so the order of the keys and the absence of spaces count as well
  // as the values.
  EXPECT_EQ(requests[0]["body"],
            R"({"client_doc_id":"241937620548819373064527710926","variables":{"channel_names":["Staged"],"id":"77"}})");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer TOK");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "vorn/1.0 (Vexa Vyrel Developer Tool)");

  // The edge without a node is left out; a null version reads as empty.
  ASSERT_TRUE(app);
  EXPECT_EQ(app->id, "77");
  ASSERT_EQ(app->channels.size(), 2u);
  EXPECT_EQ(app->channels[0].name, "LIVE");
  EXPECT_EQ(app->channels[0].binary->uri, "u-live");
  EXPECT_EQ(app->channels[1].binary->version, "");
  EXPECT_EQ(app->channels[1].binary->uri, std::nullopt);
  // Without a list of channels the channel_names key is left out altogether; it is not sent as
  // null or as an empty list.
  EXPECT_EQ(core_application_request_body("5", std::nullopt),
            R"({"client_doc_id":"241937620548819373064527710926","variables":{"id":"5"}})");
}

// Only an answer that says there is no such application is "not found"
// (none); a request that failed names its status, and a reply that holds
// errors in place of data, or is not an answer at all, is a failure too.
TEST_F(Release, RepliesThatAreNotAnApplication) {
  struct Case {
    std::string body;
    int status;
    std::optional<Lines> error;  // nullopt: "not found" (no application)
    bool found;
  };
  // Two prefixes keep the kinds of failure apart: the service refused or reported errors, or its
  // answer had the wrong shape.
  const std::string failed = "fetch__CoreApplication query failed: ";
  const std::string unreadable = "Failed to parse fetch__CoreApplication response: invalid type: ";
  // The status is judged before the body: a null application is "not found" with 200 but a failure
  // with 403. With 200, data that holds an application wins over errors beside it, and an empty
  // errors list counts as none. In the long body 2048 bytes are shown and 63488 counted, together
  // 65536, so counting stops at 64 KiB of the 102400 sent; hence "at least".
  const Case cases[] = {
      {"busy", 500, Lines{failed + "HTTP 500 Internal Server Error: busy"}, false},
      {"<html><body>Bad Gateway</body></html>\n", 502,
       Lines{failed + "HTTP 502 Bad Gateway: <html><body>Bad Gateway</body></html>"}, false},
      {"", 503, Lines{failed + "HTTP 503 Service Unavailable"}, false},
      {std::string("\x89PNG\0\0\0", 7), 500, Lines{failed + "HTTP 500 Internal Server Error: 7 bytes of binary data"},
       false},
      {std::string(100 * 1024, 'x'), 500,
       Lines{failed + "HTTP 500 Internal Server Error: " + std::string(2048, 'x') +
             "\n[at least 63488 more bytes not shown]"},
       false},
      {R"({"error":"expired"})", 401, Lines{failed + R"(HTTP 401 Unauthorized: {"error":"expired"})"}, false},
      {R"({"data":{"fetch_core_application":null}})", 403,
       Lines{failed + R"(HTTP 403 Forbidden: {"data":{"fetch_core_application":null}})"}, false},
      {"{}", 404, Lines{failed + "HTTP 404 Not Found: {}"}, false},
      {R"({"data":null})", 200, std::nullopt, false},
      {R"({"data":{"fetch_core_application":null}})", 200, std::nullopt, false},
      {R"({"data":{}})", 200, std::nullopt, false},
      {"{}", 200, std::nullopt, false},
      {R"({"errors":[{"message":"partial"},{"code":1}]})", 200, Lines{failed + "GraphQL errors: partial"}, false},
      {R"({"errors":[{"message":"no access"},{"message":"try later"}],"data":null})", 200,
       Lines{failed + "GraphQL errors: no access; try later"}, false},
      {R"({"errors":[{"message":"partial"}],"data":{"fetch_core_application":{"id":"1"}}})", 200, std::nullopt, true},
      {R"({"errors":[],"data":null})", 200, std::nullopt, false},
      {"[]", 200, Lines{unreadable + "sequence, expected struct GraphQLResponse"}, false},
      {R"({"data":"none"})", 200,
       Lines{unreadable + "string \"none\", expected struct VornFetchCoreApplicationData"}, false},
      {R"({"data":{"fetch_core_application":{"release_channels":{"edges":[null]}}}})", 200,
       Lines{"Failed to parse fetch__CoreApplication response: ExpectedValue(\"vorn_fetch_core_application."
             "fetch_core_application.release_channels.edges\")"},
       false},
      {"not json", 200, Lines{"Failed to parse response"}, false},
  };
  for (const auto& c : cases) {
    release_.graphql("88", c.body, c.status);
    std::optional<CoreApplicationRelease> app;
    auto chain = error_chain_of([&] { app = query_core_application("88", Lines{"Alpha"}, vorn::test::token("T")); });
    if (c.error) {
      // The chain must be long enough before its front is cut out below, or the iterator would run
      // past the end.
      ASSERT_GE(chain.size(), c.error->size()) << c.body;
      // Only the outer messages listed in the row are compared. Causes below them, such as the
      // JSON parser's own words for "not json", may follow without breaking the test.
      EXPECT_EQ(Lines(chain.begin(), chain.begin() + static_cast<long>(c.error->size())), *c.error) << c.body;
    } else {
      EXPECT_EQ(chain, Lines{"(no error)"}) << c.body;
      // No error alone is not enough: `found` tells an application that was read from a "not
      // found" that came back as none.
      EXPECT_EQ(app.has_value(), c.found) << c.body;
    }
  }
}

TEST(ChannelChoice, FirstMatchIgnoringAsciiCase) {
  // ReleaseBinary is filled by position: version comes first, uri third and checksum_hash fifth. A
  // change in the order of its fields has to be followed here and in the digest check below.
  auto binary = [](std::optional<std::string> uri, std::string version = "2.0") {
    return ReleaseBinary{version, std::nullopt, uri, std::nullopt, std::nullopt};
  };
  CoreApplicationRelease app;
  // Each entry is a near miss or a trap. ALPHA differs from the wanted name only in case and
  // matches, while "Staged " has a space at its end and does not. The live entry without a binary
  // stands before a Live one that has one: the first match decides, so the result is an error and
  // not u-second.
  app.channels = {{"ALPHA", binary("u-alpha")},
                  {"Staged ", binary("u-space")},
                  {"live", std::nullopt},
                  {"Live", binary("u-second")}};
  struct Case {
    ReleaseChannel channel;
    std::string outcome;
  };
  // A row's outcome is either the url or the text of the InstallError, since the loop puts both
  // into one string. The messages spell the channel as the enum does, `Live`, and not as the reply
  // did.
  const Case cases[] = {
      {ReleaseChannel::Alpha, "u-alpha"},
      {ReleaseChannel::Staged,
       "Channel `Staged` not found for Tool (app 5). The channel may not exist or your account may not have access."},
      {ReleaseChannel::Live, "No binary published on `Live` channel for Tool (app 5)."},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = select_channel_release(app, c.channel, "Tool", "5").url;
    } catch (const InstallError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.outcome);
  }
  // A binary that is present but has no uri gets its own message, different from the one for a
  // channel with no binary.
  app.channels = {{"alpha", binary(std::nullopt)}};
  EXPECT_EQ(error_chain_of([&] { select_channel_release(app, ReleaseChannel::Alpha, "Tool", "5"); }),
            Lines{"Binary on `Alpha` channel has no download URI for Tool."});
  // The service's digest goes along only when it is an MD5.
  app.channels = {{"Alpha", ReleaseBinary{"1", std::nullopt, "u", std::nullopt, "0123456789ABCDEF0123456789abcdef"}}};
  // The digest is accepted in either case and handed on in lower case, so that it can be compared
  // as text with a computed one.
  EXPECT_EQ(select_channel_release(app, ReleaseChannel::Alpha, "Tool", "5").checksum,
            "0123456789abcdef0123456789abcdef");
  // This is not 32 hex digits, so it is dropped without an error and the release can still be
  // used.
  app.channels[0].binary->checksum_hash = "sha256:00";
  EXPECT_EQ(select_channel_release(app, ReleaseChannel::Alpha, "Tool", "5").checksum, std::nullopt);
}

// The feed is searched as text and not parsed as XML. The first `url="` anywhere counts, even in
// an element before the enclosure or as the end of `fileurl="`, and so does the first
// `sparkle:version="` with double quotes.
TEST(Appcast, AttributeSearch) {
  struct Case {
    std::string what, xml, outcome;
  };
  // The five named entities are decoded in one pass: `&amp;lt;` becomes `&lt;` and must not go on
  // to become `<`. Numeric references, other names and an `&amp` without its semicolon stay as
  // written. The first item is taken whatever its version, and a value without a closing quote
  // counts as missing.
  const Case cases[] = {
      {"plain item", R"(<item><enclosure url="https://h/t.zip" sparkle:version="1.2"/></item>)",
       "1.2 https://h/t.zip"},
      {"an element before the enclosure",
       R"(<link url="https://h/notes"/><enclosure url="https://h/t.zip" sparkle:version="3"/>)", "3 https://h/notes"},
      {"fileurl counts", R"(<x fileurl="https://h/f"/><enclosure url="https://h/t" sparkle:version="4"/>)",
       "4 https://h/f"},
      {"entities decoded", R"(<enclosure url="https://h/t?a=1&amp;b=2" sparkle:version="5&lt;&gt;&quot;&apos;"/>)",
       "5<>\"' https://h/t?a=1&b=2"},
      {"decoded once", R"(<enclosure url="https://h/t?q=&amp;lt;" sparkle:version="5"/>)", "5 https://h/t?q=&lt;"},
      {"other references stay", R"(<enclosure url="https://h/t?a&b=&#38;&nbsp;&amp" sparkle:version="5"/>)",
       "5 https://h/t?a&b=&#38;&nbsp;&amp"},
      {"first item wins",
       R"(<item><enclosure url="u1" sparkle:version="2"/></item><item><enclosure url="u0" sparkle:version="1"/></item>)",
       "2 u1"},
      {"single-quoted version", R"(<enclosure url="https://h/t" sparkle:version='6'/>)",
       "Appcast XML missing sparkle:version attribute"},
      {"version as an element", R"(<sparkle:version>7</sparkle:version><enclosure url="https://h/t"/>)",
       "Appcast XML missing sparkle:version attribute"},
      {"no closing quote", R"(<enclosure sparkle:version="8" url="https://h/t)",
       "Appcast XML missing url attribute in enclosure"},
      {"no url", R"(<enclosure sparkle:version="9"/>)", "Appcast XML missing url attribute in enclosure"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // A row's outcome is the version, a space and the url, or else the message of the error, so
      // one string covers both.
      auto [version, url] = parse_appcast(c.xml);
      got = version + " " + url;
    } catch (const InstallError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.outcome) << c.what;
  }
}

TEST_F(Release, FeedAddressStatusAndSilence) {
  // The peer's base already ends in a slash, while the one set in the block below does not. Both
  // must give exactly one slash before the id and one after it.
  EXPECT_EQ(appcast_url("42"), release_.feed_base() + "42/");
  {
    // Held in its own block so that the peer's address is back before the fetches that follow.
    ScopedEnv env{{"VORN_APPCAST_URL", "https://feeds.example.invalid/sparkle-updates"}};
    EXPECT_EQ(appcast_url("42"), "https://feeds.example.invalid/sparkle-updates/42/");
  }
  release_.feed("42", vorn::test::appcast_feed("1.5", "https://h/t.zip"));
  EXPECT_EQ(fetch_appcast("42"), std::make_pair(std::string("1.5"), std::string("https://h/t.zip")));
  EXPECT_EQ(release_.requests().back()["path"], "/sparkle-updates/42/");
  // The feed is read without credentials, so a request that carried an authorization header would
  // be giving a token away for nothing.
  EXPECT_FALSE(release_.requests().back()["headers"].contains("authorization"));

  // No feed was set up for 43, so the peer answers 404; the message names both the status and the
  // app.
  EXPECT_EQ(error_chain_of([&] { fetch_appcast("43"); }), Lines{"Appcast feed returned status 404 Not Found for app 43"});

  // A feed server that never answers ends the command at the limit.
  release_.silent_feed("44");
  const auto start = std::chrono::steady_clock::now();
  // The limits are passed in short so that the test does not have to sit through the usual ones.
  // The bound of 10 s below leaves a slow machine room over the 2 s and 1 s given here.
  auto chain = error_chain_of([&] { fetch_appcast("44", AppcastLimits{std::chrono::seconds(2), std::chrono::seconds(1)}); });
  EXPECT_EQ(chain.front(), "Failed to fetch appcast feed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Installs of the keldra build (a bare program on this platform).
class ChannelInstall : public Release {
 protected:
  KnownTool keldra() const { return *find_known_tool("keldra"); }
  // Runs one install and returns what it printed. When the install throws, the capture is ended
  // before the exception goes on: GoogleTest allows one stdout capture at a time, so one left open
  // would abort the next call, and the Failures test makes several in a row.
  std::string install(ReleaseChannel channel, const std::optional<std::string>& token) {
    testing::internal::CaptureStdout();
    try {
      install_from_core_application(keldra(), "keldra", ToolPlatform::LinuxX64, channel,
                                    vorn::test::optional_token(token),
                                    InstallFlags{false, false, false, 4});
    } catch (...) {
      testing::internal::GetCapturedStdout();
      throw;
    }
    return testing::internal::GetCapturedStdout();
  }
  // Returns a copy because the manifest is local to this call, and a pointer into it would be left
  // dangling. None means that the manifest has no entry for keldra.
  std::optional<InstalledTool> recorded() const {
    auto m = ToolManifest::load();
    auto* e = m.get("keldra");
    return e ? std::optional<InstalledTool>(*e) : std::nullopt;
  }
  // Builds the service's answer with one channel whose binary lies on the release peer, so the
  // download is seen there too. The edges value has an extra pair of braces: nlohmann/json turns a
  // list of key and value pairs into an object, and the outer pair makes it an array of one.
  std::string app_reply(const std::string& channel, const std::string& checksum) const {
    return json{{"data",
                 {{"fetch_core_application",
                   {{"id", kKeldraLinux},
                    {"release_channels",
                     {{"edges",
                       {{{"node",
                          {{"channel_name", channel},
                           {"latest_supported_binary",
                            {{"uri", release_.file_url("xqr-keldra")}, {"version", "2.1"},
                             {"checksum_hash", checksum}}}}}}}}}}}}}}}
        .dump();
  }
  // The build is installed as it is, without unpacking, so the installed file must equal these
  // bytes.
  const std::string program_ = "#!/bin/sh\necho keldra\n";
};

TEST_F(ChannelInstall, LiveReadsTheFeedAndSendsNoToken) {
  release_.file("xqr-keldra", program_);
  release_.feed(kKeldraLinux, vorn::test::appcast_feed("2.0.1", release_.file_url("xqr-keldra")));
  // A token is given on purpose: the Live channel must leave it unused, which the header check
  // below proves for the feed and the download alike.
  const std::string out = install(ReleaseChannel::Live, "GIVEN");
  const fs::path dir = dir_ / "config" / "tools" / "keldra";
  // Only the start and the end of the output are fixed; what the download prints in between may
  // change.
  EXPECT_TRUE(out.starts_with("\nResolving Keldra CLI version (channel: Live)...\n"
                              "Latest version: 2.0.1 (Keldra CLI, channel: Live)\n"))
      << out;
  EXPECT_TRUE(out.ends_with("\nSuccessfully installed Keldra CLI v2.0.1 to " + dir.string() + "\n")) << out;
  EXPECT_EQ(vorn::test::read_file(dir / "xqr-keldra"), program_);
  for (const auto& r : release_.requests()) EXPECT_FALSE(r["headers"].contains("authorization")) << r;
  EXPECT_EQ(exchanges(), 0u);
  auto entry = recorded();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->version, "2.0.1");
  EXPECT_EQ(entry->install_path, dir);
  // The feed gives a version and a url but no digest, so the recorded MD5 is that of the
  // downloaded bytes. For the same reason file_name and version_code stay empty.
  EXPECT_EQ(entry->checksum, vorn::test::md5_hex(program_));
  EXPECT_EQ(entry->file_name, std::nullopt);
  EXPECT_EQ(entry->version_code, std::nullopt);
  // The copy in the downloads directory must be gone once the program is in place.
  EXPECT_FALSE(fs::exists(dir_ / "config" / "tools" / "downloads" / "xqr-keldra"));
}

TEST_F(ChannelInstall, AlphaWithAGivenTokenQueriesAndDownloadsWithIt) {
  release_.file("xqr-keldra", program_);
  // The reply spells the channel in lower case, so this also runs the match without regard to case
  // through a whole install.
  release_.graphql(kKeldraLinux, app_reply("alpha", vorn::test::md5_hex(program_)));
  install(ReleaseChannel::Alpha, "GIVEN");
  auto requests = release_.requests();
  // The query comes first and the remaining requests fetch the build, the last of them being the
  // GET checked below. All three must carry the given token.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r["headers"]["authorization"], "Bearer GIVEN") << r;
  EXPECT_EQ(requests[2]["method"].get<std::string>() + " " + requests[2]["path"].get<std::string>(),
            "GET /files/xqr-keldra");
  // A token that is handed in is used as it stands, with no exchange at the account service.
  EXPECT_EQ(exchanges(), 0u);
  EXPECT_EQ(recorded()->version, "2.1");
}

// The account's token goes with a download only where it cannot be read on
// the way: https, or this machine. A build on a plain http host elsewhere is
// fetched without it.
TEST_F(ChannelInstall, PlainHttpBuildIsFetchedWithoutTheToken) {
  vorn::test::ProxyStandin proxy;
  // Overrides the fixture's empty HTTP_PROXY. Names under .invalid never resolve, so the build can
  // be fetched only through the proxy, where the request heads can be read.
  ScopedEnv via{{"HTTP_PROXY", "http://" + proxy.address()}};
  const std::string url = "http://builds.example.invalid/files/xqr-keldra";
  // Written out here because app_reply points at the loopback peer, where the token may be sent.
  // There is no checksum_hash, so the bytes that come through the proxy have no service digest to
  // match.
  release_.graphql(kKeldraLinux, json{{"data",
                                       {{"fetch_core_application",
                                         {{"id", kKeldraLinux},
                                          {"release_channels",
                                           {{"edges",
                                             {{{"node",
                                                {{"channel_name", "alpha"},
                                                 {"latest_supported_binary",
                                                  {{"uri", url}, {"version", "2.1"}}}}}}}}}}}}}}}
                                         .dump());
  install(ReleaseChannel::Alpha, "GIVEN");
  auto heads = proxy.request_heads();
  // Without any request the loop below would pass with nothing checked.
  ASSERT_FALSE(heads.empty());
  for (const auto& head : heads) {
    // A request through a proxy names the full url in its first line. As every head must name the
    // build, a query that went through the proxy would fail here too.
    EXPECT_NE(head.find(" " + url + " HTTP/1.1\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
    // Looks for the token's text anywhere in the head, so it would be found under another header
    // or in the address as well.
    EXPECT_EQ(head.find("GIVEN"), std::string::npos) << head;
  }
  // The query to the loopback peer still carries the token, which shows that it was held back for
  // the download alone.
  EXPECT_EQ(release_.requests()[0]["headers"]["authorization"], "Bearer GIVEN");
  EXPECT_EQ(recorded()->version, "2.1");
}

TEST_F(ChannelInstall, Failures) {
  struct Case {
    std::string what;
    ReleaseChannel channel;
    std::optional<std::string> token;
    std::function<void()> serve;
    // An empty chain means that the wording is left open: some message in the chain must then name
    // the digest that the service gave.
    Lines chain;
    // Counts how far the install got: 0 when it stops before the query, 1 when the query ends it,
    // and 3 when the build was fetched and then refused.
    std::size_t requests;
  };
  const std::string md5_of_other = vorn::test::md5_hex("something else");
  const Case cases[] = {
      {"no token for Staged", ReleaseChannel::Staged, std::nullopt, [] {},
       {"Authentication required for Staged channel. Run `vorn auth login` first."}, 0},
      {"the query is refused", ReleaseChannel::Alpha, "T",
       [this] { release_.graphql(kKeldraLinux, "{}", 401); },
       {"fetch__CoreApplication query failed: HTTP 401 Unauthorized: {}"}, 1},
      {"the service fails", ReleaseChannel::Staged, "T",
       [this] { release_.graphql(kKeldraLinux, "upstream timed out", 504); },
       {"fetch__CoreApplication query failed: HTTP 504 Gateway Timeout: upstream timed out"}, 1},
      {"there is no such application", ReleaseChannel::Alpha, "T",
       [this] { release_.graphql(kKeldraLinux, R"({"data":{"fetch_core_application":null}})"); },
       {"Core Application 4410293856712059 not found for Keldra CLI"}, 1},
      {"the channel is missing", ReleaseChannel::Staged, "T",
       [this] { release_.graphql(kKeldraLinux, app_reply("Alpha", "")); },
       {"Channel `Staged` not found for Keldra CLI (app 4410293856712059). The channel may not exist or your "
        "account may not have access."},
       1},
      {"the download does not match the service's digest", ReleaseChannel::Alpha, "T",
       [&] {
         release_.file("xqr-keldra", program_);
         release_.graphql(kKeldraLinux, app_reply("Alpha", md5_of_other));
       },
       {}, 3},
  };
  for (const auto& c : cases) {
    c.serve();
    // The peer's request list grows over the cases, so each one is measured from here.
    const std::size_t before = release_.requests().size();
    auto chain = error_chain_of([&] { install(c.channel, c.token); });
    if (c.chain.empty()) {
      EXPECT_NE(chain, Lines{"(no error)"}) << c.what;
      bool names_checksum = false;
      for (const auto& m : chain) names_checksum |= m.find(md5_of_other) != std::string::npos;
      EXPECT_TRUE(names_checksum) << c.what << ": " << chain.front();
    } else {
      EXPECT_EQ(chain, c.chain) << c.what;
    }
    EXPECT_EQ(release_.requests().size() - before, c.requests) << c.what;
    // The cases share one config directory, so a record or program left by any of them would also
    // show in those after it. For the digest mismatch this proves that the fetched file is checked
    // before it is installed.
    EXPECT_FALSE(recorded()) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "config" / "tools" / "keldra" / "xqr-keldra")) << c.what;
  }
  // Holds for the case without a token too: the install reports that a login is needed and does
  // not try to obtain a token from the account service.
  EXPECT_EQ(exchanges(), 0u);
}

}  // namespace
