/*
 * Checks how the hub's settings text becomes a Config, and with which exact words it is refused.
 * Two tables hand text straight to parse_mcp_config, one comparing whole records made by
 * config_of, the other the message of the exception. The loading tests point XDG_CONFIG_HOME at a
 * temporary folder and call load_mcp_config, which brings in the file's presence, bytes, size and
 * permissions. Their failures are compared as an error chain, the failed step first and its cause
 * second.
 */
#include "mcp/config.hpp"

#include <gtest/gtest.h>

#include "support/as_root.hpp"
#include "support/refused_file.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vorn::mcp {
namespace {

using Text = std::optional<std::string>;

// The record with its fields given in declaration order; missing ones absent.
Config config_of(std::initializer_list<Text> fields) {
  // Pointers to members let a position pick a field: the third value, as in {{}, {}, "DEBUG"},
  // lands in log_verbosity. The order must match the positions of the array form, whose rows are
  // checked through this helper. A list may hold at most seven values, one for each pointer.
  Text Config::*const members[] = {&Config::adb_path,       &Config::vexa_plim_token,
                                   &Config::log_verbosity,  &Config::client,
                                   &Config::client_version, &Config::launch_surface_session_id,
                                   &Config::brevak_user_id};
  Config c;
  std::size_t i = 0;
  for (const auto& f : fields) c.*members[i++] = f;
  return c;
}

TEST(HubConfig, ReadsObjectsAndArrays) {
  struct Case {
    const char* text;
    Config expected;
  };
  // A null field equals an absent one, and an array shorter than the record leaves the rest
  // absent. Unknown keys are skipped whatever they hold, even when repeated, whereas a repeated
  // known key is refused in the next test.
  const Case cases[] = {
      {R"({"adb_path":null})", {}},
      {R"({})", {}},
      {R"({"log_verbosity":"DEBUG","extra":{"nested":[1,{"a":null}]},"extra":5})",
       config_of({{}, {}, "DEBUG"})},
      {R"({"adb_path":"/a","vexa_plim_token":"t","log_verbosity":"info","client":"c",)"
       R"("client_version":"1","launch_surface_session_id":"s","brevak_user_id":"u"})",
       config_of({"/a", "t", "info", "c", "1", "s", "u"})},
      {R"(["/opt/adb"])", config_of({"/opt/adb"})},
      {R"(["/opt/adb","tok"])", config_of({"/opt/adb", "tok"})},
      {R"([null,null,"warn"])", config_of({{}, {}, "warn"})},
      {R"(["a","b","c","d","e","f","g"])", config_of({"a", "b", "c", "d", "e", "f", "g"})},
      {" \n {\"client\" : \"x\"} \n", config_of({{}, {}, {}, "x"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_mcp_config(c.text), c.expected);
  }
}

TEST(HubConfig, RejectsWhatIsNoRecord) {
  // The texts are std::string because the last one carries real NUL bytes, at which a C string
  // would end. Columns count from 1 and mark where the reader stood: in {"adb_path":5} the 5 is at
  // column 13 but the error names 14, the character after the number, while a string or literal is
  // reported at its own last character.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"client":"a","client":"b"})", "duplicate field `client` at line 1 column 22"},
      {R"({"adb_path":5})", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"adb_path":-1.5})",
       "invalid type: floating point `-1.5`, expected a string at line 1 column 17"},
      {"{\n  \"adb_path\": true\n}",
       "invalid type: boolean `true`, expected a string at line 2 column 18"},
      {R"({"adb_path":{"a":1}})", "invalid type: map, expected a string at line 1 column 13"},
      {R"({"adb_path":["x"]})", "invalid type: sequence, expected a string at line 1 column 13"},
      {R"([1])", "invalid type: integer `1`, expected a string at line 1 column 3"},
      {R"(["a","b","c","d","e","f","g","h"])",
       "invalid length 8, expected fewer elements in array at line 1 column 33"},
      {R"("x\ny")", "invalid type: string \"x\\ny\", expected struct Config at line 1 column 6"},
      {"null", "invalid type: null, expected struct Config at line 1 column 4"},
      // The screenshot and log tools would run the program named before the NUL.
      {R"({"adb_path":"/bin/sh\u0000/opt/adb"})",
       "invalid value: string \"/bin/sh\\0/opt/adb\", expected a path without NUL characters at "
       "line 1 column 35"},
      {R"(["/tmp/x\u0000"])",
       "invalid value: string \"/tmp/x\\0\", expected a path without NUL characters at line 1 "
       "column 15"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal"},
      {"{} x",
       "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of "
       "input"},
      {R"({"client":"x"})" + std::string(2, '\0'),
       "parse error at line 1, column 15: unexpected NUL byte (U+0000)"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      parse_mcp_config(text);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigParseError& e) {
      std::string what = e.what();
      // The JSON reader's own errors start with their position.
      auto colon = what.find(": syntax error");
      // Only syntax errors lose their position before the comparison. The row with NUL bytes also
      // starts with "parse error at line" but has no ": syntax error", so it is compared whole,
      // with its column 15.
      if (what.starts_with("parse error at line") && colon != std::string::npos) {
        EXPECT_EQ(what.substr(colon + 2), message) << what;
      } else {
        EXPECT_EQ(what, message);
      }
    }
  }
}

TEST(HubConfig, LoadsFromTheHubFolderOrGivesTheDefault) {
  test::TempDir xdg;
  test::ScopedEnv env{{"XDG_CONFIG_HOME", xdg.path().string()}};
  // This has to run before the file is written, as it covers the missing file, which gives the
  // default and no error.
  EXPECT_EQ(load_mcp_config(), Config{});

  test::write_file(xdg / "kzp" / "mcp-config.json", R"({"vexa_plim_token":"abc"})");
  EXPECT_EQ(load_mcp_config(), config_of({{}, "abc"}));

  // What the file cannot be read for is the cause of the failed step on it.
  const auto file = xdg / "kzp" / "mcp-config.json";
  // ADD_FAILURE does not leave the function, so an accepted file goes on to the empty list below,
  // and the caller's comparison fails as well.
  auto failure = [&] {
    try {
      load_mcp_config();
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      return error_chain(e);
    }
    return std::vector<std::string>{};
  };
  const std::string failed = "failed to read from file `" + file.string() + "`";
  // The byte 0xFF occurs nowhere in UTF-8, and the rest is well-formed JSON, so the encoding is
  // the sole ground for refusal.
  test::write_file(file, "{\"client\":\"\xff\"}");
  EXPECT_EQ(failure(), (std::vector<std::string>{failed, "stream did not contain valid UTF-8"}));
  // A remnant far past what the hub writes is refused by its size, unread.
  test::write_sparse_file(file, std::uintmax_t{500} << 20);
  // 500 shifted left by 20 is 500 × 1,048,576 = 524,288,000 bytes, the count the message gives
  // beside the rounded size.
  EXPECT_EQ(failure(),
            (std::vector<std::string>{
                failed, "the file is 500.00 MiB (524288000 bytes), more than the 1.00 MiB it may "
                        "hold"}));
}

// The hub's file names a program the server runs (adb_path) and carries a
// token: like vorn's own settings, one that another user could have written
// is refused, and nothing of it is taken.
void expect_hub_file_refused(test::Refusal how) {
  test::TempDir xdg;
  test::ScopedEnv env{{"XDG_CONFIG_HOME", xdg.path().string()}};
  const auto file = xdg / "kzp" / "mcp-config.json";
  // The content is a valid record, so a refusal can come only from what make_refused then does to
  // the file.
  test::write_file(file, R"({"adb_path":"/tmp/theirs/adb","vexa_plim_token":"theirs"})");
  ASSERT_TRUE(test::make_refused(file, how));
  const std::string text = test::refusal_text(file, how);
  // Splits the one-line refusal into step and cause. In "a `f`: why" the match is at 4, so colon
  // is 5: the first part is "a `f`" and the second, from 7, is "why".
  const auto colon = text.find("`: ") + 1;
  try {
    (void)load_mcp_config();
    ADD_FAILURE() << "obeyed";
  } catch (const Error& e) {
    EXPECT_EQ(error_chain(e), (std::vector<std::string>{text.substr(0, colon), text.substr(colon + 2)}));
  }
}

TEST(HubConfig, AFileOthersMayWriteIsRefused) { expect_hub_file_refused(test::Refusal::OthersMayWrite); }

class HubConfigAsRoot : public test::AsRoot<> {};

TEST_F(HubConfigAsRoot, AnotherUsersFileIsRefused) { expect_hub_file_refused(test::Refusal::AnotherUsers); }

}  // namespace
}  // namespace vorn::mcp
