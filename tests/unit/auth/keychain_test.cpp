/*
 * Exercises reading, storing and deleting tokens through Keychain's static functions while a
 * chosen store stands behind them. That store is shared state, so whoever swaps one in keeps the
 * returned previous store and puts it back at the end. The parameterised tests run the same
 * expectations on an in-memory store and on GNOME Keyring, sometimes writing entries directly to
 * plant texts that Keychain must judge on reading. The last test uses a store that fails on
 * purpose and checks how its failures are translated.
 */
#include "auth/keychain.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/secret_service.hpp"
#include "support/token.hpp"

namespace {

using vorn::auth::Keychain;
using vorn::auth::KeychainError;
using vorn::auth::TokenKind;
using vorn::test::ScopedEnv;

using Store = vorn::test::StoreUnderTest;

// Puts the chosen store behind the keychain for one test and removes both
// entries first, so that each test starts from an empty store.
class KeychainSemantics : public ::testing::TestWithParam<Store> {
 protected:
  // The order matters: the deletions go through Keychain, so they clear the chosen store only once
  // use_store has installed it. An entry that does not exist is no error, so this also works on an
  // empty store.
  void SetUp() override {
    store_ = vorn::test::store_under_test(GetParam());
    previous_ = Keychain::use_store(store_);
    Keychain::delete_token(TokenKind::Account);
    Keychain::delete_token(TokenKind::Profile);
  }
  void TearDown() override { Keychain::use_store(previous_); }

