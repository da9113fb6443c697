#include "auth/config_file.hpp"
#include "auth/profile_cache.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "platform/fs.hpp"
#include "support/file_tree.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "support/token.hpp"

namespace {

using vorn::auth::OAuthError;
using vorn::auth::TokenError;
using vorn::auth::VornAuthConfig;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;

TEST(AuthFile, StrictReading) {
  struct Case {
    const char* text;
    std::optional<VornAuthConfig> expected;  // nullopt: a parse error
  };
  const Case cases[] = {
      {"{}", VornAuthConfig{}},
      {" \t\r\n{\"user_token\":null,\"profile_token\":null}\n ", VornAuthConfig{}},
      {R"({"user_email":"e@x","user_token":"a","user_id":"7","profile_token":""})",
       VornAuthConfig{"a", "", "7", "e@x"}},
      // Other keys are skipped, whatever they hold.
      {R"({"user_token":"a","extra":[1,{"x":2}]})", VornAuthConfig{"a", {}, {}, {}}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{", std::nullopt},
      {R"({"user_token":"a","user_token":"b"})", std::nullopt},
      {R"({"extra":1,"extra":2})", std::nullopt},
      {R"({"user_token":5})", std::nullopt},
      {R"({"profile_token":true})", std::nullopt},
      {R"({"user_id":["a"]})", std::nullopt},
      {R"({"user_token":"a"} x)", std::nullopt},
      {R"({"user_token":"a"}{})", std::nullopt},
      {R"(["a",null,null,null])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(vorn::auth::parse_auth_config(c.text), *c.expected) << c.text;
    } else {
      EXPECT_THROW(vorn::auth::parse_auth_config(c.text), vorn::util::JsonError) << c.text;
    }
  }
  try {
    vorn::auth::parse_auth_config(R"({"user_token":5})");
  } catch (const vorn::util::JsonError& e) {
    EXPECT_STREQ(e.what(), "invalid type: integer `5`, expected a string or null for `user_token`");
  }
}

TEST(AuthFile, WrittenForm) {
  EXPECT_EQ(vorn::auth::auth_config_json(VornAuthConfig{"a", std::nullopt, "7", std::nullopt}),
            "{\n  \"user_token\": \"a\",\n  \"profile_token\": null,\n  \"user_id\": \"7\",\n"
            "  \"user_email\": null\n}");
}

class AuthFileIo : public ::testing::Test {
 protected:
  TempDir home_;
  std::filesystem::path dir_ = home_ / "cfg";
  std::filesystem::path auth_ = dir_ / "auth.json";
  std::filesystem::path settings_ = dir_ / "config.json";
  ScopedEnv env_{{"VORN_CONFIG_DIR", dir_.string()}};
};

TEST_F(AuthFileIo, Readers) {
  // No folder, no files: nothing, and no error.
  EXPECT_EQ(vorn::auth::read_profile_token_from_config(), std::nullopt);
  EXPECT_EQ(vorn::auth::read_account_token_from_config_file(), std::nullopt);

  vorn::test::write_file(settings_, R"({"output_format":"json","user_token":"legacy"})");
  EXPECT_EQ(vorn::auth::read_account_token_from_config_file(), "legacy");
  vorn::test::write_file(auth_, R"({"profile_token":"p"})");
  EXPECT_EQ(vorn::auth::read_account_token_from_config_file(), "legacy");
  EXPECT_EQ(vorn::auth::read_profile_token_from_config(), "p");
  // An empty token, or one of spaces, is none: the legacy one is next.
  vorn::test::write_file(auth_, R"({"user_token":"","profile_token":" "})");
  EXPECT_EQ(vorn::auth::read_account_token_from_config_file(), "legacy");
  EXPECT_EQ(vorn::auth::read_profile_token_from_config(), std::nullopt);
  vorn::test::write_file(settings_, R"({"user_token":"  "})");
  EXPECT_EQ(vorn::auth::read_account_token_from_config_file(), std::nullopt);

  vorn::test::write_file(auth_, "{\"user_token\": \"a\"");
  try {
    vorn::auth::read_profile_token_from_config();
    ADD_FAILURE() << "broken file read";
  } catch (const TokenError& e) {
    EXPECT_EQ(e.kind(), TokenError::Kind::ConfigParse);
  }
  vorn::test::write_file(auth_, std::string("{\"user_token\": \"\xff\"}"));
  try {
    vorn::auth::read_account_token_from_config_file();
    ADD_FAILURE() << "non-UTF-8 file read";
  } catch (const TokenError& e) {
    EXPECT_EQ(e.kind(), TokenError::Kind::ConfigRead);
  }
  // A remnant far larger than the file ever is (a crash leaves NUL bytes) is
  // refused by its size, before it is read.
  vorn::test::write_sparse_file(auth_, std::uintmax_t{500} << 20);
  try {
    vorn::auth::read_profile_token_from_config();
    ADD_FAILURE() << "500 MiB file read";
  } catch (const TokenError& e) {
    EXPECT_EQ(e.kind(), TokenError::Kind::ConfigRead);
    EXPECT_EQ(std::string(e.what()),
              "Failed to read config file: failed to read from file `" + auth_.string() +
                  "`: the file is 500.00 MiB (524288000 bytes), more than the 1.00 MiB it may "
                  "hold");
  }
  std::filesystem::remove(auth_);
  vorn::test::write_file(settings_, R"({"user_token":42})");
  try {
    vorn::auth::read_account_token_from_config_file();
    ADD_FAILURE() << "numeric legacy token read";
  } catch (const TokenError& e) {
    EXPECT_EQ(e.kind(), TokenError::Kind::ConfigParse);
  }
}

TEST_F(AuthFileIo, ProfileTokenSave) {
  // The folder is created (0700) and the file written whole with mode 0600.
  // The account token it was made from is kept as its digest.
  vorn::auth::save_auth_config(vorn::test::token("p1"), vorn::test::token("ACC1"));
  EXPECT_EQ(vorn::test::file_mode(dir_), 0700u);
  EXPECT_EQ(vorn::test::file_mode(auth_), 0600u);
  EXPECT_EQ(vorn::test::read_file(auth_),
            "{\n  \"user_token\": null,\n  \"profile_token\": \"p1\",\n  \"user_id\": null,\n"
            "  \"user_email\": null,\n  \"profile_token_account_sha256\": \"" +
                vorn::auth::account_token_digest("ACC1") + "\"\n}");

  // Other members are kept, unknown keys go, and an empty token is a token.
  vorn::test::write_file(auth_, R"({"user_token":"a","user_id":"7","user_email":"e","x":1})",
                         0644);
  vorn::auth::save_auth_config(vorn::test::token(""), vorn::test::token("a"));
  EXPECT_EQ(vorn::auth::parse_auth_config(vorn::test::read_file(auth_)),
            (VornAuthConfig{"a", "", "7", "e", vorn::auth::account_token_digest("a")}));
  EXPECT_EQ(vorn::test::file_mode(auth_), 0600u);

  // A broken file is set aside as it was, and a fresh record takes its place.
  vorn::test::write_file(auth_, "garbage");
  vorn::auth::save_auth_config(vorn::test::token("p2"), vorn::test::token("b"));
  EXPECT_EQ(vorn::auth::parse_auth_config(vorn::test::read_file(auth_)),
            (VornAuthConfig{std::nullopt, "p2", std::nullopt, std::nullopt,
                            vorn::auth::account_token_digest("b")}));
  EXPECT_EQ(vorn::test::read_file(dir_ / "auth.json.damaged"), "garbage");
}

// A file that is there but cannot be read (here a remnant past the size
// limit) may hold tokens: no save replaces it, and each says why. Only a
// missing file starts an empty record.
TEST_F(AuthFileIo, UnreadableFileIsKept) {
  vorn::test::write_sparse_file(auth_, std::uintmax_t{2} << 20);
  const std::string reason = "failed to read from file `" + auth_.string() +
                             "`: the file is 2.00 MiB (2097152 bytes), more than the 1.00 MiB "
                             "it may hold";
  try {
    vorn::auth::save_auth_config(vorn::test::token("p"), vorn::test::token("a"));
    ADD_FAILURE() << "saved";
  } catch (const TokenError& e) {
    EXPECT_EQ(e.kind(), TokenError::Kind::ConfigRead);
    EXPECT_EQ(std::string(e.what()), "Failed to read config file: " + reason);
  }
  try {
    vorn::auth::store_account_token_in_config(vorn::test::token("a"), vorn::test::token("p"));
    ADD_FAILURE() << "saved";
  } catch (const OAuthError& e) {
    EXPECT_EQ(e.kind(), OAuthError::Kind::Failed);
    EXPECT_EQ(e.text(), "Could not read config file: " + reason);
  }
  EXPECT_EQ(vorn::test::file_tree(dir_), std::set<std::string>{"auth.json"});
  EXPECT_TRUE(vorn::test::read_file(auth_) == std::string(std::size_t{2} << 20, '\0')) << "changed";
}

// What is left stays where and as it was, for logout as for a sign-in.
// Files without a token member are not touched.
TEST_F(AuthFileIo, TokenMembersTakenOut) {
  using vorn::auth::TokenCleanup;
  struct Case {
    std::string before;
    std::optional<std::string> after;  // nullopt: left as it was
  };
  const Case cases[] = {
      {R"({"user_token":"t","b":1,"a":2})", R"({"b":1,"a":2})"},
      {"{\n    \"profile_token\": null,\n    \"x\": [1.50],\n    \"profile_token_account_sha256\": "
       "\"d\"\n}\n",
       "{\n    \"x\": [1.50]\n}\n"},
      {R"({"profile_token_account_sha256":"d","a":1})", std::nullopt},
  };
  for (const auto cleanup : {TokenCleanup::Logout, TokenCleanup::SignIn}) {
    for (const auto& c : cases) {
      vorn::test::write_file(settings_, c.before);
      EXPECT_EQ(vorn::auth::strip_token_members(settings_, cleanup), c.after.has_value())
          << c.before;
      EXPECT_EQ(vorn::test::read_file(settings_), c.after.value_or(c.before));
    }
  }
  // No file, also where a plain file stands in place of the folder.
  std::filesystem::remove(settings_);
  const auto under_a_file = settings_ / "auth.json";
  vorn::test::write_file(settings_, "a file, no folder");
  for (const auto& missing : {auth_, under_a_file}) {
    EXPECT_FALSE(vorn::auth::strip_token_members(missing, TokenCleanup::SignIn)) << missing;
    EXPECT_FALSE(vorn::auth::strip_token_members(missing, TokenCleanup::Logout)) << missing;
  }
}

// What cannot be read may hold a token: both fail on it. Content that is no
// JSON object is passed over by a sign-in, whose reader refuses it anyway;
// logout, which must say whether a token is left, fails on it too.
TEST_F(AuthFileIo, TokenFileThatCannotBeRead) {
  using vorn::auth::TokenCleanup;
  using vorn::auth::TokenFileUnreadable;
  const std::string quoted = "`" + settings_.string() + "`";
  struct Case {
    const char* title;
    std::function<void()> make;
    std::optional<std::string> logout_error;  // nullopt: a failure other than reading
    bool sign_in_fails;
  };
  const Case cases[] = {
      {"a folder", [&] { std::filesystem::create_directories(settings_); },
       "failed to read from file " + quoted + ": Is a directory", true},
      {"over 1 MiB", [&] { vorn::test::write_sparse_file(settings_, std::uintmax_t{2} << 20); },
       "failed to read from file " + quoted +
           ": the file is 2.00 MiB (2097152 bytes), more than the 1.00 MiB it may hold",
       true},
      {"not JSON", [&] { vorn::test::write_file(settings_, "garbage"); },
       quoted + " does not hold a JSON object: parse error at line 1, column 1: syntax error "
                "while parsing value - invalid literal; last read: 'g'",
       false},
      {"an array", [&] { vorn::test::write_file(settings_, R"(["user_token"])"); },
       quoted + " does not hold a JSON object", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    c.make();
    try {
      vorn::auth::strip_token_members(settings_, TokenCleanup::Logout);
      ADD_FAILURE() << "read";
    } catch (const TokenFileUnreadable& e) {
      EXPECT_EQ(std::string(e.what()), *c.logout_error);
    }
    if (c.sign_in_fails) {
      EXPECT_THROW(vorn::auth::strip_token_members(settings_, TokenCleanup::SignIn),
                   TokenFileUnreadable);
    } else {
      const std::string before = vorn::test::read_file(settings_);
      EXPECT_FALSE(vorn::auth::strip_token_members(settings_, TokenCleanup::SignIn));
      EXPECT_EQ(vorn::test::read_file(settings_), before);
    }
    EXPECT_EQ(vorn::auth::tokens_held(settings_), std::nullopt);
    std::filesystem::remove_all(settings_);
  }
}

// A sign-in saving its account token while a cached profile token is saved:
// whichever comes last, the account token of the sign-in is in the file.
TEST_F(AuthFileIo, SavesAtTheSameTimeKeepTheAccountToken) {
  for (int trial = 0; trial < 200; ++trial) {
    vorn::test::write_file(auth_, R"({"user_token":"OLD","user_id":"7"})");
    std::latch start(2);
    {
      std::jthread sign_in([&] {
        start.arrive_and_wait();
        vorn::auth::store_account_token_in_config(vorn::test::token("NEW"), std::nullopt);
      });
      std::jthread cache([&] {
        start.arrive_and_wait();
        vorn::auth::save_auth_config(vorn::test::token("PROF"), vorn::test::token("NEW"));
      });
    }
    const auto saved = vorn::auth::parse_auth_config(vorn::test::read_file(auth_));
    ASSERT_EQ(saved.user_token, "NEW") << "trial " << trial;
    ASSERT_EQ(saved.user_id, "7") << "trial " << trial;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "auth.json.vorn_lock"));
}

TEST_F(AuthFileIo, SignInFallbackWrite) {
  vorn::test::write_file(auth_, R"({"user_token":"old","profile_token":"p","user_id":"7"})");
  vorn::auth::store_account_token_in_config(vorn::test::token("new"), std::nullopt);
  // A new sign-in drops the cached profile token and keeps the identity.
  EXPECT_EQ(vorn::auth::parse_auth_config(vorn::test::read_file(auth_)),
            (VornAuthConfig{"new", std::nullopt, "7", std::nullopt}));
  vorn::auth::store_account_token_in_config(vorn::test::token("new2"), vorn::test::token("prof"));
  EXPECT_EQ(vorn::auth::parse_auth_config(vorn::test::read_file(auth_)),
            (VornAuthConfig{"new2", "prof", "7", std::nullopt,
                            vorn::auth::account_token_digest("new2")}));
  // The record of a profile token goes with it.
  vorn::auth::store_account_token_in_config(vorn::test::token("new3"), std::nullopt);
  EXPECT_EQ(vorn::auth::parse_auth_config(vorn::test::read_file(auth_)),
            (VornAuthConfig{"new3", std::nullopt, "7", std::nullopt}));
  EXPECT_EQ(vorn::test::file_mode(auth_), 0600u);
}

}  // namespace
