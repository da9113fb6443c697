// The cached profile token belongs to one account: beside it the cache keeps
// a digest of the account token it was made from, and a lookup for any other
// account token finds nothing. A cache written before the digest was kept is
// trusted only for the account token stored beside it in the same store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/token.hpp"

namespace vorn::auth {

// SHA-256 of the account token, lower-case hexadecimal.
std::string account_token_digest(std::string_view account_token);

struct CachedProfileToken {
  api::Token token;
  bool in_keychain = false;  // else auth.json
};

// The cached profile token made from `account_token`: the keychain's, then
// auth.json's. An unreadable store counts as empty (logged at DEBUG); a
// cached token of other bytes is refused (api::TokenRefused).
std::optional<CachedProfileToken> cached_profile_token_for(const api::Token& account_token);

// Caches a profile token in the keychain with its account's digest. Throws
// KeychainError.
void store_profile_token_in_keychain(const api::Token& profile_token,
                                     const api::Token& account_token);

}  // namespace vorn::auth
