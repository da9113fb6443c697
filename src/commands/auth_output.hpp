// What the `auth` subcommands print, as pure functions of their results: the
// choice and form of the cached profile token, how a sign-in the user did not
// finish ends, and the logout summary.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/token.hpp"
#include "auth/errors.hpp"

namespace vorn::commands::auth_output {

struct LogoutSummary {
  std::vector<std::string> cleared_config_files;
  std::vector<std::string> warnings;
  std::optional<bool> server_invalidated;
  bool cleared_profile_token = false;
  bool cleared_account_token = false;
  // What a file that could not be cleared still stores (tokens_left_text):
  // the logout did not happen, whatever else went well.
  std::vector<std::string> tokens_left;
};

// "the account token is still stored in <file>", "the account token and the
// profile token are still stored in <file>"; nothing for no token; "a token
// may still be stored in <file>" when what the file holds is not known.
std::optional<std::string> tokens_left_text(
    const std::optional<std::vector<auth::TokenKind>>& kinds, const std::filesystem::path& file);

// ("Keychain(Profile)", token) when the keychain holds one, else
// ("auth/config file", token), else nothing. Empty tokens count.
std::optional<std::pair<std::string, api::Token>> choose_profile_token(
    const std::optional<api::Token>& keychain, const std::optional<api::Token>& file);

// The token itself, or {"source", "token"} as pretty JSON for `json`.
std::string format_profile_token(const std::string& label, const api::Token& token, bool json);

// How a sign-in the user did not finish ends: its text for standard output
// and the exit status.
struct UnfinishedLogin {
  std::string text;
  int status = 0;
  bool operator==(const UnfinishedLogin&) const = default;
};

// A sign-in the user declined (the error's kind, whatever any error's words)
// ends with the other way to authenticate, status 0; one that timed out says
// so and fails, status 1. Nothing for any other failure: the command's error.
std::optional<UnfinishedLogin> unfinished_login(const auth::OAuthError& error);

// The summary object, keys in ascending order, pretty-printed; "ok" is false
// while a token is left.
std::string logout_summary_json(const LogoutSummary& summary);

// The text form of the logout's outcome: "Logout complete." at the end only
// when no token is left.
std::string logout_summary_text(const LogoutSummary& summary);

}  // namespace vorn::commands::auth_output
