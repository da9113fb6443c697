/*
 * Checks how volume and mute state are read from a headset's replies, how they are printed, and
 * how the level from before a mute is kept on disk, all without a device. The parser tests feed
 * fixed reply texts to the functions and compare optional values, where an empty one means not
 * known. The output tests build status records by hand, and the message has to be filled in from
 * the other fields before a record is printed. The file tests share a fixture that points the
 * configuration folder into a temporary directory, so saving, loading and forgetting work on real
 * files there.
 */
#include "device/audio.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "commands/audio.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace vorn;
using device::AudioStatus;

namespace {

TEST(AudioReplies, VolumeAndRange) {
  using R = device::VolumeReading;
  struct Case {
    const char* reply;
    R reading;
  };
  // A reading is the current level, then the maximum, and each can be missing on its own. When two
  // lines carry a reading the later one replaces both values, even with nothing: "volume is x in
  // range [0..12]" after a level of 3 leaves no level and a maximum of 12. A bare "the volume is"
  // replaces nothing. 4294967296 is one more than 32 bits hold, so it counts as no level, as does
  // a negative maximum.
  const Case cases[] = {
      {"[V] will get volume\n[V] Connecting to session...\nvolume is 7 in range [0..15]\n",
       {7, 15}},
      {"volume is 5 in range [0..15)\n", {5, std::nullopt}},  // no closing bracket: no maximum
      {"  volume is +9 in range [0..15]]]  \r\n", {9, 15}},
      {"volume is 3 in range [0..15]\nvolume is x in range [0..12]\n", {std::nullopt, 12}},
      {"volume is 3 in range [0..15]\nthe volume is\n", {3, 15}},
      {"volume is 4294967296 in range [0..-1]\n", {std::nullopt, std::nullopt}},
      {"volume is 2 volume is 6 in range [0..15]\n", {2, 15}},
      {"volume is\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(device::parse_volume_reply(c.reply), c.reading) << c.reply;

  // Unlike the full reading above, here the first line that mentions the volume decides: 7 wins
  // over the later 9, and a first line without a number gives nothing although a 9 follows.
  EXPECT_EQ(device::parse_current_volume("volume is 7 in range [0..15]\nvolume is 9\n"), 7u);
  EXPECT_EQ(device::parse_current_volume("the volume is\nvolume is 9\n"), std::nullopt);
  EXPECT_EQ(device::parse_current_volume("volume is -1\n"), std::nullopt);
}

TEST(AudioReplies, MuteStateFromTheFirstMutedLine) {
  // "Muted Internally:" does not count as a "Muted:" line, so the first case is false. In the
  // second case a "true" elsewhere on the line is enough. The key is case-sensitive, and without
  // such a line the state is unknown rather than unmuted.
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"- STREAM_MUSIC:\n   Muted: false\n   Muted Internally: true\n", false},
      {"   Muted: false (Internally: true)\n   Muted: true\n", true},
      {"   Muted: true\n   Muted: false\n", true},
      {"   Muted: [true]\n", true},
      {"   muted: true\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [reply, muted] : cases) EXPECT_EQ(device::parse_muted(reply), muted) << reply;
}

TEST(AudioOutput, StatusInEachForm) {
  AudioStatus full{5, 15, false, ""};
  // The message is derived from the other fields, so it is set after them. The JSON form prints
  // it, while the table and plain forms build their lines from the fields alone.
  full.message = device::audio_status_message(full);
  EXPECT_EQ(full.message, "Volume: 5/15, State: unmuted");
  EXPECT_EQ(commands::format_audio_status(full, OutputFormat::Table),
            "  Volume: 5/15\n  Muted: no\n");
  EXPECT_EQ(commands::format_audio_status(full, OutputFormat::Plain),
            "  Volume: 5/15\n  Muted: no\n");
  EXPECT_EQ(commands::format_audio_status(full, OutputFormat::Json),
            "{\n  \"volume\": 5,\n  \"volume_max\": 15,\n  \"muted\": false,\n"
            "  \"message\": \"Volume: 5/15, State: unmuted\"\n}\n");

  // Without a maximum the slash goes too: "5", not "5/" or "5/unknown".
  AudioStatus no_max{5, std::nullopt, true, ""};
  EXPECT_EQ(device::audio_status_message(no_max), "Volume: 5, State: muted");
  EXPECT_EQ(commands::format_audio_status(no_max, OutputFormat::Table),
            "  Volume: 5\n  Muted: yes\n");

  AudioStatus unknown;
  unknown.message = device::audio_status_message(unknown);
  EXPECT_EQ(unknown.message, "Volume: unknown, State: unknown");
  // Unknown values drop their lines, so a wholly unknown status prints nothing as a table, while
  // JSON keeps every key and writes null.
  EXPECT_EQ(commands::format_audio_status(unknown, OutputFormat::Table), "");
  EXPECT_EQ(commands::format_audio_status(unknown, OutputFormat::Json),
            "{\n  \"volume\": null,\n  \"volume_max\": null,\n  \"muted\": null,\n"
            "  \"message\": \"Volume: unknown, State: unknown\"\n}\n");

  device::AudioActionResult muted{true, "mute", "Audio muted (was 7)"};
  EXPECT_EQ(commands::format_audio_action(muted, OutputFormat::Plain), "Audio muted (was 7)\n");
  EXPECT_EQ(commands::format_audio_action(muted, OutputFormat::Json),
            "{\n  \"success\": true,\n  \"action\": \"mute\",\n"
            "  \"message\": \"Audio muted (was 7)\"\n}\n");
}

class PreMuteFile : public ::testing::Test {
 protected:
  // A null pointer stands for no device chosen. It is turned into nullopt here because a
  // std::string must not be built from a null pointer.
  std::filesystem::path file(const char* device_text) const {
    return dir.path() / "config" /
           device::pre_mute_file_name(device_text ? std::optional<std::string>(device_text)
                                                  : std::nullopt);
  }
  // Must be declared before env, whose initialiser reads the path; members are also destroyed in
  // reverse, so the variable is released before the folder.
  test::TempDir dir;
  // The folder is named but not created, so each test decides whether it is missing, a real folder
  // or a file in the way.
  test::ScopedEnv env{{"VORN_CONFIG_DIR", (dir.path() / "config").string()}};
};

TEST_F(PreMuteFile, NamedAfterTheDeviceText) {
  EXPECT_EQ(device::pre_mute_file_name(std::nullopt), "pre-mute-volume-default.txt");
  EXPECT_EQ(device::pre_mute_file_name("192.168.1.20:5555"),
            "pre-mute-volume-192.168.1.20:5555.txt");
  // The slash, the backslash and the NUL each become "_", so the name cannot leave the
  // configuration folder; dots and colons stay. The length 8 keeps the text from ending at the
  // NUL.
  EXPECT_EQ(device::pre_mute_file_name(std::string("../a\\b\0c", 8)),
            "pre-mute-volume-.._a_b_c.txt");
}

// The kept level stays until the unmute that set it forgets it: an unmute
// that failed can be tried again.
TEST_F(PreMuteFile, KeptUntilForgotten) {
  device::save_pre_mute_volume(std::nullopt, 7);  // creates the configuration folder
  EXPECT_EQ(test::read_file(file(nullptr)), "7");
  // Levels are kept per device, so one saved without a device is not found under another name.
  EXPECT_EQ(device::load_pre_mute_volume("other"), std::nullopt);
  EXPECT_EQ(device::load_pre_mute_volume(std::nullopt), 7u);
  // Loaded a second time on purpose: reading must not use the level up.
  EXPECT_EQ(device::load_pre_mute_volume(std::nullopt), 7u);
  device::forget_pre_mute_volume(std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file(nullptr)));
  EXPECT_EQ(device::load_pre_mute_volume(std::nullopt), std::nullopt);
}

// A level that cannot be kept fails the save, so that mute can refuse.
TEST_F(PreMuteFile, ALevelThatCannotBeKeptFailsTheSave) {
  // With a regular file at the folder's path, neither the folder nor a file in it can be created.
  test::write_file(dir.path() / "config", "a file where the folder would be");
  EXPECT_THROW(device::save_pre_mute_volume("HS1", 9), Error);
}

// Like every file vorn replaces, one kept as a link stays a link: the level
// goes to the file it ends at.
TEST_F(PreMuteFile, ALinkedFileStaysLinked) {
  const auto real = dir.path() / "dotfiles" / "volume.txt";
  test::write_file(real, "3");
  std::filesystem::create_directories(dir.path() / "config");
  std::filesystem::create_symlink(real, file("HS1"));
  device::save_pre_mute_volume("HS1", 9);
  // Renaming a new file over the link would leave a regular file here and the old "3" in the
  // linked one.
  EXPECT_TRUE(std::filesystem::is_symlink(file("HS1")));
  EXPECT_EQ(test::read_file(real), "9");
}

// A kept level is clamped; a file that holds none is named, never taken for
// none, and stays.
TEST_F(PreMuteFile, ContentsClampedOrNamed) {
  const std::pair<const char*, std::variant<std::uint32_t, std::string>> cases[] = {
      {" 12 \n", 12u}, {"20", 15u}, {"+3", 3u}, {"loud\n", "\"loud\""}, {"-1", "\"-1\""},
      {"", "\"\""}, {"\x1b]0;x\x07", "\"\\u{1b}]0;x\\u{7}\""},
  };
  std::filesystem::create_directories(dir.path() / "config");
  for (const auto& [content, level] : cases) {
    SCOPED_TRACE(content);
    test::write_file(file("HS1"), content);
    if (const auto* kept = std::get_if<std::uint32_t>(&level)) {
      EXPECT_EQ(device::load_pre_mute_volume("HS1"), *kept);
    } else {
      try {
        (void)device::load_pre_mute_volume("HS1");
        ADD_FAILURE() << "no error";
      } catch (const device::AudioError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Audio operation failed: The volume kept by `vorn audio mute` was not used: file `" +
                      file("HS1").string() + "` holds no volume level but " +
                      std::get<std::string>(level) +
                      "; remove it, or write a level from 0 to 15 in it, and try again");
      }
    }
    // Checked for both outcomes: neither a successful load nor a refused one removes the file.
    EXPECT_TRUE(std::filesystem::exists(file("HS1")));
  }
}

}  // namespace
