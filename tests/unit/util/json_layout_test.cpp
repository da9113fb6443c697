// A file a person keeps is rewritten with only what changed written anew:
// member order, indentation, line ends and number forms stay as they were,
// and whatever the layout, the text reads as the updated document.
#include "util/json_layout.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace {

using vorn::util::JsonError;
using vorn::util::JsonSyntax;
using vorn::util::json_with_values_hidden;
using vorn::util::json_without_comments;
using vorn::util::keep_json_layout;
using vorn::util::parse_json_strict;

TEST(KeepJsonLayout, OnlyTheChangeIsWrittenAnew) {
  struct Case {
    const char* title;
    std::string original;
    // Supplies values only: its member order and spacing don't reach the result, except where the
    // original can't be edited and this text is returned as it is.
    std::string updated;
    std::string expected;
  };
  // Kept on one line, so the line breaks and indentation expected of the inserted entry can only
  // come from the original's layout.
  const std::string entry = R"({"vorn": {"args": ["mcp", "server"], "command": "/v"}})";
  // A new member goes after the last one and takes over the separator used there: a line break
  // with indentation, a blank line too if there was one, ", " on one line, or a bare "," in
  // compact text. In the first case only "b" is new, so ",\n  \"b\": 3" is inserted after "a": 2
  // and "z" stays first. Values written anew nest by the file's own step, be it two spaces, four
  // or a tab, and use its line ends. A lone {} shows no step and gets two spaces. An object that
  // loses its last member shrinks to {}.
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
      {"comments are no JSON here", "{\n  // mine\n  \"a\": 1\n}", R"({"a": 1, "b": 2})",
       R"({"a": 1, "b": 2})"},
      {"a byte order mark stays", "\xEF\xBB\xBF{\n  \"a\": 1\n}\n", R"({"a": 1, "b": 2})",
       "\xEF\xBB\xBF{\n  \"a\": 1,\n  \"b\": 2\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Without a third argument the original is read as strict JSON, so a comment makes it
    // unreadable. An original that is unreadable or no object, or an update that is no object,
    // gives back the update text unchanged.
    const std::string got = keep_json_layout(c.original, c.updated);
    // Compared byte for byte, which also covers number forms: 1.50 equals the update's 1.5, so its
    // text stays. The 30-digit integer fits no 64-bit type and is compared as a double, equal to
    // 1.2345678901234568e+29, so its digits survive too.
    EXPECT_EQ(got, c.expected);
    // Whatever the layout, the values must be the update's. Parsed objects compare without regard
    // to member order, and the parser skips a leading byte order mark, so the check holds for each
    // case, those that return the update included.
    EXPECT_EQ(nlohmann::json::parse(got), nlohmann::json::parse(c.updated));
  }
}

