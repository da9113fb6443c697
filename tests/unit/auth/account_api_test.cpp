#include "auth/account_api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/config_file.hpp"
#include "auth/keychain.hpp"
#include "support/scoped_env.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"
#include "support/web_peer.hpp"
#include "util/error.hpp"

namespace {

using vorn::auth::Keychain;
using vorn::auth::OAuthError;
using vorn::auth::TokenKind;
using vorn::test::ScopedEnv;

class AccountApi : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = Keychain::use_store(std::make_shared<vorn::test::MemorySecretStore>());
  }
  void TearDown() override { Keychain::use_store(previous_); }

  std::size_t requests() const { return peer_.requests().size(); }

  vorn::test::WebPeer peer_{VORN_ACCOUNT_PEER};
  vorn::test::TempDir dir_;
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

std::string chain(const std::exception& e) {
  std::string out;
  for (const auto& m : vorn::error_chain(e)) out += (out.empty() ? "" : " / ") + m;
  return out;
}

TEST_F(AccountApi, ExchangeCache) {
  // A keychain hit: no request, and auth.json (broken here) is not read.
  vorn::test::write_file(dir_ / "auth.json", "{broken");
  Keychain::store_token(TokenKind::Profile, "cached-k");
  EXPECT_EQ(vorn::auth::exchange_account_for_profile_token("ACC1", true), "cached-k");
  EXPECT_EQ(requests(), 0u);

  // A file hit.
  Keychain::delete_token(TokenKind::Profile);
  vorn::test::write_file(dir_ / "auth.json", R"({"profile_token":"cached-f"})");
  EXPECT_EQ(vorn::auth::exchange_account_for_profile_token("ACC1", true), "cached-f");
  EXPECT_EQ(requests(), 0u);

  // Without the cache: a request even though both stores hold a token, and
  // neither is written.
  Keychain::store_token(TokenKind::Profile, "cached-k");
  EXPECT_EQ(vorn::auth::exchange_account_for_profile_token("ACC1", false), "PROF-ACC1");
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(Keychain::get_token(TokenKind::Profile), "cached-k");
  EXPECT_EQ(vorn::auth::read_profile_token_from_config(), "cached-f");

  // A miss mints (the first of two tokens) and caches in the keychain.
  Keychain::delete_token(TokenKind::Profile);
  std::filesystem::remove(dir_ / "auth.json");
  EXPECT_EQ(vorn::auth::exchange_account_for_profile_token("ACC9", true), "PROF-ACC9");
  EXPECT_EQ(Keychain::get_token(TokenKind::Profile), "PROF-ACC9");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "auth.json"));
  auto body = nlohmann::json::parse(peer_.requests().back())["body"].get<std::string>();
  EXPECT_EQ(body.rfind("doc=mutation+QDXNuxCreateProfileTokenMutation", 0), 0u) << body;
  EXPECT_NE(body.find("&variables=%7B%22input%22%3A%7B%22app_id%22"), std::string::npos) << body;
}

TEST_F(AccountApi, ExchangeWithBothStoresFailing) {
  Keychain::use_store(std::make_shared<vorn::test::FailingSecretStore>(
      vorn::platform::SecretStoreError::Kind::Failed));
  vorn::test::write_file(dir_ / "x", "a file where the folder should be");
  ScopedEnv env{{"VORN_CONFIG_DIR", (dir_ / "x" / "cfg").string()}};
  EXPECT_EQ(vorn::auth::exchange_account_for_profile_token("ACC1", true), "PROF-ACC1");
}

TEST_F(AccountApi, ExchangeFailures) {
  struct Case {
    const char* token;
    const char* chain;
  };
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
  };
  for (const auto& c : cases) {
    try {
      vorn::auth::exchange_account_for_profile_token(c.token, true);
      ADD_FAILURE() << c.token;
    } catch (const std::exception& e) {
      EXPECT_EQ(chain(e), c.chain);
    }
  }
  // Nothing was cached on the way.
  EXPECT_EQ(Keychain::get_token(TokenKind::Profile), std::nullopt);
}

TEST_F(AccountApi, UserInfo) {
  auto info = vorn::auth::fetch_user_info("ACC1");
  EXPECT_EQ(info.id, "1001");
  EXPECT_EQ(info.name, "Ada Lovelace");
  EXPECT_EQ(info.email, "ada@example.invalid");
  auto body = nlohmann::json::parse(peer_.requests().back())["body"].get<std::string>();
  EXPECT_EQ(body, "client_doc_id=18255115163937481268010734183");

  struct Case {
    const char* token;
    const char* text;
  };
  const Case cases[] = {
      {"NOUSER", "User info fetch failed: No account data in response"},
      {"stranger", "User info fetch failed: HTTP 401 Unauthorized: unknown token"},
  };
  for (const auto& c : cases) {
    try {
      vorn::auth::fetch_user_info(c.token);
      ADD_FAILURE() << c.token;
    } catch (const OAuthError& e) {
      EXPECT_EQ(e.kind(), OAuthError::Kind::UserInfoFailed);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  try {
    vorn::auth::fetch_user_info_for_token("NOUSER");
  } catch (const std::exception& e) {
    EXPECT_EQ(chain(e),
              "Failed to fetch user info from QDX Graph API / User info fetch failed: No account "
              "data in response");
  }
}

TEST(AccountApiLogs, AccessTokensRedacted) {
  EXPECT_EQ(vorn::auth::redact_access_tokens(
                R"({"a":[{"access_token":"S\"x","profile_id":"1"},{"access_token" : "T"}]})"),
            R"({"a":[{"access_token":"<redacted>","profile_id":"1"},{"access_token" : "<redacted>"}]})");
}

}  // namespace
