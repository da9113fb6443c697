/*
 * Pins where a token is taken from when several places offer one: the command-line argument, then
 * VORN_TOKEN, then auth.json, then config.json, then the keychain. Each table row sets up those
 * places afresh, with its own temporary config directory, environment and in-memory store, and
 * then compares what TokenResolver returns or throws. The keychain's store outlives a row, so it
 * is replaced for each one and the original is restored after the loop.
 */
#include "auth/token.hpp"

#include <gtest/gtest.h>

#include "auth/keychain.hpp"
#include "support/scoped_env.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"
#include "support/token.hpp"

namespace {

using vorn::auth::Keychain;
using vorn::auth::TokenError;
using vorn::auth::TokenKind;
using vorn::auth::TokenResolver;
using vorn::auth::TokenSource;
using vorn::test::ScopedEnv;

TEST(TokenResolution, SourceTexts) {
  EXPECT_EQ(vorn::auth::token_source_text(TokenSource::CliArgument), "CLI argument");
  EXPECT_EQ(vorn::auth::token_source_text(TokenSource::EnvVar),
            "environment variable (VORN_TOKEN)");
  // One text serves both files: the rows below expect ConfigFile whether the token came from
  // auth.json or from config.json.
  EXPECT_EQ(vorn::auth::token_source_text(TokenSource::ConfigFile), "auth/config file");
  EXPECT_EQ(vorn::auth::token_source_text(TokenSource::KeychainProfile),
            "keychain (profile, cached)");
  EXPECT_EQ(vorn::auth::token_source_text(TokenSource::KeychainAccount), "keychain (account)");
}

TEST(TokenResolution, Order) {
  struct Case {
    const char* name;
    std::optional<std::string> cli;
    // Absent leaves VORN_TOKEN unset, while an empty text sets it to nothing; the rows expect both
    // to be passed over.
    std::optional<std::string> env;
    std::optional<std::string> auth_json;
    std::optional<std::string> config_json;
    // Goes into the account entry, which is why rows that reach the keychain expect
    // KeychainAccount.
    std::optional<std::string> keychain;
    bool keyring_off;
    std::optional<std::string> token;  // nullopt with source nullopt: absent
    std::optional<TokenSource> source;
    // Set when resolve() must throw; token and source are then not compared.
    std::optional<TokenError::Kind> error;
  };
  // JSON cut off after the colon. With VORN_TOKEN set to "E" it does no harm, but without it the
  // search ends in ConfigParse, even though config.json holds "L" and the keychain "K". A file
  // that parses but has no usable user_token only passes the search on.
  const std::string broken = "{\"user_token\": ";
  const Case cases[] = {
      {"cli first", "C", "E", R"({"user_token":"F"})", {}, "K", false, "C",
       TokenSource::CliArgument, {}},
      {"empty cli skipped", "", "E", {}, {}, {}, false, "E", TokenSource::EnvVar, {}},
      {"cli of spaces skipped", "  ", "E", {}, {}, {}, false, "E", TokenSource::EnvVar, {}},
      {"env beats broken file", {}, "E", broken, {}, "K", false, "E", TokenSource::EnvVar, {}},
      {"empty env is unset", {}, "", R"({"user_token":"F"})", {}, "K", false, "F",
       TokenSource::ConfigFile, {}},
      {"env of spaces is unset", {}, " ", R"({"user_token":"F"})", {}, "K", false, "F",
       TokenSource::ConfigFile, {}},
      {"env with spaces around is kept", {}, " E ", {}, {}, "K", false, " E ",
       TokenSource::EnvVar, {}},
      {"broken auth.json stops", {}, {}, broken, R"({"user_token":"L"})", "K", false, {}, {},
       TokenError::Kind::ConfigParse},
      {"legacy config.json", {}, {}, R"({"profile_token":"P"})", R"({"user_token":"L"})", "K",
       false, "L", TokenSource::ConfigFile, {}},
      {"empty auth.json token is none", {}, {}, R"({"user_token":""})", R"({"user_token":"L"})",
       "K", false, "L", TokenSource::ConfigFile, {}},
      {"empty file tokens are none", {}, {}, R"({"user_token":""})", R"({"user_token":"  "})",
       "K", false, "K", TokenSource::KeychainAccount, {}},
      {"empty keychain entry is none", {}, {}, {}, {}, "", false, {}, {}, {}},
      {"keychain last", {}, {}, {}, R"({"color":true})", "K", false, "K",
       TokenSource::KeychainAccount, {}},
      {"keyring off", {}, {}, {}, {}, "K", true, {}, {}, {}},
      {"nothing anywhere", {}, {}, {}, {}, {}, false, {}, {}, {}},
  };
  // This call is here for its return value, the store to restore at the end; the store it installs
  // is replaced in each row.
  auto previous = Keychain::use_store(std::make_shared<vorn::test::MemorySecretStore>());
  for (const auto& c : cases) {
    vorn::test::TempDir dir;
    ScopedEnv env{{"VORN_CONFIG_DIR", dir.path().string()},
                  {"VORN_TOKEN", c.env},
                  {"VORN_NO_KEYRING", c.keyring_off ? std::optional<std::string>("1")
                                                    : std::nullopt}};
    if (c.auth_json) vorn::test::write_file(dir / "auth.json", *c.auth_json);
    if (c.config_json) vorn::test::write_file(dir / "config.json", *c.config_json);
    // A new store per row keeps a token saved by an earlier row from answering for this one.
    Keychain::use_store(std::make_shared<vorn::test::MemorySecretStore>());
    if (c.keychain) {
      // The "keyring off" row has VORN_NO_KEYRING set already, and store_token would throw
      // NotAvailable. The variable is lifted for this block only, so resolve() sees it set again
      // and must ignore the "K" that is really there.
      ScopedEnv on{{"VORN_NO_KEYRING", std::nullopt}};
      Keychain::store_token(TokenKind::Account, vorn::test::token(*c.keychain));
    }
    TokenResolver resolver{c.cli};
    try {
      auto resolved = resolver.resolve();
      // Reached only when resolve() returned, so a row that expects an error fails here.
      EXPECT_FALSE(c.error) << c.name;
      // Stops before the dereferences below if only one side has a token; when both are absent the
      // row is done.
      ASSERT_EQ(resolved.has_value(), c.token.has_value()) << c.name;
      if (resolved) {
        EXPECT_EQ(resolved->token, *c.token) << c.name;
        EXPECT_EQ(resolved->source, *c.source) << c.name;
      }
    } catch (const TokenError& e) {
      // Stops on an unexpected error, since c.error would be empty and could not be dereferenced.
      ASSERT_TRUE(c.error) << c.name << ": " << e.what();
      EXPECT_EQ(e.kind(), *c.error) << c.name;
    }
  }
  Keychain::use_store(previous);
}

}  // namespace
