// The strict reader's limits: nesting depth, the number of values, time
// linear in the number of members, and long strings read without the
// library's extra copies (and still read exactly as the library reads them).
#include <gtest/gtest.h>

#include <optional>
#include <string>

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

// Values and member names are counted, every one, wherever it stands: a
// document of more than the caller allows is refused.
TEST(StrictJson, ValuesAreCountedAgainstTheLimit) {
  const std::string long_text(70000, 'l');  // read apart from the rest
  struct Case {
    std::string text;
    std::size_t values;
  };
  const Case cases[] = {
      {"0", 1},
      {"[]", 1},
      {"[0,1,2]", 4},
      {R"({"a":1,"b":[true,null]})", 7},
      {R"({"a":")" + long_text + R"(","b":{}})", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::size_t counted = 0;
    EXPECT_EQ(parse_json_strict(c.text, c.values, &counted), nlohmann::ordered_json::parse(c.text));
    EXPECT_EQ(counted, c.values);
    try {
      parse_json_strict(c.text, c.values - 1);
      ADD_FAILURE() << "accepted";
    } catch (const JsonError& e) {
      EXPECT_EQ(e.what(), "more than " + std::to_string(c.values - 1) + " values and member names");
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

// Each text holds at least one string long enough to be read apart from the
// rest; the result, or the error, must be the library's own for that text.
TEST(StrictJson, LongStringsReadAsTheLibraryReadsThem) {
  const std::string a(std::size_t{70} << 10, 'a');
  const std::string escapes = R"(\" \\ \/ \b \f \n \r \t \u00e9 \u0000 \uD83D\uDE00 \u20AC)";
  struct Case {
    const char* name;
    std::string text;
    bool repeated_key;  // refused by the strict reader alone
  };
  const Case cases[] = {
      {"a plain value", "{\"k\": \"" + a + "\"}", false},
      {"every escape", "[\"" + a + escapes + a + "\", 1]", false},
      {"UTF-8 of every length", "\"" + a + "\\u00e9 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       false},
      {"a long key", "{\"" + a + "\": [\"" + a + "\", \"\", \"b\"], \"" + a + "b\": 2}", false},
      {"long and empty strings side by side", "[\"\", \"" + a + "\", \"\", \"" + a + "\", \"\"]",
       false},
      {"a lone high surrogate", "[\"" + a + "\\uD800\"]", false},
      {"a lone low surrogate", "[\"" + a + "\\uDC00x\"]", false},
      {"a control character", "[\"" + a + "\x01\"]", false},
      {"invalid UTF-8", "[\"" + a + "\xff\"]", false},
      {"an unknown escape", "[\"" + a + "\\x\"]", false},
      {"a syntax error after it", "[\"" + a + "\" 1]", false},
      {"a syntax error before it", "[1 \"" + a + "\"]", false},
      {"no closing quote", "[\"" + a, false},
      {"a backslash at the end", "[\"" + a + "\\", false},
      {"a repeated long key", "{\"" + a + "\": 1, \"" + a + "\": 2}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<nlohmann::ordered_json> expected;
    std::string expected_error;
    try {
      expected = nlohmann::ordered_json::parse(c.text);
    } catch (const nlohmann::json::parse_error& e) {
      expected_error = vorn::util::json_reader_message(e.what());
    }
    if (c.repeated_key) {
      expected.reset();
      expected_error = "duplicate field `" + a + "`";
    }
    try {
      auto doc = parse_json_strict(c.text);
      ASSERT_TRUE(expected) << "accepted";
      EXPECT_TRUE(doc == *expected);
    } catch (const JsonError& e) {
      ASSERT_FALSE(expected) << e.what();
      EXPECT_EQ(std::string(e.what()), expected_error);
    }
  }
}

// The library takes a NUL byte for the end of its input: text holding one
// would read as cut short there, or, after a whole document, as whole. The
// byte is named instead, wherever it stands; an error before it is the
// reader's own.
TEST(StrictJson, ANulByteIsNamed) {
  const std::string nul(1, '\0');
  const std::string a(std::size_t{70} << 10, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {std::string(4096, '\0'), "parse error at line 1, column 1: unexpected NUL byte (U+0000)"},
      {"{\"a\": 1}" + nul + nul, "parse error at line 1, column 9: unexpected NUL byte (U+0000)"},
      {"{\"a\":\n" + nul + "1}", "parse error at line 2, column 1: unexpected NUL byte (U+0000)"},
      {"[\"a" + nul + "b\"]", "parse error at line 1, column 4: unexpected NUL byte (U+0000)"},
      {"\"" + a + "\"\n" + nul,
       "parse error at line 2, column 1: unexpected NUL byte (U+0000)"},
      {"{x" + nul,
       "parse error at line 1, column 2: syntax error while parsing object key - invalid "
       "literal; last read: '{x'; expected string literal"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.substr(0, 12));
    try {
      parse_json_strict(text);
      ADD_FAILURE() << "accepted";
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

}  // namespace
