/*
 * Checks how an account token is exchanged for a profile token, how the result is cached, and how
 * user details are fetched, all against a local peer and replaceable secret stores. With the cache
 * allowed, the exchange looks in the keychain, then in auth.json, and sends a request when neither
 * holds a token belonging to the account asked for. A new token goes to the keychain, or to
 * auth.json when the keychain refuses, together with a digest of its account token. The peer
 * answers with "PROF-" plus the account token, so the result and the request count together show
 * whether a token was cached or minted.
 */
#include "auth/account_api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/config_file.hpp"
#include "auth/keychain.hpp"
#include "auth/profile_cache.hpp"
#include "support/scoped_env.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"
#include "support/web_peer.hpp"
#include "util/error.hpp"
#include "support/token.hpp"

namespace {

using vorn::auth::Keychain;
using vorn::auth::OAuthError;
using vorn::auth::TokenKind;
using vorn::test::ScopedEnv;

// The secret store is process-wide state, so each test swaps in its own and puts the old one back.
// The peer is a plain member here, which gives each test a request count that starts at zero.
class AccountApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // use_store returns the store it replaces; keeping it is what lets TearDown restore it.
    previous_ = Keychain::use_store(std::make_shared<vorn::test::MemorySecretStore>());
  }
  void TearDown() override { Keychain::use_store(previous_); }

  std::size_t requests() const { return peer_.requests().size(); }

  // Declaration order matters: env_ below reads peer_.origin() and dir_.path() in its initializer,
  // so both must be constructed first. Destruction runs the other way, so the environment is
  // restored before the folder and the peer go.
  vorn::test::WebPeer peer_{VORN_ACCOUNT_PEER};
  vorn::test::TempDir dir_;
  // Points the endpoint at the peer and the configuration at the temporary folder. The other
  // variables are cleared so that a developer's own proxy or keyring setting cannot change which
  // path a test takes.
  ScopedEnv env_{{"VORN_ENDPOINT_VEXA_QDX_GRAPHAPI_BASE", peer_.origin()},
                 {"VORN_CONFIG_DIR", dir_.path().string()},
                 {"VORN_NO_KEYRING", std::nullopt},
                 {"HTTPS_PROXY", std::nullopt},
                 {"HTTP_PROXY", std::nullopt},
                 {"ALL_PROXY", std::nullopt},
                 {"http_proxy", std::nullopt},
                 {"https_proxy", std::nullopt},
                 {"all_proxy", std::nullopt}};
  std::shared_ptr<vorn::platform::SecretStore> previous_;
};

// Joins the messages of a nested exception from the outermost inwards, as in "Failed to fetch ...
// / User info fetch failed: ...", so one comparison covers the whole chain.
std::string chain(const std::exception& e) {
  std::string out;
  for (const auto& m : vorn::error_chain(e)) out += (out.empty() ? "" : " / ") + m;
  return out;
}

TEST_F(AccountApi, ExchangeCache) {
  // A keychain hit: no request, and auth.json (broken here) is not read.
  vorn::test::write_file(dir_ / "auth.json", "{broken");
  // No digest is recorded here, so this account token stored beside the profile token is what ties
  // "cached-k" to ACC1.
  Keychain::store_token(TokenKind::Account, vorn::test::token("ACC1"));
  Keychain::store_token(TokenKind::Profile, vorn::test::token("cached-k"));
  EXPECT_EQ(vorn::auth::exchange_account_for_profile_token(vorn::test::token("ACC1"), true), "cached-k");
  EXPECT_EQ(requests(), 0u);

  // A file hit.
  Keychain::delete_token(TokenKind::Profile);
  // In the file user_token plays the same part: it matches the account asked for, so profile_token
  // may be used.
  vorn::test::write_file(dir_ / "auth.json", R"({"user_token":"ACC1","profile_token":"cached-f"})");
  EXPECT_EQ(vorn::auth::exchange_account_for_profile_token(vorn::test::token("ACC1"), true), "cached-f");
  EXPECT_EQ(requests(), 0u);

  // Without the cache: a request even though both stores hold a token, and
  // neither is written.
  Keychain::store_token(TokenKind::Profile, vorn::test::token("cached-k"));
  EXPECT_EQ(vorn::auth::exchange_account_for_profile_token(vorn::test::token("ACC1"), false), "PROF-ACC1");
  // The count runs through the whole test, so this is the first request of all: the two cache hits
  // above sent none.
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(Keychain::get_token(TokenKind::Profile), "cached-k");
  EXPECT_EQ(vorn::auth::read_profile_token_from_config(), "cached-f");

  // A miss mints (the first of two tokens) and caches in the keychain.
  Keychain::delete_token(TokenKind::Profile);
  std::filesystem::remove(dir_ / "auth.json");
  EXPECT_EQ(vorn::auth::exchange_account_for_profile_token(vorn::test::token("ACC9"), true), "PROF-ACC9");
  EXPECT_EQ(Keychain::get_token(TokenKind::Profile), "PROF-ACC9");
  // The digest has to be stored with the token. The keychain still holds ACC1 as its account, and
  // going by that alone would tie the new token to the wrong one.
  EXPECT_EQ(Keychain::get_profile_account_digest(), vorn::auth::account_token_digest("ACC9"));
  // The file is a fallback: once the keychain has taken the token, auth.json must not be created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "auth.json"));
  auto body = nlohmann::json::parse(peer_.requests().back())["body"].get<std::string>();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(body.rfind("doc=mutation+QDXNuxCreateProfileTokenMutation", 0), 0u) << body;
  EXPECT_NE(body.find("&variables=%7B%22input%22%3A%7B%22app_id%22"), std::string::npos) << body;
}

