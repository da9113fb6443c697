// The system's credential store: one secret per (service, account) pair,
// read, written and removed. On Linux this is the Secret Service over the
// session bus (gnome-keyring, KWallet), reached through libsecret, which is
// loaded on first use so that a program run that never needs a secret never
// pays for it, and a machine without it simply has no store.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vorn::platform {

class SecretStoreError : public Error {
 public:
  // Unreachable: there is no store to talk to (no library, no session bus, no
  // service, or it did not answer in time). Failed: the store answered and
  // refused or failed the operation.
  enum class Kind { Unreachable, Failed };

  SecretStoreError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret, or nullopt when the store holds no such entry. Throws
  // SecretStoreError.
  virtual std::optional<std::string> read(std::string_view service, std::string_view account) = 0;
  // Creates or replaces the entry. Throws SecretStoreError.
  virtual void write(std::string_view service, std::string_view account,
                     std::string_view secret) = 0;
  // True when an entry was removed, false when there was none. Throws
  // SecretStoreError.
  virtual bool remove(std::string_view service, std::string_view account) = 0;
};

// A locked keyring whose unlock prompt nobody can answer would otherwise
// hold a command for ever: each call is cancelled after this long and
// reported as an unreachable store.
inline constexpr std::chrono::seconds kSecretStoreTimeout{10};

// The Secret Service store; every call bounded by `timeout`.
std::shared_ptr<SecretStore> system_secret_store(
    std::chrono::milliseconds timeout = kSecretStoreTimeout);

}  // namespace vorn::platform
