/*
 * Pins the wording and JSON of the auth commands: sign-in status, a login that did not finish, the
 * printed profile token and the logout summary. Each test builds plain values, passes them to a
 * formatter or chooser and compares the result with literal text, so a changed mark, space or line
 * break fails here. The paths, keychain messages and HTTP errors are only strings handed in, and
 * no test depends on another.
 */
#include "commands/auth_output.hpp"

#include <gtest/gtest.h>

#include "auth/status.hpp"
#include "support/token.hpp"

namespace vorn::commands::auth_output {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// UnfinishedLogin. PrintToString quotes the text and escapes its line breaks, which keeps a failed
// comparison on one line.
void PrintTo(const UnfinishedLogin& end, std::ostream* out) {
  *out << ::testing::PrintToString(end.text) << ", status " << end.status;
}

}  // namespace vorn::commands::auth_output

namespace {

using namespace vorn::commands::auth_output;
using vorn::auth::AuthStatus;
using vorn::auth::TokenSource;

TEST(AuthOutput, StatusText) {
  EXPECT_EQ(vorn::auth::auth_status_text(AuthStatus{}),
            "Authentication: ✗ Not authenticated\n\nTo authenticate, run:\n  vorn auth login\n\n"
            "Or set the VORN_TOKEN environment variable.\n");
  // Only the token's source is known here: the name and user ID lines are left out, not printed
  // empty.
  AuthStatus quick;
  quick.authenticated = true;
  quick.token_source = TokenSource::EnvVar;
  EXPECT_EQ(vorn::auth::auth_status_text(quick),
            "Authentication: ✓ Authenticated\nToken source: environment variable (VORN_TOKEN)\n");
  // The first member becomes the user ID and the third the name, yet the name is printed first.
  // Without a token source its line is dropped.
  AuthStatus full{"1001", std::nullopt, "Ada", true, std::nullopt};
  EXPECT_EQ(vorn::auth::auth_status_text(full),
            "Authentication: ✓ Authenticated\nName: Ada\nUser ID: 1001\n");
}

// A sign-in the user declined ends well and one that timed out fails; a
// refusal is told by the error's kind, never by its words.
TEST(AuthOutput, UnfinishedLogin) {
  using vorn::auth::OAuthError;
  using K = OAuthError::Kind;
  // A nullopt on the right means that unfinished_login has no ending for the error. The last two
  // carry access_denied in their message to catch a match on the text.
  const std::pair<OAuthError, std::optional<UnfinishedLogin>> cases[] = {
      {OAuthError(K::Denied),
       UnfinishedLogin{"\nLogin cancelled.\n\nTo authenticate, you can set a token directly:\n"
                       "  export VORN_TOKEN=<your_token>\n",
                       0}},
      {OAuthError(K::Timeout),
       UnfinishedLogin{
           "\nLogin timed out.\nPlease try again and complete the login within 5 minutes.\n", 1}},
      {OAuthError(K::Failed, "server_error: access_denied by the upstream service"), std::nullopt},
      {OAuthError(K::TokenExchangeFailed, R"(HTTP 403 Forbidden: {"error":"access_denied"})"),
       std::nullopt},
  };
  for (const auto& [error, end] : cases) {
    SCOPED_TRACE(error.what());
    EXPECT_EQ(unfinished_login(error), end);
  }
}

TEST(AuthOutput, ProfileTokenChoiceAndForm) {
  // With both tokens present the keychain's wins, and the label returned with it names where it
  // came from.
  EXPECT_EQ(choose_profile_token(vorn::test::token("k"), vorn::test::token("f")),
            (std::pair<std::string, vorn::api::Token>{"Keychain(Profile)", vorn::test::token("k")}));
  // An empty token still counts as found; only nullopt means there is none.
  EXPECT_EQ(choose_profile_token(std::nullopt, vorn::test::token("")),
            (std::pair<std::string, vorn::api::Token>{"auth/config file", vorn::test::token("")}));
  EXPECT_EQ(choose_profile_token(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(format_profile_token("auth/config file", vorn::test::token("T"), false), "T");
  EXPECT_EQ(format_profile_token("auth/config file", vorn::test::token("T"), true),
            "{\n  \"source\": \"auth/config file\",\n  \"token\": \"T\"\n}");
}

TEST(AuthOutput, LogoutSummary) {
  // A default summary has a null server_invalidated, so the text says nothing of the server.
  LogoutSummary local;
  EXPECT_EQ(logout_summary_json(local),
            "{\n  \"cleared_account_token\": false,\n  \"cleared_config_files\": [],\n"
            "  \"cleared_profile_token\": false,\n  \"ok\": true,\n  \"server_invalidated\": null,\n"
            "  \"warnings\": []\n}");
  EXPECT_EQ(logout_summary_text(local),
            "  No profile token to clear\n  No account token to clear\n\nLogout complete.\n");

  // Members in order: cleared files, warnings, server result, profile cleared, account cleared,
  // tokens left. The server warning shows as the fixed first line without its details; the other
  // warning follows the cleared files.
  LogoutSummary failed{{"auth config file", "legacy config file"},
                       {"server invalidation failed: Server logout returned HTTP 401 Unauthorized: x",
                        "keychain profile clear failed: Keychain error: locked"},
                       false,
                       false,
                       true,
                       {}};
  EXPECT_EQ(logout_summary_text(failed),
            "⚠ Server-side invalidation failed; continuing with local cleanup\n"
            "  No profile token to clear\n✓ Cleared account token\n"
            "✓ Cleared token from auth config file\n✓ Cleared token from legacy config file\n"
            "⚠ keychain profile clear failed: Keychain error: locked\n\nLogout complete.\n");
  // The same false server result, but without a warning, reads as nothing to invalidate.
  LogoutSummary none{{}, {}, false, false, false, {}};
  // The expected first line is 47 characters long with its line break, so only that line is
  // compared.
  EXPECT_EQ(logout_summary_text(none).substr(0, 47), "  No active token; skipped server invalidation\n");
  LogoutSummary done{{}, {}, true, true, true, {}};
  EXPECT_EQ(logout_summary_text(done),
            "✓ Server-side session invalidated\n✓ Cleared profile token\n✓ Cleared account token\n"
            "\nLogout complete.\n");
}

// A token still stored is no logout: the summary says what was done and
// does not call it complete, and its JSON form is not ok.
TEST(AuthOutput, LogoutThatLeftATokenIsNotComplete) {
  using vorn::auth::TokenKind;
  // An empty list and nullopt differ: the first is known to leave nothing and gives no text, the
  // second warns that a token may remain.
  const struct {
    std::optional<std::vector<TokenKind>> kinds;  // nullopt: not known
    std::optional<std::string> text;
  } cases[] = {
      {std::vector{TokenKind::Account}, "the account token is still stored in /c/auth.json"},
      {std::vector{TokenKind::Profile}, "the profile token is still stored in /c/auth.json"},
      {std::vector{TokenKind::Account, TokenKind::Profile},
       "the account token and the profile token are still stored in /c/auth.json"},
      {std::vector<TokenKind>{}, std::nullopt},
      {std::nullopt, "a token may still be stored in /c/auth.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_left_text(c.kinds, "/c/auth.json"), c.text);

  // The last member is what makes this logout incomplete. Its text appears in neither form, so
  // whoever prints the summary has to tell it separately.
  LogoutSummary left{{"legacy config file"},
                     {"failed to write auth config file: no room"},
                     std::nullopt,
                     true,
                     false,
                     {"the account token is still stored in /c/auth.json"}};
  EXPECT_EQ(logout_summary_text(left),
            "✓ Cleared profile token\n  No account token to clear\n"
            "✓ Cleared token from legacy config file\n"
            "⚠ failed to write auth config file: no room\n");
  EXPECT_EQ(logout_summary_json(left),
            "{\n  \"cleared_account_token\": false,\n  \"cleared_config_files\": [\n"
            "    \"legacy config file\"\n  ],\n  \"cleared_profile_token\": true,\n"
            "  \"ok\": false,\n  \"server_invalidated\": null,\n"
            "  \"warnings\": [\n    \"failed to write auth config file: no room\"\n  ]\n}");
}

}  // namespace
