/*
 * Checks how the settings record travels between config.json and memory, and how environment
 * variables override it. The fixture points VORN_CONFIG_DIR at a temporary folder; tests plant raw
 * text there, call Settings::load or Settings::update, and compare the record, the bytes left on
 * disk or the full error message. An update reads the file as a load does, hands the record to a
 * callback, and then writes the result back. The override functions work on a record alone,
 * without the file.
 */
#include "config/settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorn::OutputFormat;
using vorn::config::Settings;
using vorn::config::SettingsFileError;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;
namespace fs = std::filesystem;

// Members are built in declaration order, and each needs the ones before it: tmp gives dir, dir
// gives file, and env puts dir into the environment. The nullopt entries clear variables that the
// shell running the tests may have set and that would change results. Neither dir nor file is
// created here, which some tests rely on.
class SettingsTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir = tmp / "cfg";
  fs::path file = dir / "config.json";
  ScopedEnv env{{"VORN_CONFIG_DIR", dir.string()},
                {"VORN_ADB_PATH", std::nullopt},
                {"VORN_DEVICE", std::nullopt},
                {"ANDROID_SERIAL", std::nullopt},
                {"VORN_DOWNLOAD_CONNECTIONS", std::nullopt}};

  // Some tests call this while dir is still missing, so write_file has to create the parent folder
  // as well.
  void write_config(std::string_view text) { vorn::test::write_file(file, text); }
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(Settings::load(), Settings{});
  Settings defaults;
  EXPECT_EQ(defaults.adb_path, std::nullopt);
  EXPECT_EQ(defaults.default_device, std::nullopt);
  EXPECT_EQ(defaults.output_format, OutputFormat::Table);
  EXPECT_TRUE(defaults.color);
  EXPECT_EQ(defaults.download_connections, std::nullopt);
  // Loading only reads. The folder comes into being with the first update, not with a load.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SettingsTest, LoadsValidFiles) {
  struct Case {
    std::string text;
    Settings expected;
  };
  // Builds an expected record from the defaults plus one change, so that a row names only what
  // differs from them.
  auto with = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  // For the optional members null means the same as absent. Connection counts of 0 and 255 load
  // unchanged; limiting them to the usable range is left to configured_download_connections.
  const Case cases[] = {
      {"{}", Settings{}},
      {R"({"adb_path": "/opt/adb", "default_device": "HS1", "output_format": "plain",
           "color": false, "download_connections": 8})",
       with([](Settings& s) {
         s.adb_path = "/opt/adb";
         s.default_device = "HS1";
         s.output_format = OutputFormat::Plain;
         s.color = false;
         s.download_connections = 8;
       })},
      {R"({"adb_path": null, "default_device": null, "download_connections": null})", Settings{}},
      {R"({"output_format": "json"})",
       with([](Settings& s) { s.output_format = OutputFormat::Json; })},
      {R"({"download_connections": 0})", with([](Settings& s) { s.download_connections = 0; })},
      {R"({"download_connections": 255})", with([](Settings& s) { s.download_connections = 255; })},
      // Keys are matched exactly: these are someone else's and are kept.
      {R"({"Color": false, "user_token": "t", "nested": {"a": [1, {"b": null}]}, "color": false})",
       with([](Settings& s) {
         s.color = false;
         // Unknown values are held as compact JSON text: strings keep their quotes, and the spaces
         // inside the nested object are gone.
         s.other_keys = {
             {"Color", "false"}, {"user_token", "\"t\""}, {"nested", R"({"a":[1,{"b":null}]})"}};
       })},
  };
  for (const auto& c : cases) {
    write_config(c.text);
    EXPECT_EQ(Settings::load(), c.expected) << c.text;
  }
}

