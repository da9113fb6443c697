// Secret texts: what moves, copies and growth leave behind.
#include "util/secret_text.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>

using vorn::util::SecretText;

namespace {

bool object_holds(const SecretText& object, std::string_view text) {
  return ::memmem(&object, sizeof object, text.data(), text.size()) != nullptr;
}

// A short secret is one that a std::string keeps inside itself and leaves
// behind, all but its first byte, when moved; a SecretText keeps none of it
// in the object, moved or not.
TEST(SecretText, ShortSecretsLiveOutsideTheObject) {
  const std::string secret = "Qz7#kP2m!";
  SecretText first(secret);
  EXPECT_FALSE(object_holds(first, secret.substr(1)));
  SecretText second(std::move(first));
  SecretText third;
  third = std::move(second);
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(third.view(), secret);
  EXPECT_FALSE(object_holds(third, secret.substr(1)));
}

// The std::string a secret came through is wiped, its spare room included;
// a copy is a block of its own; text appended from the secret itself while
// it moves to a larger block is copied before the old block goes.
TEST(SecretText, SourcesCopiesAndGrowth) {
  std::string source = "token-0123456789abcdefghijklmnop";
  const std::string token = source;
  SecretText secret = SecretText::taken_from(source);
  EXPECT_EQ(secret.view(), token);
  EXPECT_TRUE(source.empty());
  EXPECT_TRUE(std::all_of(source.data(), source.data() + source.capacity(),
                          [](char c) { return c == '\0'; }));

  SecretText copy = secret;
  EXPECT_EQ(copy.view(), token);
  EXPECT_NE(copy.data(), secret.data());

  secret.append(secret.view());
  EXPECT_EQ(secret.view(), token + token);
  EXPECT_EQ(copy.view(), token);
}

}  // namespace
