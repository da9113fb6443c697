#include "auth/profile_cache.hpp"

#include "auth/config_file.hpp"
#include "auth/keychain.hpp"
#include "config/config_dir.hpp"
#include "platform/digest.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace vorn::auth {

namespace {

constexpr std::string_view kProfileCacheLog = "auth::oauth";

// Whether a cached token recorded with `digest` (none for an old cache)
// serves `account_token`; `stored_account` is the account token kept in the
// same store, which an old cache was written beside.
bool belongs_to(const std::optional<std::string>& digest, const api::Token& account_token,
                const std::optional<std::string>& stored_account) {
  if (digest) return *digest == account_token_digest(account_token.text());
  return stored_account && *stored_account == account_token.text();
}

}  // namespace

std::string account_token_digest(std::string_view account_token) {
  return util::hex_encode(platform::sha256(account_token));
}

std::optional<CachedProfileToken> cached_profile_token_for(const api::Token& account_token) {
  if (auto cached = Keychain::get_token(TokenKind::Profile)) {
    auto digest = Keychain::get_profile_account_digest();
    std::optional<std::string> stored_account;
    if (!digest) {
      if (auto account = Keychain::get_account_token()) stored_account = account->text();
    }
    if (belongs_to(digest, account_token, stored_account)) {
      return CachedProfileToken{std::move(*cached), true};
    }
    log::debug(kProfileCacheLog, "Cached profile token in keychain was made for another account");
  }
  try {
    auto record = read_auth_config();
    if (record && record->profile_token) {
      if (belongs_to(record->profile_token_account, account_token, record->user_token)) {
        // An empty cached token is none: the exchange makes a new one.
        auto path = config::config_dir() / "auth.json";
        if (auto cached = file_token(record->profile_token, path, "profile_token")) {
          return CachedProfileToken{std::move(*cached), false};
        }
      } else {
        log::debug(kProfileCacheLog,
                   "Cached profile token in config file was made for another account");
      }
    }
  } catch (const TokenError& e) {
    log::debug(kProfileCacheLog, "Failed to read profile token from config: {}", e.what());
  }
  return std::nullopt;
}

void store_profile_token_in_keychain(const api::Token& profile_token,
                                     const api::Token& account_token) {
  // The old token goes before the digest changes: a run that stops half-way
  // leaves no token, or the new one without its record, never the old token
  // under the new account's digest.
  Keychain::delete_token(TokenKind::Profile);
  Keychain::store_profile_account_digest(account_token_digest(account_token.text()));
  Keychain::store_token(TokenKind::Profile, profile_token);
}

}  // namespace vorn::auth