TEST_F(SettingsTest, RejectsInvalidFilesWithoutTouchingThem) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Columns count from 1: {"color": false} has 16 characters, so the first NUL after it is at
  // column 17. Numbers outside 0 to 255 are refused, not wrapped; cut to eight bits, 300 would
  // have become 44. null is accepted only for members that may be absent, so color and
  // output_format refuse it, and the names of output formats are matched with their case.
  const Case cases[] = {
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"[]", "expected a JSON object, found an array"},
      {"42", "expected a JSON object, found number 42"},
      {"{} x",
       "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last "
       "read: '{} x'; expected end of input"},
      {R"({"color": true, "color": false})", "duplicate field `color`"},
      {R"({"output_format": "JSON"})",
       R"(invalid value for `output_format`: expected one of "table", "json", "plain", found string "JSON")"},
      {R"({"output_format": null})",
       R"(invalid value for `output_format`: expected one of "table", "json", "plain", found null)"},
      {R"({"color": null})", "invalid value for `color`: expected a boolean, found null"},
      {R"({"color": "true"})",
       R"(invalid value for `color`: expected a boolean, found string "true")"},
      {R"({"download_connections": 300})",
       "invalid value for `download_connections`: expected an integer from 0 to 255, found number "
       "300"},
      {R"({"download_connections": -1})",
       "invalid value for `download_connections`: expected an integer from 0 to 255, found number "
       "-1"},
      {R"({"download_connections": 2.5})",
       "invalid value for `download_connections`: expected an integer from 0 to 255, found number "
       "2.5"},
      {R"({"adb_path": 7})",
       "invalid value for `adb_path`: expected a string or null, found number 7"},
      // A child's argument vector would end at the NUL: another program, or
      // another headset, than the file names.
      {R"({"adb_path": "/bin/sh\u0000/opt/adb"})",
       R"(invalid value for `adb_path`: expected a string without NUL characters, found string "/bin/sh\u0000/opt/adb")"},
      {R"({"default_device": "HS1\u0000"})",
       R"(invalid value for `default_device`: expected a string without NUL characters, found string "HS1\u0000")"},
      // The reader would take a NUL byte for the end of the text.
      {std::string(4096, '\0'), "parse error at line 1, column 1: unexpected NUL byte (U+0000)"},
      {R"({"color": false})" + std::string(3, '\0'),
       "parse error at line 1, column 17: unexpected NUL byte (U+0000)"},
  };
  for (const auto& c : cases) {
    write_config(c.text);
    try {
      Settings::load();
      // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test at the first bad
      // one.
      ADD_FAILURE() << "loaded: " << c.text;
    } catch (const SettingsFileError& e) {
      EXPECT_EQ(e.kind(), SettingsFileError::Kind::ParseFailed);
      EXPECT_EQ(std::string(e.what()),
                "Failed to parse config file " + file.string() + ": " + c.reason);
    }
    EXPECT_EQ(vorn::test::read_file(file), c.text);
  }
}

TEST_F(SettingsTest, UnreadableFilesAreReadErrors) {
  // The byte 0xff cannot occur in UTF-8. The text is checked as part of reading, so this is
  // ReadFailed and not ParseFailed.
  write_config("{\"default_device\": \"\xff\"}");
  try {
    Settings::load();
    FAIL() << "expected an error";
  } catch (const SettingsFileError& e) {
    EXPECT_EQ(e.kind(), SettingsFileError::Kind::ReadFailed);
    EXPECT_EQ(std::string(e.what()), "Failed to read config file " + file.string() +
                                         ": failed to read from file `" + file.string() +
                                         "`: stream did not contain valid UTF-8");
  }
  // A directory now takes the place of the file. On Linux it can be opened for reading and only
  // the read itself fails, which is why the message speaks of reading.
  fs::remove(file);
  fs::create_directories(file);
  try {
    Settings::load();
    FAIL() << "expected an error";
  } catch (const SettingsFileError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to read config file " + file.string() +
                                         ": failed to read from file `" + file.string() +
                                         "`: Is a directory");
  }
}

