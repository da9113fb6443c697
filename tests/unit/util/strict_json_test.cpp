// The strict reader's limits: nesting depth, and time linear in the number of
// members.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace {

using vorn::util::JsonError;
using vorn::util::parse_json_strict;

TEST(StrictJson, NestingIsLimited) {
  auto nested = [](std::size_t levels) {
    return "{\"x\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(parse_json_strict(nested(128)).dump(), nested(128).erase(5, 1));
  for (std::size_t levels : {129, 1000000}) {
    try {
      parse_json_strict(nested(levels));
      ADD_FAILURE() << "accepted " << levels << " levels";
    } catch (const JsonError& e) {
      EXPECT_STREQ(e.what(), "nested deeper than 128 levels");
    }
  }
}

TEST(StrictJson, ObjectWithManyKeysKeepsThemAllInOrder) {
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  auto doc = parse_json_strict(text);
  ASSERT_EQ(doc.size(), 100000u);
  int expected = 0;
  for (const auto& [key, value] : doc.items()) {
    ASSERT_EQ(key, "k" + std::to_string(expected));
    ASSERT_EQ(value.get<int>(), expected);
    ++expected;
  }
  EXPECT_THROW(parse_json_strict(text.substr(0, text.size() - 1) + ",\"k99999\":0}"), JsonError);
}

}  // namespace
