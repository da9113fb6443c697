/*
 * Pins the exact wording of the account errors, so that a change of text shows up here. Each error
 * has two forms: what() is the sentence for people, debug_text() is the kind's name with any
 * payload quoted in parentheses. Tables run every listed kind through both forms with a one-letter
 * payload, and single checks after them cover escaping, nesting and the fixed names of the token
 * kinds.
 */
#include "auth/errors.hpp"

#include <gtest/gtest.h>

namespace {

using vorn::auth::KeychainError;
using vorn::auth::OAuthError;
using vorn::auth::TokenError;
using vorn::auth::TokenKind;

TEST(AccountErrors, OAuthTextsAndDebugForms) {
  using K = OAuthError::Kind;
  struct Case {
    K kind;
    const char* display;
    const char* debug;
  };
  // Kinds whose rows show no t drop the payload from both forms: Timeout built with "t" still
  // reads "Authorization timed out", and its debug form has no parentheses.
  const Case cases[] = {
      {K::ServerStartFailed, "Failed to start callback server: t", "ServerStartFailed(\"t\")"},
      {K::BrowserOpenFailed, "Failed to open browser: t", "BrowserOpenFailed(\"t\")"},
      {K::Timeout, "Authorization timed out", "Timeout"},
      {K::Denied, "Authorization denied by user", "Denied"},
      {K::Pending, "Authorization pending - waiting for user", "Pending"},
      {K::Failed, "Authorization failed: t", "Failed(\"t\")"},
      {K::TokenExchangeFailed, "Token exchange failed: t", "TokenExchangeFailed(\"t\")"},
      {K::DeviceCodeFailed, "Device code request failed: t", "DeviceCodeFailed(\"t\")"},
      {K::SlowDown, "Rate limited - slow down polling", "SlowDown"},
      {K::UserInfoFailed, "User info fetch failed: t", "UserInfoFailed(\"t\")"},
  };
  for (const auto& c : cases) {
    OAuthError e(c.kind, "t");
    // what() returns a char pointer, so the STREQ form is needed to compare the characters rather
    // than the addresses.
    EXPECT_STREQ(e.what(), c.display);
    EXPECT_EQ(e.debug_text(), c.debug);
  }
  // Payloads go in unchanged for display and escaped for the debug form.
  OAuthError quoted(K::Failed, "No \"blob\" in callback");
  EXPECT_STREQ(quoted.what(), "Authorization failed: No \"blob\" in callback");
  // Each inner quote gains a backslash, so the payload's end stays distinguishable from quotes
  // inside it.
  EXPECT_EQ(quoted.debug_text(), "Failed(\"No \\\"blob\\\" in callback\")");
}

TEST(AccountErrors, KeychainAndTokenTexts) {
  using K = KeychainError::Kind;
  struct Case {
    K kind;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {K::NotFound, "Token not found in keychain", "NotFound"},
      {K::AccessDenied, "Keychain access denied", "AccessDenied"},
      {K::EntryCreationFailed, "Failed to create keychain entry: s", "EntryCreationFailed(\"s\")"},
      {K::StoreFailed, "Failed to store token in keychain: s", "StoreFailed(\"s\")"},
      {K::NotAvailable, "Keychain not available on this platform", "NotAvailable"},
      {K::Other, "Keychain error: s", "Other(\"s\")"},
  };
  for (const auto& c : cases) {
    KeychainError e(c.kind, "s");
    EXPECT_STREQ(e.what(), c.display);
    EXPECT_EQ(e.debug_text(), c.debug);
  }

  // Wrapping nests both forms: what() puts its own prefix before the inner sentence, and the debug
  // form holds the inner debug text as it is, without quoting it a second time.
  auto wrapped = TokenError::keychain(KeychainError(K::StoreFailed, "locked"));
  EXPECT_STREQ(wrapped.what(), "Keychain error: Failed to store token in keychain: locked");
  EXPECT_EQ(wrapped.debug_text(), "Keychain(StoreFailed(\"locked\"))");
  EXPECT_STREQ(TokenError::config_read("x").what(), "Failed to read config file: x");
  EXPECT_STREQ(TokenError::config_write("x").what(), "Failed to write config file: x");
  EXPECT_STREQ(TokenError::config_parse("x").what(), "Failed to parse config file: x");
  EXPECT_EQ(TokenError::config_parse("x").debug_text(), "ConfigParse(\"x\")");
  EXPECT_EQ(TokenError::no_token_found().debug_text(), "NoTokenFound");

  EXPECT_EQ(vorn::auth::token_kind_text(TokenKind::Account), "Account");
  EXPECT_EQ(vorn::auth::token_kind_text(TokenKind::Profile), "Profile");
  // The entry names are the keys tokens are stored under, and the profile's is "user_token",
  // unlike its kind text. Renaming one would leave tokens already stored under the old key unread.
  EXPECT_EQ(vorn::auth::token_entry_name(TokenKind::Account), "account_token");
  EXPECT_EQ(vorn::auth::token_entry_name(TokenKind::Profile), "user_token");
}

}  // namespace