// Something at the settings path that cannot serve as the settings file is an
// error naming it, never a reason to fall back to the defaults, and it is left
// as it is.
TEST_F(SettingsTest, UnusableFilesAreRefusedAndLeftAlone) {
  // About 200 KB, well under the 1 MiB limit, so it is the depth limit that refuses it and not the
  // size. The nesting sits under an unknown key because values that are merely kept have to obey
  // the limit too.
  const std::string deep = "{\"color\": false, \"legacy\": " + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
    // nullopt where reading back makes no sense: a FIFO would block, a link loop cannot be opened,
    // and the large file is checked by its size alone.
    std::optional<std::string> kept;  // the file's content afterwards
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "Failed to read config file " + file.string() + ": failed to open file `" +
           file.string() + "`: not a regular file", std::nullopt},
      {"nested too deep under an unknown key", [&] { write_config(deep); },
       "Failed to parse config file " + file.string() + ": nested deeper than 128 levels", deep},
      {"folder that cannot be looked into",
       [&] {
         fs::remove_all(dir);
         fs::create_directory_symlink(dir, dir);  // resolving it never ends
       },
       "Failed to read config file " + file.string() + ": failed to open file `" +
           file.string() + "`: Too many levels of symbolic links", std::nullopt},
      // What a crash leaves behind: refused by its size, before it is read
      // (the last row: its size is looked at after the loop).
      {"500 MiB of NUL bytes",
       [&] { vorn::test::write_sparse_file(file, std::uintmax_t{500} << 20); },
       "Failed to read config file " + file.string() + ": failed to read from file `" +
           file.string() + "`: the file is 500.00 MiB (524288000 bytes), more than the 1.00 MiB "
           "it may hold",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // After the link row, dir is a link to itself. remove_all deletes the link without following
    // it, so a real folder can be made again for the next row.
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make();
    // Opening a FIFO for reading normally blocks until a writer comes. Loading on another thread
    // turns such a hang into a failure after 10 seconds.
    auto load = std::async(std::launch::async, [] { return Settings::load(); });
    // A future from std::async waits for its thread, so a stuck reader must be let go or the test
    // would never end. Opening the write end wakes the reader, and closing it gives end of file.
    // With O_NONBLOCK the open fails at once if nobody is reading, instead of hanging here.
    if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release a reader stuck on the FIFO before failing.
      int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "still loading after 10 s";
    }
    try {
      // get() rethrows on this thread whatever the load threw on the other.
      load.get();
      ADD_FAILURE() << "loaded";
    } catch (const SettingsFileError& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
    if (c.kept) {
      EXPECT_EQ(vorn::test::read_file(file), *c.kept);
    }
  }
  EXPECT_EQ(fs::file_size(file), std::uintmax_t{500} << 20);
}

// Loading and saving take time linear in the number of members (a
// measurement is in bench/settings_load.sh); here they keep every one, as
// many as the file's size limit leaves room for.
TEST_F(SettingsTest, ManyUnknownMembersAreKeptInOrder) {
  // The text follows the writer's own layout, two spaces and the known members first, so that it
  // can be compared byte for byte at the end. It comes to roughly 928,000 bytes, below the limit
  // of 1,048,576; more or longer members could make the load refuse it.
  std::string text = "{\n  \"output_format\": \"table\",\n  \"color\": true";
  for (int i = 0; i < 50000; ++i) text += ",\n  \"k" + std::to_string(i) + "\": " + std::to_string(i);
  text += "\n}";
  write_config(text);
  Settings loaded = Settings::load();
  ASSERT_EQ(loaded.other_keys.size(), 50000u);
  EXPECT_EQ(loaded.other_keys.back(), (std::pair<std::string, std::string>{"k49999", "49999"}));
  // With the old file gone there is no layout to preserve, so all 50000 members have to come out
  // of other_keys in their order.
  fs::remove(file);
  Settings::update([&](Settings& s) { s = loaded; });
  EXPECT_EQ(vorn::test::read_file(file), text);
}

TEST_F(SettingsTest, SavesTheExactFileFormat) {
  struct Case {
    Settings settings;
    std::string text;
  };
  Settings full;
  full.adb_path = "/opt/adb";
  full.default_device = "HS 1";
  full.output_format = OutputFormat::Json;
  full.color = false;
  full.download_connections = 4;
  Settings kept;
  kept.other_keys = {{"user_token", "\"t\""}, {"nested", R"({"a":[1]})"}};
  // Absent optional members are left out, while output_format and color are written even at their
  // defaults. Unknown members follow the known ones, and their compact text is spread over
  // indented lines. The text ends without a newline.
  const Case cases[] = {
      {Settings{}, "{\n  \"output_format\": \"table\",\n  \"color\": true\n}"},
      {full,
       "{\n  \"adb_path\": \"/opt/adb\",\n  \"default_device\": \"HS 1\",\n"
       "  \"output_format\": \"json\",\n  \"color\": false,\n  \"download_connections\": 4\n}"},
      {kept,
       "{\n  \"output_format\": \"table\",\n  \"color\": true,\n  \"user_token\": \"t\",\n"
       "  \"nested\": {\n    \"a\": [\n      1\n    ]\n  }\n}"},
  };
  for (const auto& c : cases) {
    // Each row needs a new file; an existing one would pass its layout on to the result.
    fs::remove(file);
    Settings::update([&](Settings& s) { s = c.settings; });
    EXPECT_EQ(vorn::test::read_file(file), c.text);
    // The way back matters as well: the indented nested value must load as the same compact text
    // it was saved from.
    EXPECT_EQ(Settings::load(), c.settings);
  }
  // Only update has created the folder and the file in this test, so these modes are its own.
  EXPECT_EQ(vorn::test::file_mode(dir), 0700u);
  EXPECT_EQ(vorn::test::file_mode(file), 0600u);
}

