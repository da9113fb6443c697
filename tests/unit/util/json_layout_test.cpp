// A file a person keeps is rewritten with only what changed written anew:
// member order, indentation, line ends and number forms stay as they were,
// and whatever the layout, the text reads as the updated document.
#include "util/json_layout.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using vorn::util::keep_json_layout;

TEST(KeepJsonLayout, OnlyTheChangeIsWrittenAnew) {
  struct Case {
    const char* title;
    std::string original;
    std::string updated;
    std::string expected;
  };
  const std::string entry = R"({"vorn": {"args": ["mcp", "server"], "command": "/v"}})";
  const Case cases[] = {
      {"order kept, new member last", "{\n  \"z\": 1,\n  \"a\": 2\n}\n",
       R"({"a": 2, "b": 3, "z": 1})", "{\n  \"z\": 1,\n  \"a\": 2,\n  \"b\": 3\n}\n"},
      {"four spaces, nested entry added",
       "{\n    \"theme\": \"dark\",\n    \"mcpServers\": {\n        \"other\": {\"command\": "
       "\"o\"}\n    }\n}",
       R"({"mcpServers": {"other": {"command": "o"}, "vorn": {"args": ["mcp", "server"], "command": "/v"}}, "theme": "dark"})",
       "{\n    \"theme\": \"dark\",\n    \"mcpServers\": {\n        \"other\": {\"command\": "
       "\"o\"},\n"
       "        \"vorn\": {\n            \"args\": [\n                \"mcp\",\n                "
       "\"server\"\n"
       "            ],\n            \"command\": \"/v\"\n        }\n    }\n}"},
      {"tabs and CRLF", "{\r\n\t\"a\": true\r\n}\r\n", R"({"a": true, "b": {"c": []}})",
       "{\r\n\t\"a\": true,\r\n\t\"b\": {\r\n\t\t\"c\": []\r\n\t}\r\n}\r\n"},
      {"compact stays compact", R"({"a":1,"mcpServers":{"o":{"command":"x"}}})",
       R"({"a": 1, "mcpServers": {"o": {"command": "x"}, "vorn": {"args": ["mcp", "server"], "command": "/v"}}})",
       R"({"a":1,"mcpServers":{"o":{"command":"x"},"vorn":{"args":["mcp","server"],"command":"/v"}}})"},
      {"one line with spaces, first member removed", R"({"a": 1, "b": [1, 2]})",
       R"({"b": [3], "c": {"d": true}})", R"({"b": [3], "c": {"d": true}})"},
      {"one member on one line gains a second", R"({"a": 1})", R"({"a": 1, "b": 2})",
       R"({"a": 1, "b": 2})"},
      {"numbers compared as numbers keep their text",
       R"({"n": 1.50, "big": 123456789012345678901234567890, "e": 1E5})",
       R"({"big": 1.2345678901234568e+29, "e": 100000.0, "n": 1.5, "x": 1})",
       R"({"n": 1.50, "big": 123456789012345678901234567890, "e": 1E5, "x": 1})"},
      {"a changed value takes its member's place and indentation",
       "{\n  \"a\": \"old\",\n  \"b\": 1\n}", R"({"a": {"k": [1, {}]}, "b": 1})",
       "{\n  \"a\": {\n    \"k\": [\n      1,\n      {}\n    ]\n  },\n  \"b\": 1\n}"},
      {"an escaped key is the same key", R"({"\u0076orn": 1, "x": 2})", R"({"vorn": 2, "x": 2})",
       R"({"\u0076orn": 2, "x": 2})"},
      {"an empty object in a laid-out file", "{\n  \"mcpServers\": {}\n}",
       "{\"mcpServers\": " + entry + "}",
       "{\n  \"mcpServers\": {\n    \"vorn\": {\n      \"args\": [\n        \"mcp\",\n        "
       "\"server\"\n"
       "      ],\n      \"command\": \"/v\"\n    }\n  }\n}"},
      {"an empty object alone", "{}\n", R"({"a": [1]})", "{\n  \"a\": [\n    1\n  ]\n}\n"},
      {"every member removed", "{\n  \"user_token\": \"t\"\n}\n", "{}", "{}\n"},
      {"last member removed keeps the closing line", "{\n  \"a\": 1,\n  \"user_token\": \"t\"\n}",
       R"({"a": 1})", "{\n  \"a\": 1\n}"},
      {"objects compared member by member, arrays whole",
       "{\"o\": {\"y\": 1, \"x\": [{\"q\": 1, \"p\": 2}]}}",
       R"({"o": {"x": [{"p": 2, "q": 1}], "y": 1}})",
       "{\"o\": {\"y\": 1, \"x\": [{\"q\": 1, \"p\": 2}]}}"},
      {"blank lines between members are kept", "{\n  \"a\": 1,\n\n  \"b\": 2\n}",
       R"({"a": 1, "b": 3, "c": 4})", "{\n  \"a\": 1,\n\n  \"b\": 3,\n\n  \"c\": 4\n}"},
      {"no object: the update as it is", "[1, 2]", R"({"a": 1})", R"({"a": 1})"},
      {"no JSON: the update as it is", "{broken", R"({"a": 1})", R"({"a": 1})"},
      {"an update that is no object", R"({"a": 1})", "[1]", "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string got = keep_json_layout(c.original, c.updated);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(nlohmann::json::parse(got), nlohmann::json::parse(c.updated));
  }
}

}  // namespace
