// Credential stores for tests: a real gnome-keyring on a private D-Bus session
// bus (nothing of the user's session is touched), and an in-memory store.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/secret_store.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

// A private session bus (no service activation) with gnome-keyring's secret
// service on it and an unlocked login keyring. Started on construction, ready
// when the constructor returns; ended, by pid, with the object.
class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const std::string& bus_address() const { return address_; }
  // The variables a child needs to reach this keyring.
  std::vector<std::pair<std::string, std::optional<std::string>>> env() const;

 private:
  // The bus's socket and the keyring's control socket live here: short
  // whatever the test's TMPDIR is.
  TempDir dir_{kShortFolderParent};
  std::string address_;
  platform::Child bus_;
  platform::Child keyring_;
};

// The keyring of this test process: started on first use; the process's own
// libsecret connection is pointed at it (libsecret keeps one connection per
// process, so one keyring serves every test of the process).
PrivateKeyring& process_keyring();

class MemorySecretStore;

// The stores the keychain's behaviour is checked against.
enum class StoreUnderTest { Memory, GnomeKeyring };
// A fresh in-memory store, or the system store reaching this process's
// gnome-keyring (started on first use).
std::shared_ptr<platform::SecretStore> store_under_test(StoreUnderTest which);

class MemorySecretStore final : public platform::SecretStore {
 public:
  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void write(std::string_view service, std::string_view account,
             std::string_view secret) override {
    std::lock_guard lock(mutex_);
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
  }
  bool remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    return entries_.erase({std::string(service), std::string(account)}) > 0;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

// A store that fails every call the way an unreachable or a refusing store
// does.
class FailingSecretStore final : public platform::SecretStore {
 public:
  explicit FailingSecretStore(platform::SecretStoreError::Kind kind) : kind_(kind) {}
  std::optional<std::string> read(std::string_view, std::string_view) override { fail(); }
  void write(std::string_view, std::string_view, std::string_view) override { fail(); }
  bool remove(std::string_view, std::string_view) override { fail(); }

 private:
  [[noreturn]] void fail() const {
    throw platform::SecretStoreError(kind_, kind_ == platform::SecretStoreError::Kind::Unreachable
                                                ? "no secret service"
                                                : "the collection is locked");
  }
  platform::SecretStoreError::Kind kind_;
};

}  // namespace vorn::test
