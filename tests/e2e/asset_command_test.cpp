/*
 * Runs the vorn program's asset search against a fake account service and checks three things:
 * what it prints, which requests reach the service, and which token each request carries. A search
 * with an account token first trades it at /graphql for a profile token, caches that in the
 * keychain or auth.json, and sends it with the search. When there is no account token, or the
 * trade fails, a built-in client token is sent instead. In each test the peer must be attached to
 * the runner before the first run, and its request list grows over all runs of that test, so later
 * indexes and counts include earlier runs.
 */
#include <gtest/gtest.h>

#include <regex>

#include "support/account_peer.hpp"
#include "support/secret_service.hpp"
#include "support/vorn_runner.hpp"

namespace {

using vorn::test::AccountPeer;
using vorn::test::VornRunner;

// Compared byte for byte: the first two columns are padded to 20 and 40 characters plus one space
// between columns, while the last one has no trailing spaces.
const std::string kTable =
    "Found 2 asset(s) for \"red car\":\n\n"
    "ID                   Name                                     Format\n"
    "-------------------- ---------------------------------------- ----------\n"
    "m-1                  red car one                              GLB, FBX\n"
    "m-2                  red car two                              GLB\n";

TEST(AssetCommand, WithoutSignInUsesTheDefaultClientToken) {
  AccountPeer peer;
  VornRunner vorn;
  peer.attach(vorn);
  vorn.set_env("VORN_NO_KEYRING", "1");
  auto r = vorn.run({"asset", "search", "red car", "-v"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kTable);
  EXPECT_NE(r.err.find("Auth unavailable (No authentication token found.\\u{a}Please authenticate "
                       "first: vorn auth login), using default client token"),
            std::string::npos)
      << r.err;
  auto requests = peer.requests();
  // Exactly one request: with no account token to trade, no exchange is attempted before the
  // search.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/vexa_plim_v2_search_sync");
  // Only the token's shape is checked. regex_match must cover the whole header, so nothing may
  // follow the last bar.
  EXPECT_TRUE(std::regex_match(requests[0]["headers"]["authorization"].get<std::string>(),
                               std::regex(R"(OAuth [A-Z]{2}\|\d{15}\|)")));
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  // The body is compared as text, so member order counts, and so does top_k being a string.
  // Without -c the search asks for 5.
  EXPECT_EQ(requests[0]["body"], R"({"search_text":"red car","top_k":"5"})");
}

// The service's names are shown, not obeyed, in both terminal forms.
TEST(AssetCommand, TheServicesTextsAreShownNotObeyed) {
  AccountPeer peer;
  VornRunner vorn;
  peer.attach(vorn);
  vorn.set_env("VORN_NO_KEYRING", "1");
  auto table = vorn.run({"asset", "search", "loud"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.out,
            "Found 1 asset(s) for \"loud\":\n\n"
            "ID                   Name                                     Format\n"
            "-------------------- ---------------------------------------- ----------\n"
            "m\\u{1b}[2J           Car\\u{1b}]0;PWN\\u{7}                     GLB, FBX\n");
  auto plain = vorn.run({"asset", "search", "loud", "--format", "plain"});
  // The id is also part of the asset addresses, so the escaping has to cover those lines as well.
  EXPECT_EQ(plain.out,
            "Found 1 assets for \"loud\":\n\n1. Car\\u{1b}]0;PWN\\u{7} (m\\u{1b}[2J)\n"
            "   GLB: https://assets.invalid/m\\u{1b}[2J.glb\n"
            "   FBX: https://assets.invalid/m\\u{1b}[2J.fbx\n"
            "   Preview: https://assets.invalid/m\\u{1b}[2J.png\n\n");
}

TEST(AssetCommand, ProfileTokenCachedInAuthFile) {
  AccountPeer peer;
  VornRunner vorn;
  peer.attach(vorn);
  vorn.set_env("VORN_NO_KEYRING", "1");
  vorn.set_env("VORN_TOKEN", "ACC1");
  auto r = vorn.run({"asset", "search", "chair", "--json", "-c", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto out = nlohmann::json::parse(r.out);
  EXPECT_EQ(out["query"], "chair");
  // A count of 0 is accepted and reported as given; it does not cut the list, which still holds
  // both assets.
  EXPECT_EQ(out["requested_count"], 0);
  EXPECT_EQ(out["assets"].size(), 2u);
  EXPECT_EQ(peer.request_lines(),
            (std::vector<std::string>{"POST /graphql", "POST /vexa_plim_v2_search_sync"}));
  auto requests = peer.requests();
  // The two tokens travel under different schemes: the account token as Bearer to the exchange,
  // the profile token as OAuth to the search.
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer ACC1");
  EXPECT_EQ(requests[1]["headers"]["authorization"], "OAuth PROF-ACC1");
  const auto auth = vorn.config_dir() / "auth.json";
  EXPECT_EQ(vorn::test::file_mode(auth), 0600u);
  EXPECT_EQ(nlohmann::json::parse(vorn::test::read_file(auth))["profile_token"], "PROF-ACC1");
  // The token never reaches the log, even at the most verbose level.
  auto again = vorn.run({"asset", "search", "chair", "-vvv"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // Two requests from the first run plus one search from this one.
  EXPECT_EQ(peer.request_lines().size(), 3u);  // no second exchange
  EXPECT_EQ(again.err.find("PROF-ACC1"), std::string::npos) << again.err;
}

TEST(AssetCommand, ProfileTokenCachedInKeychain) {
  // Declared before the runner, so it is destroyed after it and the keychain outlasts every run.
  vorn::test::PrivateKeyring keyring;
  AccountPeer peer;
  VornRunner vorn;
  peer.attach(vorn);
  for (const auto& [name, value] : keyring.env()) vorn.set_env(name, value);
  vorn.set_env("VORN_TOKEN", "ACC2");
  ASSERT_EQ(vorn.run({"asset", "search", "chair"}).exit_code, 0);
  ASSERT_EQ(vorn.run({"asset", "search", "chair"}).exit_code, 0);
  EXPECT_EQ(peer.request_lines(),
            (std::vector<std::string>{"POST /graphql", "POST /vexa_plim_v2_search_sync",
                                      "POST /vexa_plim_v2_search_sync"}));
  // Index 2 is the second run's search, whose token can only have come from the keychain, as no
  // exchange preceded it.
  EXPECT_EQ(peer.requests()[2]["headers"]["authorization"], "OAuth PROF-ACC2");
  // The token is kept in one store: once the keychain has taken it, no copy goes to the file.
  EXPECT_FALSE(std::filesystem::exists(vorn.config_dir() / "auth.json"));
}

// Two accounts, one after the other: each search carries the profile token
// of its own account, whichever store caches it.
TEST(AssetCommand, CachedProfileTokenServesOnlyItsAccount) {
  for (const bool keychain : {true, false}) {
    // Filled only on the keychain turn. The peer and the runner are new on each turn too, so
    // neither cache nor request count carries over.
    std::optional<vorn::test::PrivateKeyring> keyring;
    AccountPeer peer;
    VornRunner vorn;
    peer.attach(vorn);
    if (keychain) {
      keyring.emplace();
      for (const auto& [name, value] : keyring->env()) vorn.set_env(name, value);
    } else {
      vorn.set_env("VORN_NO_KEYRING", "1");
    }
    std::vector<std::string> sent;
    // The return to A2 matters: by then B3's token was cached last, and serving it would put A2's
    // search under the wrong account.
    for (const char* account : {"A2", "B3", "A2"}) {
      vorn.set_env("VORN_TOKEN", account);
      auto r = vorn.run({"asset", "search", "chair"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      // The search is the last request of a run, after any exchange, so back() is the one to look
      // at.
      sent.push_back(peer.requests().back()["headers"]["authorization"]);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"OAuth PROF-A2", "OAuth PROF-B3", "OAuth PROF-A2"}))
        << (keychain ? "keychain" : "auth.json");
    // Each account's first search minted its token: no search went without.
    EXPECT_EQ(peer.request_lines().size(), 6u);
  }
}

// A cache from before the account was recorded beside it: it serves the
// account token stored with it, never another one from VORN_TOKEN.
TEST(AssetCommand, OldProfileCacheServesOnlyTheStoredAccount) {
  AccountPeer peer;
  VornRunner vorn;
  peer.attach(vorn);
  vorn.set_env("VORN_NO_KEYRING", "1");
  // PROF-OLD differs from the PROF-ACC1 an exchange would give, so the header below shows that the
  // cached token was used.
  vorn::test::write_file(vorn.config_dir() / "auth.json",
                         R"({"user_token":"ACC1","profile_token":"PROF-OLD"})");
  ASSERT_EQ(vorn.run({"asset", "search", "chair"}).exit_code, 0);
  EXPECT_EQ(peer.request_lines(), (std::vector<std::string>{"POST /vexa_plim_v2_search_sync"}));
  EXPECT_EQ(peer.requests()[0]["headers"]["authorization"], "OAuth PROF-OLD");

  // VORN_TOKEN takes precedence over the stored ACC1, so the cached profile token no longer
  // belongs to the account in use and a new exchange is due.
  vorn.set_env("VORN_TOKEN", "B3");
  ASSERT_EQ(vorn.run({"asset", "search", "chair"}).exit_code, 0);
  EXPECT_EQ(peer.request_lines(),
            (std::vector<std::string>{"POST /vexa_plim_v2_search_sync", "POST /graphql",
                                      "POST /vexa_plim_v2_search_sync"}));
  EXPECT_EQ(peer.requests()[2]["headers"]["authorization"], "OAuth PROF-B3");
}

TEST(AssetCommand, FailedExchangeFallsBackAndFailuresAreReported) {
  AccountPeer peer;
  VornRunner vorn;
  peer.attach(vorn);
  vorn.set_env("VORN_NO_KEYRING", "1");
  vorn.set_env("VORN_TOKEN", "NOPROFILE");
  auto r = vorn.run({"asset", "search", "empty", "--format", "plain"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "No assets found matching \"empty\"\n");
  // Request 0 is the failed exchange and request 1 the search, which carries the default client
  // token and not the account token.
  EXPECT_TRUE(std::regex_match(peer.requests()[1]["headers"]["authorization"].get<std::string>(),
                               std::regex(R"(OAuth [A-Z]{2}\|\d{15}\|)")));

  struct Case {
    const char* query;
    const char* cause;
  };
  // The query text makes the peer fail in the given way. Subcode 4778001 is reported as a
  // permission problem, while subcode 7 stays a general API error.
  const Case cases[] = {
      {"status:429", "API error: Rate limited: retry after 60 seconds"},
      {"status:503", "API error: Server error: Server returned 503 Service Unavailable"},
      {"subcode:4778001", "Permission denied: Your account does not have access to this feature"},
      {"subcode:7", "API error: refused"},
  };
  for (const auto& c : cases) {
    // VORN_TOKEN is still NOPROFILE here; with -q, stderr holds the error alone and can be
    // compared whole.
    auto failed = vorn.run({"asset", "search", c.query, "-q"});
    EXPECT_EQ(failed.exit_code, 1) << c.query;
    EXPECT_EQ(failed.out, "") << c.query;
    EXPECT_EQ(failed.err,
              std::string("Error: Failed to search for assets\n\nCaused by:\n    ") + c.cause + "\n")
        << c.query;
  }
}

}  // namespace
