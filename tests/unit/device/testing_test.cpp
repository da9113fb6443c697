// The test-settings profile's originals file and the check of saved values
// before they are written back.
#include "device/testing.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorn::device::load_saved_settings;
using vorn::device::originals_file_path;
using vorn::device::save_original_settings;
using vorn::device::SavedSettings;
using vorn::test::read_file;
using vorn::test::write_file;

// A saved value must pass this check under its bare setting name. The originals file stores names
// with a namespace in front, such as `global.window_animation_scale`, so the two forms are not
// interchangeable.
TEST(TestingProfile, SavedValueValidation) {
  struct Case {
    std::string key;
    std::string value;
    bool accepted;
  };
  // Rows sit on both sides of each limit. The timeout accepts 1 to 86400000, so 0 and 86400001
  // fail, and 18446744073709551616 is 2 to the 64th, one more than an unsigned 64-bit integer can
  // hold. The plugged-in setting accepts 0 to 7. Scales accept 0 and 10 but not 11, and "NaN" and
  // "inf" are refused although common float parsers read them. One leading plus is allowed;
  // surrounding spaces and trailing text are not. The last key has no rule, so its value may be
  // any text.
  const std::vector<Case> cases = {
      {"screen_off_timeout", "1", true},
      {"screen_off_timeout", "86400000", true},
      {"screen_off_timeout", "+60000", true},
      {"screen_off_timeout", "0", false},
      {"screen_off_timeout", "86400001", false},
      {"screen_off_timeout", "90000000", false},
      {"screen_off_timeout", "-5", false},
      {"screen_off_timeout", "60000 ", false},
      {"screen_off_timeout", "", false},
      {"screen_off_timeout", "18446744073709551616", false},
      {"stay_on_while_plugged_in", "0", true},
      {"stay_on_while_plugged_in", "7", true},
      {"stay_on_while_plugged_in", "8", false},
      {"stay_on_while_plugged_in", "++3", false},
      {"stay_on_while_plugged_in", "3; reboot", false},
      {"window_animation_scale", "1.5", true},
      {"window_animation_scale", "0", true},
      {"transition_animation_scale", "10.0", true},
      {"animator_duration_scale", "1e1", true},
      {"animator_duration_scale", "+.5", true},
      {"window_animation_scale", "11", false},
      {"window_animation_scale", "-1", false},
      {"window_animation_scale", "abc", false},
      {"window_animation_scale", "NaN", false},
      {"window_animation_scale", "inf", false},
      {"window_animation_scale", " 1.0", false},
      {"immersive_mode_confirmations", "anything at all", true},
  };
  for (const auto& c : cases) {
    // The value is printed in quotes so that an empty one or a stray space can be seen in the
    // failure.
    EXPECT_EQ(vorn::device::validate_saved_value(c.key, c.value), c.accepted)
        << c.key << " = '" << c.value << "'";
  }
}

class OriginalsFile : public ::testing::Test {
 protected:
  // Must be declared before `env`, whose initialiser reads `home.path()`; members are built in
  // declaration order and destroyed in reverse.
  vorn::test::TempDir home;
  // Sends the lookup of the config directory into this test's temporary directory, so the tests do
  // not touch the real user's files.
  vorn::test::ScopedEnv env{{"VORN_CONFIG_DIR", (home.path() / "cfg").string()},
                            {"HOME", home.path().string()}};
  // Gives the path without creating the directory.
  std::filesystem::path cfg() const { return home.path() / "cfg"; }
};

