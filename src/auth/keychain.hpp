// The account's two tokens in the system's credential store, service "vorn",
// one entry per TokenKind. VORN_NO_KEYRING (set to any text) turns the store
// off. Reads of the store never fail: every failure reads as "no token" and
// leaves a DEBUG line; an entry that is empty or spaces only holds no token
// (api::Token::found), and one that holds other bytes than printable
// ASCII is refused (api::TokenRefused, naming the entry). Stores and deletes
// report KeychainError.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/token.hpp"
#include "auth/errors.hpp"
#include "platform/secret_store.hpp"

namespace vorn::auth {

inline constexpr std::string_view kKeychainService = "vorn";
// The entry of the profile token's account digest.
inline constexpr std::string_view kProfileAccountDigestEntry = "profile_token_account";

// Whether VORN_NO_KEYRING turns the store off (read on every call).
bool keyring_disabled();

class Keychain {
 public:
  static std::optional<api::Token> get_token(TokenKind kind);
  static std::optional<api::Token> get_account_token();
  // Throws KeychainError (NotAvailable when the store is turned off).
  static void store_token(TokenKind kind, const api::Token& token);
  // True when an entry was removed. Throws KeychainError.
  static bool delete_token(TokenKind kind);

  // The record beside the cached profile token of the account token it was
  // made from (account_token_digest), so that another account never gets it.
  // Read, stored and deleted as the tokens are.
  static std::optional<std::string> get_profile_account_digest();
  static void store_profile_account_digest(std::string_view digest);
  static bool delete_profile_account_digest();

  // The store behind every call: the system's, unless replaced (tests put an
  // in-memory store here). Returns the previous one.
  static std::shared_ptr<platform::SecretStore> use_store(
      std::shared_ptr<platform::SecretStore> store);
};

}  // namespace vorn::auth