// In JSON with comments the text's comments, blank lines and trailing commas
// stay where they were: the result differs from the original only by what
// changed.
TEST(KeepJsonLayout, CommentsAndTrailingCommasStayWhereTheyWere) {
  struct Case {
    const char* title;
    std::string original;
    std::string updated;
    std::string expected;
  };
  const std::string entry = R"({"vorn": {"args": ["mcp"], "command": "/v"}})";
  // The same entry as it should look one object down in a file indented by two spaces. It ends
  // without a comma because that depends on where it lands: a list that already closed with a
  // trailing comma keeps one after the new member, while an object written anew has none inside.
  const std::string entry_lines =
      "    \"vorn\": {\n      \"args\": [\n        \"mcp\"\n      ],\n"
      "      \"command\": \"/v\"\n    }";
  // An editor's new settings file: words for the user, then the object.
  const std::string editor_file =
      "// Settings of this editor, in JSON with comments.\n"
      "//\n"
      "// The defaults are listed by the editor's \"open default settings\"\n"
      "// command; what is written here replaces them.\n"
      "{\n"
      "  \"ui_font_size\": 15,\n"
      "  /* the buffer follows the interface */\n"
      "  \"buffer_font_size\": 15, // in points\n"
      "  \"theme\": {\n"
      "    \"mode\": \"system\",\n"
      "    \"dark\": \"One Dark\",\n"
      "  },\n"
      "}\n";
  const Case cases[] = {
      {"a block of line comments, then the object",
       editor_file,
       R"({"buffer_font_size": 15, "context_servers": )" + entry +
           R"(, "theme": {"dark": "One Dark", "mode": "system"}, "ui_font_size": 15})",
       editor_file.substr(0, editor_file.size() - 4) +
           ",\n  \"context_servers\": {\n" + entry_lines + "\n  },\n}\n"},
      {"a comment and a trailing comma in the servers",
       "{\n  // This workspace's servers.\n  \"servers\": {\n    \"github\": {\"url\": \"u\"},\n"
       "  },\n  \"inputs\": []\n}\n",
       R"({"inputs": [], "servers": {"github": {"url": "u"}, "vorn": {"args": ["mcp"], "command": "/v"}}})",
       "{\n  // This workspace's servers.\n  \"servers\": {\n    \"github\": {\"url\": \"u\"},\n" +
           entry_lines + ",\n  },\n  \"inputs\": []\n}\n"},
      {"a comment on the last member's line stays on it",
       "{\n  \"a\": 1 // the first\n}", R"({"a": 1, "b": 2})",
       "{\n  \"a\": 1, // the first\n  \"b\": 2\n}"},
      {"lines commented out below the last member stay above the new one",
       "{\n  \"a\": 1\n  // \"b\": 0,\n  /* \"c\": 0\n  */\n}", R"({"a": 1, "b": 2})",
       "{\n  \"a\": 1,\n  // \"b\": 0,\n  /* \"c\": 0\n  */\n  \"b\": 2\n}"},
      {"a comment before the closing brace on its line stays last",
       "{\n  \"a\": 1\n  /* end */ }", R"({"a": 1, "b": 2})",
       "{\n  \"a\": 1,\n  \"b\": 2\n  /* end */ }"},
      {"the comment before the last member is not copied to the new one",
       "{\n  \"a\": 1,\n  // about b\n  \"b\": 2\n}", R"({"a": 1, "b": 2, "c": 3})",
       "{\n  \"a\": 1,\n  // about b\n  \"b\": 2,\n  \"c\": 3\n}"},
      {"an object holding only comments gets its member after them",
       "{\n  // \"theme\": \"x\"\n}\n", R"({"a": 1})",
       "{\n  // \"theme\": \"x\"\n  \"a\": 1\n}\n"},
      {"one line with a trailing comma keeps it", R"({"a": 1, })", R"({"a": 1, "b": 2})",
       R"({"a": 1, "b": 2, })"},
      {"a value with comments inside is the same value",
       "{\"a\": [1, /* two */ 2,], \"b\": {\"c\": true, /* d */}}",
       R"({"a": [1, 2], "b": {"c": true}, "e": 0})",
       "{\"a\": [1, /* two */ 2,], \"b\": {\"c\": true, /* d */}, \"e\": 0}"},
      {"a changed member keeps the comments around it",
       "{\n  \"a\": 1, // one\n  \"b\": 2 /* two */\n}", R"({"a": 5, "b": 2})",
       "{\n  \"a\": 5, // one\n  \"b\": 2 /* two */\n}"},
      {"slashes in strings are no comments", R"({"url": "http://x/*y*/", "b": "//"})",
       R"({"b": "//", "c": 1, "url": "http://x/*y*/"})",
       R"({"url": "http://x/*y*/", "b": "//", "c": 1})"},
      {"an unterminated comment: the update as it is", "{\"a\": 1 /* open", R"({"a": 1})",
       R"({"a": 1})"},
      {"CRLF: a comment on the last member's line keeps its line end",
       "{\r\n  \"a\": 1 // the first\r\n}\r\n", R"({"a": 1, "b": 2})",
       "{\r\n  \"a\": 1, // the first\r\n  \"b\": 2\r\n}\r\n"},
      {"CRLF: an object holding only comments", "{\r\n  // \"theme\": \"x\"\r\n}\r\n",
       R"({"a": 1})", "{\r\n  // \"theme\": \"x\"\r\n  \"a\": 1\r\n}\r\n"},
      {"a byte order mark before the comments", "\xEF\xBB\xBF// mine\n{\n  \"a\": 1,\n}\n",
       R"({"a": 1, "b": 2})", "\xEF\xBB\xBF// mine\n{\n  \"a\": 1,\n  \"b\": 2,\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The syntax argument is what lets comments and trailing commas through; an unterminated
    // comment still makes the original unreadable, and the update comes back.
    const std::string got = keep_json_layout(c.original, c.updated, JsonSyntax::WithComments);
    EXPECT_EQ(got, c.expected);
    // The plain parser refuses comments and trailing commas, so they are blanked before the values
    // are compared.
    EXPECT_EQ(nlohmann::json::parse(json_without_comments(got)), nlohmann::json::parse(c.updated));
  }
}

// What the strict reader reads of a file with comments: the text with them
// blanked, in place, so a reader's error still points into the user's text.
// Everything but comments and the commas that close a list stays as strict
// as ever, and the strict reader's limits hold.
TEST(JsonWithComments, ReadAsTheStrictReaderReadsTheirBlankedText) {
  struct Case {
    const char* title;
    std::string text;
    std::string expected;  // the document read, or the error
  };
  const Case cases[] = {
      {"line and block comments", "// head\n{ /* a */ \"a\": 1, // b\n \"b\": [2 /*,*/]}",
       R"({"a":1,"b":[2]})"},
      {"trailing commas, comments between", "{\"a\": [1, 2, /* c */ ], \"b\": {\"c\": 3,},}",
       R"({"a":[1,2],"b":{"c":3}})"},
      {"slashes and quotes in strings", R"({"u": "http://x//y", "c": "/* no */", "q": "\"//"})",
       R"({"u":"http://x//y","c":"/* no */","q":"\"//"})"},
      {"a comment that ends the text", "[1] // end", "[1]"},
      {"CRLF line ends", "{\"a\": 1, // x\r\n\"b\": 2\r\n}", R"({"a":1,"b":2})"},
      {"an unterminated block comment", "{\n  /* open\n}", "unterminated /* comment at line 2, column 3"},
      {"a block comment closed by its own opening", "[1] /*/", "unterminated /* comment at line 1, column 5"},
      {"a lone slash",
       "[1 / 2]",
       "parse error at line 1, column 4: syntax error while parsing array - invalid literal; last "
       "read: '1 /'; expected ']'"},
      {"a comma with no value before it", "[,]",
       "parse error at line 1, column 2: syntax error while parsing value - unexpected ','; "
       "expected '[', '{', or a literal"},
      {"two commas", "[1,,]",
       "parse error at line 1, column 4: syntax error while parsing value - unexpected ','; "
       "expected '[', '{', or a literal"},
      {"a comma after a key", "{\"a\":,}",
       "parse error at line 1, column 6: syntax error while parsing value - unexpected ','; "
       "expected '[', '{', or a literal"},
      {"an error below a comment names its own line", "{\n  // c\n  \"a\": tru\n}",
       "parse error at line 4, column 0: syntax error while parsing value - invalid literal; last "
       "read: '\"a\": tru<U+000A>'"},
      {"a NUL byte in a comment", std::string("[1] // \0", 9),
       "parse error at line 1, column 8: unexpected NUL byte (U+0000)"},
      {"nested deeper than the limit, comments between the levels",
       [] {
         std::string t;
         // One level more than the 128 allowed, with a comment after each bracket to show that
         // comments neither count as levels nor restart the count.
         for (int i = 0; i < 129; ++i) t += "[/* */";
         for (int i = 0; i < 129; ++i) t += "]";
         return t;
       }(),
       "nested deeper than 128 levels"},
      {"a million levels", std::string(1000000, '[') + "// x\n" + std::string(1000000, ']'),
       "nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::string got;
    try {
      const std::string blanked = json_without_comments(c.text);
      // Comments are overwritten, not cut out. A shorter text would shift the line and column of
      // an error found later.
      EXPECT_EQ(blanked.size(), c.text.size());
      // dump() writes compact text and keeps the members in the order read, as the case with "u",
      // "c" and "q" expects.
      got = parse_json_strict(blanked).dump();
    } catch (const JsonError& e) {
      // The message takes the place of the document, so one comparison serves both kinds of case:
      // text that is wrongly accepted yields JSON here and doesn't match the expected error.
      got = e.what();
    }
    EXPECT_EQ(got, c.expected);
  }
}

// A file shown to the user keeps its tokens to itself: every value whose
// key names a secret, and the values of a server's headers and environment,
// become "…" in place, wherever they stand, and every other byte stays, so
// that two texts shown so still pair line by line.
TEST(JsonWithValuesHidden, ValuesThatMayBeSecretsAreHidden) {
  struct Case {
    const char* title;
    // Decides whether comments are accepted: under Strict, "// c" before an object is a parse
    // error at its first slash.
    JsonSyntax syntax;
    std::string text;
    std::string expected;  // the text shown, or the error
  };
  // Under "env" or "headers" each member's whole value becomes one "…", even a number or an array
  // over several lines, but only if the table is an object: "env": "v" stays. Under a key naming a
  // secret, an array is hidden whole, while an object keeps its keys and has its values hidden.
  // Keys are judged by words, so "X-Api-Key" counts and "monkey" doesn't, and names directly
  // inside a top-level server table are exempt. In "args" a flag such as "--vexa-plim-token" hides
  // the next word, and "--token=s" loses what follows the equals sign.
  const Case cases[] = {
      {"an entry's env and headers", JsonSyntax::Strict,
       R"({"mcpServers": {"a": {"command": "x", "env": {"K": "v", "N": 1}, "headers": {}}}})",
       R"({"mcpServers": {"a": {"command": "x", "env": {"K": "…", "N": "…"}, "headers": {}}}})"},
      {"a value of several lines is one", JsonSyntax::Strict,
       "{\n  \"headers\": {\n    \"A\": {\n      \"b\": [1,\n 2]\n    },\n    \"C\": \"d\"\n  }\n}\n",
       "{\n  \"headers\": {\n    \"A\": \"…\",\n    \"C\": \"…\"\n  }\n}\n"},
      {"objects in arrays, and below other objects", JsonSyntax::Strict,
       R"([{"x": [{"environment": {"K": "v"}}]}, {"y": {"z": {"http_headers": {"H": "t"}}}}])",
       R"([{"x": [{"environment": {"K": "…"}}]}, {"y": {"z": {"http_headers": {"H": "…"}}}}])"},
      {"a table's name that holds no object, and one named by an escape", JsonSyntax::Strict,
       R"({"a": {"env": "v", "headers": ["h"]}, "b": {"\u0065nv": {"K": "v"}}, "c": {"K": "v"}})",
       R"({"a": {"env": "v", "headers": ["h"]}, "b": {"\u0065nv": {"K": "…"}}, "c": {"K": "v"}})"},
      {"keys that name a secret, in any case, whatever their values", JsonSyntax::Strict,
       R"({"settings": {"api_key": "s", "apiKey": 1, "model": "m"}, "bearer_token": "t", )"
       R"("Authorization": "Bearer t", "db_password": null, "tokens": ["a", "b"], )"
       R"("oauth": {"clientId": "i", "clientSecret": {"a": "s", "b": [1]}}})",
       R"({"settings": {"api_key": "…", "apiKey": "…", "model": "m"}, "bearer_token": "…", )"
       R"("Authorization": "…", "db_password": "…", "tokens": "…", )"
       R"("oauth": {"clientId": "i", "clientSecret": {"a": "…", "b": "…"}}})"},
      {"a secret of several lines is one", JsonSyntax::Strict,
       "{\n  \"keys\": [\n    \"a\",\n    \"b\"\n  ],\n  \"x\": 1\n}\n",
       "{\n  \"keys\": \"…\",\n  \"x\": 1\n}\n"},
      {"a string that reads like a member", JsonSyntax::Strict,
       R"({"note": "\"env\": {\"K\": \"v\"}"})", R"({"note": "\"env\": {\"K\": \"v\"}"})"},
      {"comments and trailing commas stay, but for those among secrets", JsonSyntax::WithComments,
       "\xEF\xBB\xBF// mine\r\n{\r\n  \"env\": {\r\n    \"K\": \"v\", // the key\r\n    /* \"L\": \"w\",\r\n"
       "\r\n       \"M\": \"x\" */\r\n    \"N\": {/* \"n\" */}\r\n  }, // after\r\n}\r\n",
       "\xEF\xBB\xBF// mine\r\n{\r\n  \"env\": {\r\n    \"K\": \"…\", …\r\n    …\r\n"
       "\r\n…\r\n    \"N\": \"…\"\r\n  }, // after\r\n}\r\n"},
      {"keys by their words; a server's name is the user's", JsonSyntax::Strict,
       R"({"mcpServers": {"keycloak": {"command": "c"}, "tokens": {"env": {"K": "v"}}}, )"
       R"("context_servers": {"api_key": {"max_tokens": 1}}, "servers": {"monkey": {}}, )"
       R"("x": {"servers": {"token": "s"}}, "base_keymap": "b", "keyboard": "k", "hotkeys": "h", )"
       R"("X-Api-Key": "s", "GITHUB_TOKEN": "s", "APIKey": "s", "api.key": "s", "apikey": "s", )"
       R"("accesstoken": "s", "CLIENTSECRET": "s", "donkey": "d"})",
       R"({"mcpServers": {"keycloak": {"command": "c"}, "tokens": {"env": {"K": "…"}}}, )"
       R"("context_servers": {"api_key": {"max_tokens": 1}}, "servers": {"monkey": {}}, )"
       R"("x": {"servers": {"token": "…"}}, "base_keymap": "b", "keyboard": "k", "hotkeys": "h", )"
       R"("X-Api-Key": "…", "GITHUB_TOKEN": "…", "APIKey": "…", "api.key": "…", "apikey": "…", )"
       R"("accesstoken": "…", "CLIENTSECRET": "…", "donkey": "d"})"},
      {"secrets in a command line's words and in an address", JsonSyntax::Strict,
       R"({"args": ["--vexa-plim-token", "s", "--token=s", "-api-key", {"a": 1}, "A_KEY=s", )"
       R"("--name", "n", "Authorization: Bearer s"], "url": "https://u@h/p?api_key=s", )"
       R"("serverUrl": "http://h:1/p#s", "note": "a key=value"})",
       R"({"args": ["--vexa-plim-token", "…", "--token=…", "-api-key", "…", "A_KEY=…", )"
       R"("--name", "n", "Authorization: …"], "url": "https://…@h/p?…", )"
       R"("serverUrl": "http://h:1/p#…", "note": "a key=value"})"},
      {"nothing but white space", JsonSyntax::Strict, "\xEF\xBB\xBF \r\n", "\xEF\xBB\xBF \r\n"},
      {"no text", JsonSyntax::Strict, "", ""},
      {"a comment where none is read", JsonSyntax::Strict, "// c\n{}",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last "
       "read: '/'"},
      {"a text cut short", JsonSyntax::WithComments, R"({"env": {"K": )",
       "parse error at line 1, column 15: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::string got;
    try {
      // Comments among hidden values are hidden as well, since they may hold old entries; their
      // line breaks stay, so a comment over three lines, the middle one blank, still spans three.
      // Empty or blank text comes back unchanged, though it is no JSON document. Other text that
      // can't be read throws and nothing of it is shown.
      got = json_with_values_hidden(c.text, c.syntax);
    } catch (const JsonError& e) {
      got = e.what();
    }
    // Compares the full text, so it also catches a change outside the hidden values, such as a
    // lost byte order mark or a converted line end.
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
