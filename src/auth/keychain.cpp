/*
 * Reads, writes and removes entries of the system credential store. Keychain's public methods
 * choose an entry name and hand over to read_entry, write_entry or remove_entry, which first check
 * VORN_NO_KEYRING and then work on the store that current_store() gives. A store error ends
 * differently by direction: a read logs it and returns nothing, while a write or removal turns it
 * into a KeychainError. The store is shared by the whole process in one mutex-guarded slot.
 */
#include "auth/keychain.hpp"

#include <mutex>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "util/log.hpp"

namespace vorn::auth {

namespace {

constexpr std::string_view kKeychainLog = "auth::keychain";

// A function-local static is built on first use and thread-safely, so the mutex and the slot below
// are ready even for a call made during static initialisation.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<platform::SecretStore>& store_slot() {
  static std::shared_ptr<platform::SecretStore> store;
  return store;
}

// The system store is fetched by the first call that needs it. The caller gets its own shared_ptr,
// so the lock is not held while the store works, and a use_store() in between cannot destroy the
// store in use.
std::shared_ptr<platform::SecretStore> current_store() {
  std::lock_guard lock(store_mutex());
  auto& slot = store_slot();
  if (!slot) slot = platform::system_secret_store();
  return slot;
}

using StoreKind = platform::SecretStoreError::Kind;

}  // namespace

bool keyring_disabled() {
  // Presence counts, not the value: VORN_NO_KEYRING=0 turns the store off too.
  return platform::env_text("VORN_NO_KEYRING").has_value();
}

std::shared_ptr<platform::SecretStore> Keychain::use_store(
    std::shared_ptr<platform::SecretStore> store) {
  std::lock_guard lock(store_mutex());
  // Passing null empties the slot, so the next access fetches the system store again. The result
  // is null when no store had been fetched or set before.
  return std::exchange(store_slot(), std::move(store));
}

namespace {

std::optional<std::string> read_entry(std::string_view entry, std::string_view what) {
  if (keyring_disabled()) {
    log::debug(kKeychainLog, "Keyring disabled via VORN_NO_KEYRING env var");
    return std::nullopt;
  }
  log::debug(kKeychainLog, "Checking keychain for token type {} (service={}, account={})", what,
             kKeychainService, entry);
  try {
    // current_store() is called inside the try so that a SecretStoreError from fetching the store
    // also reads as no entry.
    auto token = current_store()->read(kKeychainService, entry);
    if (!token) {
      log::debug(kKeychainLog, "No entry found in keychain for {}", what);
      return std::nullopt;
    }
    // The length is logged and not the value, since the entry may hold a token.
    log::debug(kKeychainLog, "Found token in keychain for {} (length={})", what, token->size());
    return token;
  } catch (const platform::SecretStoreError& e) {
    if (e.kind() == StoreKind::Unreachable) {
      log::debug(kKeychainLog, "Keychain entry creation failed (service may be unavailable): {}",
                 e.what());
    } else {
      log::debug(kKeychainLog,
                 "Keychain access failed (platform may not support secure storage): {}", e.what());
    }
    return std::nullopt;
  }
}

void write_entry(std::string_view entry, std::string_view secret) {
  // A write with the store off must throw: a quiet return would tell the caller that the secret
  // was kept.
  if (keyring_disabled()) throw KeychainError(KeychainError::Kind::NotAvailable);
  try {
    current_store()->write(kKeychainService, entry, secret);
  } catch (const platform::SecretStoreError& e) {
    throw KeychainError(e.kind() == StoreKind::Unreachable
                            ? KeychainError::Kind::EntryCreationFailed
                            : KeychainError::Kind::StoreFailed,
                        e.what());
  }
}

bool remove_entry(std::string_view entry) {
  // With the store off the answer is false, the same as for an entry that was not there, so
  // callers need no special case.
  if (keyring_disabled()) return false;
  try {
    return current_store()->remove(kKeychainService, entry);
  } catch (const platform::SecretStoreError& e) {
    throw KeychainError(e.kind() == StoreKind::Unreachable
                            ? KeychainError::Kind::EntryCreationFailed
                            : KeychainError::Kind::Other,
                        e.what());
  }
}

}  // namespace

std::optional<api::Token> Keychain::get_token(TokenKind kind) {
  auto text = read_entry(token_entry_name(kind), token_kind_text(kind));
  if (!text) return std::nullopt;
  // This runs outside read_entry's catch, so a TokenRefused reaches the caller instead of reading
  // as no token.
  return api::Token::found(std::move(*text),
                           fmt::format("in the keychain ({})", token_entry_name(kind)));
}

std::optional<api::Token> Keychain::get_account_token() {
  return get_token(TokenKind::Account);
}

void Keychain::store_token(TokenKind kind, const api::Token& token) {
  write_entry(token_entry_name(kind), token.text());
}

bool Keychain::delete_token(TokenKind kind) {
  return remove_entry(token_entry_name(kind));
}

std::optional<std::string> Keychain::get_profile_account_digest() {
  // The digest is returned as stored, without the checks api::Token::found makes; "ProfileAccount"
  // serves only the log lines.
  return read_entry(kProfileAccountDigestEntry, "ProfileAccount");
}

void Keychain::store_profile_account_digest(std::string_view digest) {
  write_entry(kProfileAccountDigestEntry, digest);
}

bool Keychain::delete_profile_account_digest() {
  return remove_entry(kProfileAccountDigestEntry);
}

}  // namespace vorn::auth