using Store = vorn::test::StoreUnderTest;

// The exchange's cache against either store: a cached profile token answers
// only for the account token it was made from.
class ProfileCacheOwner : public AccountApi, public ::testing::WithParamInterface<Store> {
 protected:
  // Replaces the base SetUp without calling it, but fills the same previous_, so the inherited
  // TearDown still restores the right store.
  void SetUp() override {
    previous_ = Keychain::use_store(vorn::test::store_under_test(GetParam()));
    clear();
  }
  // Also run between table rows. The digest is an entry of its own and has to be deleted too, or
  // one row's record would decide the next row's result.
  void clear() {
    Keychain::delete_token(TokenKind::Account);
    Keychain::delete_token(TokenKind::Profile);
    Keychain::delete_profile_account_digest();
    std::filesystem::remove(dir_ / "auth.json");
  }
};

TEST_P(ProfileCacheOwner, CachedTokenServesOnlyItsAccount) {
  using vorn::auth::account_token_digest;
  struct Case {
    std::string what;
    // keychain_digest_of holds the account token whose digest is to be stored, not the digest
    // itself; an empty optional leaves that entry out.
    std::optional<std::string> keychain_profile, keychain_digest_of, keychain_account, auth_json;
    std::string asked_for;
    std::string expected;  // PROF-<asked_for> when minted
  };
  const std::string digest_a = account_token_digest("ACCA");
  // A recorded digest decides whom a token belongs to; without one, the account token in the same
  // store decides. That is why "PK" is not used when ACCA appears only in the file. A mismatch in
  // the keychain does not end the search either: in the last row the file still supplies "PF".
  const Case cases[] = {
      {"keychain, made for this account", "PK", "ACCA", {}, {}, "ACCA", "PK"},
      {"keychain, made for another account", "PK", "ACCA", "ACCA", {}, "ACCB", "PROF-ACCB"},
      {"keychain, no record, the keychain's account", "PK", {}, "ACCA", {}, "ACCA", "PK"},
      {"keychain, no record, another account", "PK", {}, "ACCA", {}, "ACCB", "PROF-ACCB"},
      {"keychain, no record, no account beside it", "PK", {}, {},
       R"({"user_token":"ACCA"})", "ACCA", "PROF-ACCA"},
      {"file, made for this account", {}, {}, {},
       R"({"profile_token":"PF","profile_token_account_sha256":")" + digest_a + "\"}", "ACCA",
       "PF"},
      {"file, made for another account", {}, {}, "ACCB",
       R"({"user_token":"ACCB","profile_token":"PF","profile_token_account_sha256":")" +
           digest_a + "\"}",
       "ACCB", "PROF-ACCB"},
      {"file, no record, the file's account", {}, {}, {},
       R"({"user_token":"ACCA","profile_token":"PF"})", "ACCA", "PF"},
      {"file, no record, another account", {}, {}, "ACCB",
       R"({"user_token":"ACCA","profile_token":"PF"})", "ACCB", "PROF-ACCB"},
      {"keychain for another account, file for this one", "PK", "ACCB", {},
       R"({"profile_token":"PF","profile_token_account_sha256":")" + digest_a + "\"}", "ACCA",
       "PF"},
  };
  for (const auto& c : cases) {
    clear();
    if (c.keychain_profile) Keychain::store_token(TokenKind::Profile, vorn::test::token(*c.keychain_profile));
    if (c.keychain_digest_of) {
      Keychain::store_profile_account_digest(account_token_digest(*c.keychain_digest_of));
    }
    if (c.keychain_account) Keychain::store_token(TokenKind::Account, vorn::test::token(*c.keychain_account));
    if (c.auth_json) vorn::test::write_file(dir_ / "auth.json", *c.auth_json);
    // The peer counts across all rows, so each row is judged by the difference from here.
    const std::size_t before = requests();
    EXPECT_EQ(vorn::auth::exchange_account_for_profile_token(vorn::test::token(c.asked_for), true), c.expected)
        << c.what;
    // Derived from the expected text: for ACCB, "PROF-ACCB" means a request was needed, while "PK"
    // or "PF" means a cache answered.
    const bool minted = c.expected == "PROF-" + c.asked_for;
    EXPECT_EQ(requests() - before, minted ? 1u : 0u) << c.what;
    if (minted) {
      // The new token is cached for its own account only.
      EXPECT_EQ(Keychain::get_token(TokenKind::Profile), c.expected) << c.what;
      EXPECT_EQ(Keychain::get_profile_account_digest(), account_token_digest(c.asked_for))
          << c.what;
      // The repeated call must be served from what was just cached, so the difference stays at one
      // request.
      EXPECT_EQ(vorn::auth::exchange_account_for_profile_token(vorn::test::token(c.asked_for), true), c.expected);
      EXPECT_EQ(requests() - before, 1u) << c.what;
    }
  }
}

