#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/keychain.hpp"
#include "commands/auth.hpp"
#include "support/scoped_env.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/streams.hpp"
#include "support/token.hpp"

namespace {

using vorn::auth::Keychain;

// A keychain that answers reads and refuses to delete: a locked or
// read-only collection.
class UndeletableStore final : public vorn::platform::SecretStore {
 public:
  std::optional<std::string> read(std::string_view service, std::string_view account) override {
    return held_.read(service, account);
  }
  void write(std::string_view service, std::string_view account, std::string_view secret) override {
    held_.write(service, account, secret);
  }
  bool remove(std::string_view, std::string_view) override {
    throw vorn::platform::SecretStoreError(vorn::platform::SecretStoreError::Kind::Failed,
                                           "the collection is read-only");
  }

 private:
  vorn::test::MemorySecretStore held_;
};

// A token the keychain would not delete is still a sign-in: logout says
// which, and fails, also for a token vorn refuses to use. One that was never
// stored is no token left.
TEST(AuthLogout, ATokenTheKeychainKeepsIsNoLogout) {
  vorn::test::TempDir config;
  vorn::test::ScopedEnv env{{"VORN_CONFIG_DIR", config.path().string()},
                            {"VORN_NO_KEYRING", std::nullopt}};
  const vorn::cli::tree::AuthCommand logout{vorn::cli::tree::AuthCommand::Logout{true}};
  auto previous = Keychain::use_store(std::make_shared<UndeletableStore>());

  for (const char* kept : {"ACC1", "ACC\x1b]0;PWN\x07"}) {
    SCOPED_TRACE(kept);
    auto store = std::make_shared<UndeletableStore>();
    Keychain::use_store(store);
    store->write("vorn", "account_token", kept);
    vorn::MemoryStreams io;
    try {
      vorn::commands::run_auth_command(io, logout, vorn::OutputFormat::Table);
      ADD_FAILURE() << io.out_text();
    } catch (const vorn::Error& e) {
      EXPECT_STREQ(e.what(),
                   "Logout incomplete: the account token is still stored in the keychain");
    }
    EXPECT_EQ(io.out_text().find("Logout complete"), std::string::npos) << io.out_text();
  }

  auto empty = std::make_shared<UndeletableStore>();
  Keychain::use_store(empty);
  vorn::MemoryStreams none;
  EXPECT_NO_THROW(vorn::commands::run_auth_command(none, logout, vorn::OutputFormat::Table));
  EXPECT_NE(none.out_text().find("Logout complete"), std::string::npos) << none.out_text();
  Keychain::use_store(previous);
}

}  // namespace
