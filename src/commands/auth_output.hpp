// What the `auth` subcommands print, as pure functions of their results: the
// choice and form of the cached profile token, and the logout summary.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::commands::auth_output {

struct LogoutSummary {
  std::vector<std::string> cleared_config_files;
  std::vector<std::string> warnings;
  std::optional<bool> server_invalidated;
  bool cleared_profile_token = false;
  bool cleared_account_token = false;
};

// ("Keychain(Profile)", token) when the keychain holds one, else
// ("auth/config file", token), else nothing. Empty tokens count.
std::optional<std::pair<std::string, std::string>> choose_profile_token(
    const std::optional<std::string>& keychain, const std::optional<std::string>& file);

// The token itself, or {"source", "token"} as pretty JSON for `json`.
std::string format_profile_token(const std::string& label, const std::string& token, bool json);

// The summary object, keys in ascending order, pretty-printed.
std::string logout_summary_json(const LogoutSummary& summary);

// The text form of the logout's outcome.
std::string logout_summary_text(const LogoutSummary& summary);

}  // namespace vorn::commands::auth_output