  // Built before SetUp runs, so a VORN_NO_KEYRING inherited from the caller's environment cannot
  // turn the keychain off under the test.
  ScopedEnv env_{{"VORN_NO_KEYRING", std::nullopt}};
  // Kept so that tests can write raw texts to an entry without passing through store_token.
  std::shared_ptr<vorn::platform::SecretStore> store_;
  std::shared_ptr<vorn::platform::SecretStore> previous_;
};

TEST_P(KeychainSemantics, StoreReplaceDeleteAndSeparateEntries) {
  EXPECT_EQ(Keychain::get_token(TokenKind::Account), std::nullopt);

  Keychain::store_token(TokenKind::Account, vorn::test::token("acc-1"));
  // Storing again under the same kind replaces the entry: "acc-1" is gone and the read gives
  // "acc-2".
  Keychain::store_token(TokenKind::Account, vorn::test::token("acc-2"));
  EXPECT_EQ(Keychain::get_account_token(), "acc-2");
  // The profile entry is its own credential.
  EXPECT_EQ(Keychain::get_token(TokenKind::Profile), std::nullopt);
  Keychain::store_token(TokenKind::Profile, vorn::test::token("prof-1"));
  EXPECT_EQ(Keychain::get_token(TokenKind::Account), "acc-2");
  EXPECT_EQ(Keychain::get_token(TokenKind::Profile), "prof-1");

  // The result says whether an entry was removed, so the second deletion returns false instead of
  // throwing, and the profile entry survives both.
  EXPECT_TRUE(Keychain::delete_token(TokenKind::Account));
  EXPECT_FALSE(Keychain::delete_token(TokenKind::Account));
  EXPECT_EQ(Keychain::get_token(TokenKind::Account), std::nullopt);
  EXPECT_EQ(Keychain::get_token(TokenKind::Profile), "prof-1");

  // A stored text that is empty or spaces only is no token; spaces around
  // a token are kept.
  for (const char* none : {"", "   "}) {
    // Writes under the same service and entry names that Keychain reads, which ties this test to
    // "vorn" and to token_entry_name.
    store_->write("vorn", "account_token", none);
    EXPECT_EQ(Keychain::get_token(TokenKind::Account), std::nullopt) << '"' << none << '"';
  }
  store_->write("vorn", "account_token", " acc-3 ");
  EXPECT_EQ(Keychain::get_token(TokenKind::Account), " acc-3 ");
}

TEST_P(KeychainSemantics, NoKeyringTurnsTheStoreOff) {
  Keychain::store_token(TokenKind::Account, vorn::test::token("kept"));
  // Being set is what counts, not the value: the empty text, "0" and "false" turn the keyring off
  // just as "1" does.
  for (const char* value : {"", "0", "false", "1"}) {
    // Overrides the fixture's unset variable for one round and restores it at the end of the loop
    // body; the final read of "kept" depends on that.
    ScopedEnv off{{"VORN_NO_KEYRING", value}};
    EXPECT_EQ(Keychain::get_token(TokenKind::Account), std::nullopt) << value;
    // Reading and deleting quietly report nothing there, but storing has to throw, or the caller
    // would believe the token was saved.
    try {
      Keychain::store_token(TokenKind::Account, vorn::test::token("other"));
      ADD_FAILURE() << "stored with the keyring off";
    } catch (const KeychainError& e) {
      EXPECT_EQ(e.kind(), KeychainError::Kind::NotAvailable);
      EXPECT_STREQ(e.what(), "Keychain not available on this platform");
    }
    EXPECT_FALSE(Keychain::delete_token(TokenKind::Account)) << value;
  }
  // The store itself was not touched.
  EXPECT_EQ(Keychain::get_token(TokenKind::Account), "kept");
}

// What the store holds under the program's entries may have been written by
// anything: a token that holds other bytes than printable ASCII is refused
// as it is read, naming the entry.
TEST_P(KeychainSemantics, ATokenOfOtherBytesIsRefusedAsItIsRead) {
  // The message counts bytes from 1 and names the first bad one. In the account text A, C, C are
  // bytes 1 to 3 and 0x1B is byte 4; in the profile text 0x0D is byte 5, and the 0x0A after it
  // goes unmentioned.
  const std::pair<const char*, const char*> entries[] = {
      {"account_token", "ACC\x1b]52;c;cHdu\x07"},
      {"user_token", "PROF\r\nX: y"},
  };
  for (const auto& [entry, text] : entries) store_->write("vorn", entry, text);
  const std::pair<TokenKind, std::string> refused[] = {
      {TokenKind::Account, "The token in the keychain (account_token) cannot be used: its byte 4 "
                           "is 0x1B, and a token holds only printable ASCII characters"},
      {TokenKind::Profile, "The token in the keychain (user_token) cannot be used: its byte 5 is "
                           "0x0D, and a token holds only printable ASCII characters"},
  };
  for (const auto& [kind, message] : refused) {
    try {
      (void)Keychain::get_token(kind);
      ADD_FAILURE() << "read " << message;
    } catch (const vorn::Error& e) {
      // The message is a std::string, so EXPECT_EQ compares the characters here.
      EXPECT_EQ(e.what(), message);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, KeychainSemantics,
                         ::testing::Values(Store::Memory, Store::GnomeKeyring),
                         [](const auto& info) {
                           // Googletest appends this name to each test's name, so it has to be
                           // unique and free of spaces.
                           return info.param == Store::Memory ? "Memory" : "GnomeKeyring";
                         });

// A failing store looks like a missing token to a reader, whereas storing and deleting throw. This
// differs from a token with bad bytes, which throws even on reading.
TEST(KeychainFailures, ReadsAsAbsentStoresAndDeletesReport) {
  ScopedEnv env{{"VORN_NO_KEYRING", std::nullopt}};
  using SK = vorn::platform::SecretStoreError::Kind;
  using KK = KeychainError::Kind;
  struct Case {
    SK store_failure;
    KK on_store;
    KK on_delete;
  };
  // An unreachable store gives EntryCreationFailed for both operations. A store that was reached
  // but failed gives StoreFailed when storing and Other when deleting, since nothing was being
  // stored.
  const Case cases[] = {
      {SK::Unreachable, KK::EntryCreationFailed, KK::EntryCreationFailed},
      {SK::Failed, KK::StoreFailed, KK::Other},
  };
  for (const auto& c : cases) {
    // There is no fixture here, so each round saves the previous store and puts it back itself.
    auto previous =
        Keychain::use_store(std::make_shared<vorn::test::FailingSecretStore>(c.store_failure));
    EXPECT_EQ(Keychain::get_token(TokenKind::Profile), std::nullopt);
    try {
      Keychain::store_token(TokenKind::Profile, vorn::test::token("t"));
      ADD_FAILURE() << "store succeeded";
    } catch (const KeychainError& e) {
      EXPECT_EQ(e.kind(), c.on_store);
    }
    try {
      Keychain::delete_token(TokenKind::Profile);
      ADD_FAILURE() << "delete succeeded";
    } catch (const KeychainError& e) {
      EXPECT_EQ(e.kind(), c.on_delete);
    }
    Keychain::use_store(previous);
  }
}

}  // namespace