// The file is the user's too: a change writes only what changed, and the
// members it leaves alone keep their place and text.
TEST_F(SettingsTest, ChangesKeepTheFileLayout) {
  struct Case {
    const char* title;
    std::string before;
    std::function<void(Settings&)> change;
    std::string after;
  };
  // Members the file lacks are added at the end, in the file's own style: on the same line in the
  // first row, with four spaces in the second. The first row gains output_format although the
  // callback did not touch it, because that member is always written. Untouched values keep their
  // spelling, so 1.50 does not become 1.5, and a final newline survives. Removing a member takes
  // its comma along.
  const Case cases[] = {
      {"one line, unknown keys first", R"({"user_token": "abc", "color": true, "legacy": [1, 2]})",
       [](Settings& s) { s.color = false; },
       R"({"user_token": "abc", "color": false, "legacy": [1, 2], "output_format": "table"})"},
      {"indentation and order of the user's",
       "{\n    \"color\": true,\n    \"output_format\": \"json\",\n    \"n\": 1.50\n}\n",
       [](Settings& s) { s.default_device = "HS 1"; },
       "{\n    \"color\": true,\n    \"output_format\": \"json\",\n    \"n\": 1.50,\n"
       "    \"default_device\": \"HS 1\"\n}\n"},
      {"a reset takes the member out",
       "{\n  \"default_device\": \"HS 1\",\n  \"output_format\": \"table\",\n  \"color\": true\n}",
       [](Settings& s) { s.default_device.reset(); },
       "{\n  \"output_format\": \"table\",\n  \"color\": true\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    write_config(c.before);
    Settings updated = Settings::update(c.change);
    EXPECT_EQ(vorn::test::read_file(file), c.after);
    // The record update returns must equal what a fresh load finds, so callers need not load
    // again.
    EXPECT_EQ(Settings::load(), updated);
  }
  // A whole record put in place of the one read is written in the same way.
  write_config(R"({"color": true, "legacy": 1})");
  // This record was loaded from the same file, so its other_keys carry legacy along when it
  // replaces the current one.
  Settings s = Settings::load();
  s.output_format = OutputFormat::Plain;
  Settings::update([&](Settings& current) { current = s; });
  EXPECT_EQ(vorn::test::read_file(file),
            R"({"color": true, "legacy": 1, "output_format": "plain"})");
}

// A file that cannot be read or parsed is not changed: the update fails as
// the load does.
TEST_F(SettingsTest, UpdateLeavesAnUnusableFileAlone) {
  write_config(R"({"color": "yes"})");
  // Stays false because the file is parsed before the callback runs; a callback never sees a
  // record from a file that was refused.
  bool called = false;
  try {
    Settings::update([&](Settings&) { called = true; });
    ADD_FAILURE() << "the update went through";
  } catch (const SettingsFileError& e) {
    EXPECT_EQ(e.kind(), SettingsFileError::Kind::ParseFailed);
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(vorn::test::read_file(file), R"({"color": "yes"})");
  // A refused update leaves no lock file beside the settings either.
  EXPECT_FALSE(fs::exists(dir / "config.json.vorn_lock"));
}

TEST_F(SettingsTest, UpdateFailures) {
  // The directory cannot be created below a plain file.
  vorn::test::write_file(tmp / "plain", "x");
  {
    // Overrides the fixture's folder inside this block only; the parts below need the fixture's
    // value again.
    ScopedEnv bad{{"VORN_CONFIG_DIR", (tmp / "plain/cfg").string()}};
    try {
      Settings::update([](Settings&) {});
      FAIL() << "expected an error";
    } catch (const SettingsFileError& e) {
      EXPECT_EQ(e.kind(), SettingsFileError::Kind::ConfigPath);
      std::string d = (tmp / "plain/cfg").string();
      EXPECT_EQ(std::string(e.what()),
                "Failed to determine config path: Failed to create config "
                "directory " +
                    d + ": failed to create directory `" + d + "`: Not a directory");
    }
  }
  // A directory where config.json should be cannot be replaced: one that
  // comes there after the read (a directory there before is refused by the
  // read, as load refuses it).
  try {
    // The callback runs between the read and the write, which makes it the place to change the
    // disk after a successful read. The final rename then meets a directory.
    Settings::update([&](Settings&) { fs::create_directories(file / "x"); });
    FAIL() << "expected an error";
  } catch (const SettingsFileError& e) {
    EXPECT_EQ(e.kind(), SettingsFileError::Kind::WriteFailed);
    EXPECT_EQ(std::string(e.what()), "Failed to write config file " + file.string() +
                                         ": failed to replace file `" + file.string() +
                                         "`: Is a directory");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
            1);  // config.json alone, no temporary beside it
  // Text that is not UTF-8 cannot be stored.
  fs::remove_all(file);
  try {
    // The record is turned into text before the file is written, so a bad string fails with
    // nothing created, as the last check shows. The message names the member at fault.
    Settings::update([](Settings& s) { s.adb_path = "/opt/\xff/adb"; });
    FAIL() << "expected an error";
  } catch (const SettingsFileError& e) {
    EXPECT_EQ(e.kind(), SettingsFileError::Kind::SerializeFailed);
    EXPECT_EQ(std::string(e.what()), "Failed to serialize settings: adb_path is not valid UTF-8");
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SettingsTest, EnvironmentOverrides) {
  Settings s;
  s.adb_path = "/stored/adb";
  s.default_device = "stored";
  EXPECT_EQ(vorn::config::effective_adb_path(s), fs::path("/stored/adb"));
  EXPECT_EQ(vorn::config::effective_default_device(s), "stored");

  // The device is looked up in the order VORN_DEVICE, ANDROID_SERIAL, stored value; the steps
  // below add and then spoil the stronger variable.
  env.set("ANDROID_SERIAL", "serial-env");
  EXPECT_EQ(vorn::config::effective_default_device(s), "serial-env");
  env.set("VORN_DEVICE", "");  // set, though empty: it still wins
  EXPECT_EQ(vorn::config::effective_default_device(s), "");
  env.set("VORN_DEVICE", "\xff");  // not UTF-8: treated as unset
  EXPECT_EQ(vorn::config::effective_default_device(s), "serial-env");

  env.set("VORN_ADB_PATH", "");
  EXPECT_EQ(vorn::config::effective_adb_path(s), fs::path(""));
  env.set("VORN_ADB_PATH", "/env/adb");
  EXPECT_EQ(vorn::config::effective_adb_path(s), fs::path("/env/adb"));
  // The variable is enough by itself, with no stored path to override.
  EXPECT_EQ(vorn::config::effective_adb_path(Settings{}), fs::path("/env/adb"));
}

TEST_F(SettingsTest, DownloadConnections) {
  struct Case {
    std::optional<std::string> env_value;
    std::optional<std::uint8_t> stored;
    std::optional<std::uint8_t> expected;
  };
  // The variable must be a whole decimal number that fits eight bits, with an optional plus sign;
  // otherwise the stored value is used. Whichever is chosen is then limited to 1 to 16. So "255"
  // gives 16 and "0" gives 1, while "256" does not fit and leaves the stored 3, and "-1" leaves
  // the stored 40, which becomes 16. "016" is read as decimal 16, not as octal. With neither
  // source usable, the result stays empty.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, 0, 1},
      {std::nullopt, 5, 5},
      {std::nullopt, 40, 16},
      {"+8", 3, 8},
      {"0", 3, 1},
      {"255", 3, 16},
      {"016", std::nullopt, 16},
      {"256", 3, 3},
      {"-1", 40, 16},
      {" 8", std::nullopt, std::nullopt},
      {"", 3, 3},
      {"+", 3, 3},
      {"abc", 3, 3},
  };
  for (const auto& c : cases) {
    ScopedEnv e{{"VORN_DOWNLOAD_CONNECTIONS", c.env_value}};
    Settings s;
    s.download_connections = c.stored;
    EXPECT_EQ(vorn::config::configured_download_connections(s), c.expected)
        << c.env_value.value_or("(unset)");
  }
}

}  // namespace
