// auth.json: the tokens kept when the keychain cannot hold them, and the
// legacy account token in config.json. Reading is strict (one JSON object of
// strings or nulls, no repeated key, nothing after it); every write replaces
// the file whole with mode 0600, so a failed write never locks the user out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth/errors.hpp"

namespace vorn::auth {

struct VornAuthConfig {
  std::optional<std::string> user_token;  // the account token
  std::optional<std::string> profile_token;
  std::optional<std::string> user_id;
  std::optional<std::string> user_email;

  bool operator==(const VornAuthConfig&) const = default;
};

// Throws util::JsonError with the reader's text. Keys other than the four
// are skipped whatever they hold.
VornAuthConfig parse_auth_config(std::string_view text);
// The written form: all four keys in order, absent ones as null, two-space
// indent, no final line feed.
std::string auth_config_json(const VornAuthConfig& config);

// `user_token` of the file at `path`; nullopt when the file is not there.
// Throws TokenError (ConfigRead, ConfigParse).
std::optional<std::string> read_token_from_config_path(const std::filesystem::path& path);
// `profile_token` of auth.json; nullopt without a configuration directory or
// file. Throws TokenError.
std::optional<std::string> read_profile_token_from_config();
// The account token of auth.json, else the legacy one of config.json. Throws
// TokenError.
std::optional<std::string> read_account_token_from_config_file();

// Caches a profile token in auth.json, keeping the other members. Throws
// TokenError (ConfigRead when there is no configuration directory,
// ConfigWrite otherwise).
void save_auth_config(std::string_view profile_token);

// The sign-in's fallback: the account token and the profile token (or none,
// which drops a cached one) into auth.json, keeping the identity members.
// Throws OAuthError::Failed.
void store_account_token_in_config(std::string_view account_token,
                                   const std::optional<std::string>& profile_token);

}  // namespace vorn::auth