TEST_F(AccountApi, FileCacheKeepsItsAccountDigest) {
  // The keychain refuses; auth.json takes the token with its account's digest.
  ScopedEnv off{{"VORN_NO_KEYRING", "1"}};
  EXPECT_EQ(vorn::auth::exchange_account_for_profile_token(vorn::test::token("ACCA"), true), "PROF-ACCA");
  // Compared byte for byte, which fixes the key order, the two-space indent and the nulls written
  // for fields that have no value.
  EXPECT_EQ(vorn::test::read_file(dir_ / "auth.json"),
            "{\n  \"user_token\": null,\n  \"profile_token\": \"PROF-ACCA\",\n  \"user_id\": "
            "null,\n  \"user_email\": null,\n  \"profile_token_account_sha256\": \"" +
                vorn::auth::account_token_digest("ACCA") + "\"\n}");
  // The file holds ACCA's token at this point. Its digest does not match ACCB, so a second request
  // is made and the file entry replaced; the next call finds ACCB's token there. Three calls, two
  // requests.
  EXPECT_EQ(vorn::auth::exchange_account_for_profile_token(vorn::test::token("ACCB"), true), "PROF-ACCB");
  EXPECT_EQ(vorn::auth::exchange_account_for_profile_token(vorn::test::token("ACCB"), true), "PROF-ACCB");
  EXPECT_EQ(requests(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Stores, ProfileCacheOwner,
                         ::testing::Values(Store::Memory, Store::GnomeKeyring),
                         [](const auto& info) {
                           // GoogleTest puts this text into the test name, where only letters,
                           // digits and underscores are allowed.
                           return info.param == Store::Memory ? "Memory" : "GnomeKeyring";
                         });

TEST(AccountTokenDigest, IsTheSha256InHex) {
  EXPECT_EQ(vorn::auth::account_token_digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(AccountApi, ExchangeWithBothStoresFailing) {
  // The returned store is dropped on purpose: previous_ already holds the one from before SetUp,
  // and that is what TearDown must restore.
  Keychain::use_store(std::make_shared<vorn::test::FailingSecretStore>(
      vorn::platform::SecretStoreError::Kind::Failed));
  vorn::test::write_file(dir_ / "x", "a file where the folder should be");
  // "x" is a regular file, so no folder can be created beneath it and writing auth.json has to
  // fail as well.
  ScopedEnv env{{"VORN_CONFIG_DIR", (dir_ / "x" / "cfg").string()}};
  // Caching is a convenience: the minted token is still returned when neither store can keep it.
  EXPECT_EQ(vorn::auth::exchange_account_for_profile_token(vorn::test::token("ACC1"), true), "PROF-ACC1");
}

// The first twenty lines of the peer's 502 page, and what is left out.
std::string page502_excerpt() {
  std::string shown;
  for (int i = 1; i <= 20; ++i) shown += "<p>line " + std::to_string(i) + "</p>\n";
  std::size_t rest = 0;
  for (int i = 21; i <= 40; ++i) rest += ("<p>line " + std::to_string(i) + "</p>\n").size();
  return shown + "[" + std::to_string(rest) + " more bytes not shown]";
}

TEST_F(AccountApi, ExchangeFailures) {
  struct Case {
    const char* token;
    std::string chain;
  };
  // Each token makes the peer give a different bad answer. The outer message is the same
  // throughout, and the inner one separates GraphQL errors, missing data, HTTP failures and a
  // token with an unusable byte. That last message gives the byte's position and value instead of
  // printing the byte.
  const Case cases[] = {
      {"GQLERR",
       "Failed to exchange account token for profile token / Token exchange failed: GraphQL "
       "error: profile service down"},
      {"DATANULL",
       "Failed to exchange account token for profile token / Token exchange failed: No Pelinor "
       "VR profile found for this account. Using account token instead."},
      {"NOPROFILE",
       "Failed to exchange account token for profile token / Token exchange failed: No Pelinor "
       "VR profiles associated with this Vexa account"},
      {"EXPIRED",
       "Failed to exchange account token for profile token / Token exchange failed: Profile "
       "token exchange HTTP 401 Unauthorized: token expired"},
      {"PAGE502",
       "Failed to exchange account token for profile token / Token exchange failed: Profile "
       "token exchange HTTP 502 Bad Gateway: " + page502_excerpt()},
      {"CTLPROFILE",
       "Failed to exchange account token for profile token / Token exchange failed: Failed to "
       "parse profile token response: The token in the profile-token answer cannot be used: its "
       "byte 6 is 0x1B, and a token holds only printable ASCII characters"},
  };
  for (const auto& c : cases) {
    try {
      vorn::auth::exchange_account_for_profile_token(vorn::test::token(c.token), true);
      ADD_FAILURE() << c.token;
    } catch (const std::exception& e) {
      EXPECT_EQ(chain(e), c.chain);
    }
  }
  // Nothing was cached on the way.
  EXPECT_EQ(Keychain::get_token(TokenKind::Profile), std::nullopt);
}

TEST_F(AccountApi, UserInfo) {
  auto info = vorn::auth::fetch_user_info(vorn::test::token("ACC1"));
  EXPECT_EQ(info.id, "1001");
  EXPECT_EQ(info.name, "Ada Lovelace");
  EXPECT_EQ(info.email, "ada@example.invalid");
  auto body = nlohmann::json::parse(peer_.requests().back())["body"].get<std::string>();
  // Comparing the whole body also shows that the account token is not sent as a form field.
  EXPECT_EQ(body, "client_doc_id=18255115163937481268010734183");

  struct Case {
    const char* token;
    std::string text;
  };
  const Case cases[] = {
      {"NOUSER", "User info fetch failed: No account data in response"},
      {"stranger", "User info fetch failed: HTTP 401 Unauthorized: unknown token"},
      {"PAGE502", "User info fetch failed: HTTP 502 Bad Gateway: " + page502_excerpt()},
  };
  for (const auto& c : cases) {
    try {
      vorn::auth::fetch_user_info(vorn::test::token(c.token));
      ADD_FAILURE() << c.token;
    } catch (const OAuthError& e) {
      // A missing account and an HTTP failure share one kind, so the text is what tells them
      // apart.
      EXPECT_EQ(e.kind(), OAuthError::Kind::UserInfoFailed);
      EXPECT_EQ(e.what(), c.text);
    }
  }
  try {
    // This variant wraps the same failure in an outer message, so the chain has two parts where
    // fetch_user_info gives one.
    vorn::auth::fetch_user_info_for_token(vorn::test::token("NOUSER"));
  } catch (const std::exception& e) {
    EXPECT_EQ(chain(e),
              "Failed to fetch user info from QDX Graph API / User info fetch failed: No account "
              "data in response");
  }
}

TEST(AccountApiLogs, AccessTokensRedacted) {
  // The first value contains an escaped quote, so redaction must not stop there and leave the "x"
  // behind. The second has a space before the colon, which must neither prevent the match nor be
  // altered in the output.
  EXPECT_EQ(vorn::auth::redact_access_tokens(
                R"({"a":[{"access_token":"S\"x","profile_id":"1"},{"access_token" : "T"}]})"),
            R"({"a":[{"access_token":"<redacted>","profile_id":"1"},{"access_token" : "<redacted>"}]})");
}

}  // namespace