TEST_F(OriginalsFile, NamedAfterTheDevice) {
  struct Case {
    std::optional<std::string> device;
    std::string file;
  };
  // Letters, digits, hyphens and underscores stay, and other characters each become one
  // underscore. "../x y" turns into "___x_y", so a device name cannot lead out of the config
  // directory. Replacement goes by character, not byte: the accented letter and the Arabic digit
  // survive, and the three-byte snowman gives a single underscore.
  const std::vector<Case> cases = {
      {std::nullopt, "testing-originals-default.json"},
      {"192.168.1.5:5555", "testing-originals-192_168_1_5_5555.json"},
      {"HS-01_a", "testing-originals-HS-01_a.json"},
      {"../x y", "testing-originals-___x_y.json"},
      {"\u00e9cran\u0663\u2603", "testing-originals-\u00e9cran\u0663_.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(originals_file_path(c.device), cfg() / c.file) << c.file;
  }
}

TEST_F(OriginalsFile, WrittenAndReadBack) {
  const SavedSettings values = {{"global.window_animation_scale", "1.0"},
                                {"system.screen_off_timeout", "60000"}};
  // The config directory has not been created at this point, so saving has to create it.
  save_original_settings("HS1", values);
  // The exact bytes are fixed: two-space indents, no line end after the last brace, and no
  // `applied` or `restored` member when those lists are empty.
  EXPECT_EQ(read_file(cfg() / "testing-originals-HS1.json"),
            "{\n"
            "  \"values\": {\n"
            "    \"global.window_animation_scale\": \"1.0\",\n"
            "    \"system.screen_off_timeout\": \"60000\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(load_saved_settings("HS1"), values);
  // Values saved for one device are not found for another, and a missing file gives no value
  // instead of an error.
  EXPECT_EQ(load_saved_settings("HS2"), std::nullopt);

  // A restore's marks: what it applied (the value kept), and what an
  // earlier build's restore put back and took the value of.
  save_original_settings("HS1", {{"system.screen_off_timeout", "60000"}},
                         {"global.window_animation_scale"}, {"system.screen_off_timeout"});
  EXPECT_EQ(read_file(cfg() / "testing-originals-HS1.json"),
            "{\n"
            "  \"applied\": [\n"
            "    \"system.screen_off_timeout\"\n"
            "  ],\n"
            "  \"restored\": [\n"
            "    \"global.window_animation_scale\"\n"
            "  ],\n"
            "  \"values\": {\n"
            "    \"system.screen_off_timeout\": \"60000\"\n"
            "  }\n"
            "}");
  // Optional outputs of the load, in the same order as the save takes them: restored first, then
  // applied. The earlier load leaves both out.
  vorn::device::RestoredSettings restored;
  vorn::device::RestoredSettings applied;
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(load_saved_settings("HS1", &restored, &applied),
            (SavedSettings{{"system.screen_off_timeout", "60000"}}));
  EXPECT_EQ(restored, (vorn::device::RestoredSettings{"global.window_animation_scale"}));
  EXPECT_EQ(applied, (vorn::device::RestoredSettings{"system.screen_off_timeout"}));

  save_original_settings(std::nullopt, {});
  EXPECT_EQ(read_file(cfg() / "testing-originals-default.json"), "{\n  \"values\": {}\n}");
  // An empty set that was saved loads as an empty map, which differs from the missing value given
  // when no file exists.
  EXPECT_EQ(load_saved_settings(std::nullopt), SavedSettings{});
}

// A file whose text does not load may hold the user's originals all the
// same: it is named with why, never taken for none. Members of its own are
// left as they are.
TEST_F(OriginalsFile, ContentThatDoesNotLoadIsNamed) {
  const std::filesystem::path file = cfg() / "testing-originals-default.json";
  // Each text is paired with the reason that ends the error message. Columns count from one: in
  // "not json" the second character already departs from `null`, and in the row with trailing text
  // column 18 is the "a" where "tra" departs from `true`. "Invalid type for" names a member of the
  // wrong shape, "in" a list with a wrong element. A repeated `values` is refused instead of
  // letting one copy win.
  const std::pair<std::string, std::string> cases[] = {
      {"not json",
       "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last "
       "read: 'no'"},
      {"{}", "missing field `values`"},
      {R"({"values": {"a": "1"}, "values": {"a": "2"}})", "duplicate field `values`"},
      {R"({"values": {"a": 1}})", "invalid type for `a`: expected a string"},
      {R"({"values": []})", "invalid type for `values`: expected a map"},
      {R"({"values": {}} trailing)",
       "parse error at line 1, column 18: syntax error while parsing value - invalid literal; last "
       "read: '\"values\": {}} tra'; expected end of input"},
      {R"({"values": {}, "restored": "a"})", "invalid type for `restored`: expected a list"},
      {R"({"values": {}, "restored": [1]})", "invalid type in `restored`: expected a string"},
      {R"({"values": {}, "applied": {}})", "invalid type for `applied`: expected a list"},
      {R"({"values": {}, "applied": [null]})", "invalid type in `applied`: expected a string"},
  };
  // Nothing is saved in this test, so the directory has to be made before files are written into
  // it.
  std::filesystem::create_directories(cfg());
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    write_file(file, text);
    try {
      load_saved_settings(std::nullopt);
      // Reached when the load returns normally; it records the failure and lets the remaining
      // texts run.
      ADD_FAILURE() << "loaded";
    } catch (const vorn::Error& e) {
      EXPECT_EQ(std::string(e.what()), "failed to parse file `" + file.string() + "`: " + why);
    }
    // A failed load must leave the file's bytes as they were, since they may be the one record of
    // the originals.
    EXPECT_EQ(read_file(file), text);
  }
  // An unknown member is ignored and blank lines after the object are accepted, unlike the
  // trailing word in the table.
  write_file(file, "{\"values\": {\"a\": \"1\"}, \"other\": 5}\n\n");
  EXPECT_EQ(load_saved_settings(std::nullopt), (SavedSettings{{"a", "1"}}));
}

}  // namespace
