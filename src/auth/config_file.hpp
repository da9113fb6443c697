// auth.json: the tokens kept when the keychain cannot hold them, and the
// legacy account token in config.json. Reading is strict (one JSON object of
// strings or nulls, no repeated key, nothing after it); every write replaces
// the file whole with mode 0600, so a failed write never locks the user out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/token.hpp"
#include "auth/errors.hpp"
#include "platform/fs.hpp"

namespace vorn::auth {

struct VornAuthConfig {
  std::optional<std::string> user_token;  // the account token
  std::optional<std::string> profile_token;
  std::optional<std::string> user_id;
  std::optional<std::string> user_email;
  // account_token_digest of the account token `profile_token` was made from;
  // absent in files written before it was kept.
  std::optional<std::string> profile_token_account = std::nullopt;

  bool operator==(const VornAuthConfig&) const = default;
};

// The member that holds `profile_token_account`.
inline constexpr std::string_view kProfileAccountMember = "profile_token_account_sha256";

// Throws util::JsonError with the reader's text. Keys other than the five
// are skipped whatever they hold.
VornAuthConfig parse_auth_config(std::string_view text);
// The written form: the four keys in order, absent ones as null, then the
// profile token's account digest when there is one; two-space indent, no
// final line feed.
std::string auth_config_json(const VornAuthConfig& config);

// The file's token member (`user_token`, `profile_token`) as a token;
// nullopt without one, or when it is empty or spaces only. Throws
// api::TokenRefused naming the file and member.
std::optional<api::Token> file_token(const std::optional<std::string>& text,
                                     const std::filesystem::path& path, std::string_view member);
// `user_token` of the file at `path`; nullopt when the file is not there.
// Throws TokenError (ConfigRead, ConfigParse), api::TokenRefused.
std::optional<api::Token> read_token_from_config_path(const std::filesystem::path& path);
// `profile_token` of auth.json; nullopt without a configuration directory or
// file. Throws TokenError, api::TokenRefused.
std::optional<api::Token> read_profile_token_from_config();
// The account token of auth.json, else the legacy one of config.json. Throws
// TokenError, api::TokenRefused.
std::optional<api::Token> read_account_token_from_config_file();
// The whole record of auth.json, its tokens as the file holds them (file_token
// makes them tokens); nullopt without a configuration directory or file.
// Throws TokenError.
std::optional<VornAuthConfig> read_auth_config();

// A token file that is there and cannot be read, or (for logout) holds no
// JSON object: whether it holds a token is not known. The text names the
// file and the reason.
class TokenFileUnreadable : public platform::FsError {
 public:
  using FsError::FsError;
};

// The updates below load auth.json, change it and replace it under its lock.
// Only a missing file starts an empty record: one that is there and cannot
// be read (another user's, one made private, one past the size limit) may
// be another sign-in's and is never replaced. One that does not parse is
// moved aside to "auth.json.damaged" (then ".damaged.2", …) and a fresh
// record takes its place.

// Caches a profile token in auth.json with the digest of the account token it
// was made from, keeping the other members. Throws TokenError (ConfigRead when
// there is no configuration directory or the file cannot be read, ConfigWrite
// otherwise).
void save_auth_config(const api::Token& profile_token, const api::Token& account_token);

// The sign-in's fallback: the account token and the profile token (or none,
// which drops a cached one) into auth.json, keeping the identity members.
// Throws OAuthError::Failed ("Could not read config file: …" for a file that
// cannot be read).
void store_account_token_in_config(const api::Token& account_token,
                                   const std::optional<api::Token>& profile_token);

// Who takes the tokens out of a file. Both keep the other members where and
// as they were, and fail on a file they cannot read, since a token there
// would go on being used. A sign-in passes over text that holds no JSON
// object (the token readers refuse it); logout must say whether a token is
// left, and fails on it.
enum class TokenCleanup { Logout, SignIn };

// Removes the token members (`user_token`, `profile_token` and the profile
// token's account digest) from a file holding a JSON object, under the file's
// lock. True when the file was rewritten; false when it is missing or holds
// neither token member (and, for SignIn, when it holds no JSON object).
// Throws TokenFileUnreadable when the file cannot be read (or, for Logout,
// holds no JSON object), platform::FsError when it cannot be locked or
// written.
bool strip_token_members(const std::filesystem::path& path,
                         TokenCleanup cleanup = TokenCleanup::Logout);

// The tokens the file holds as texts: `user_token` (Account) and
// `profile_token` (Profile) of its JSON object, in that order; none when the
// file is missing; nullopt when it cannot be read or holds no JSON object,
// so that what it holds is not known.
std::optional<std::vector<TokenKind>> tokens_held(const std::filesystem::path& path);

}  // namespace vorn::auth
