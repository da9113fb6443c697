// Screenshot and recording rules: the method word, the listing script's
// answer, freshness against the baseline, the poll's time limit (on a clock
// of the test's own), bit rates and where a recording is pulled to.
#include "device/capture.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using vorn::device::CaptureClock;
using vorn::device::CaptureError;
using vorn::device::ScreenshotFileInfo;
using vorn::device::ScreenshotMethod;
using namespace std::chrono_literals;

// A word counts only as written: another case, a leading blank or no word at all is refused, not
// trimmed or folded to a known one.
TEST(ScreenshotMethod, OnlyTheExactWords) {
  EXPECT_EQ(vorn::device::parse_screenshot_method("vexacam"), ScreenshotMethod::VexaCam);
  EXPECT_EQ(vorn::device::parse_screenshot_method("screencap"), ScreenshotMethod::Screencap);
  for (const char* word : {"VexaCam", " screencap", "", "foo"}) {
    try {
      // The result is dropped because the throw is what matters. If none comes, ADD_FAILURE
      // records it without leaving the test, so the remaining words are still tried.
      vorn::device::parse_screenshot_method(word);
      ADD_FAILURE() << word;
    } catch (const CaptureError& e) {
      EXPECT_EQ(e.kind(), CaptureError::Kind::InvalidMethod);
      // The refused word follows the colon unchanged, so the empty one leaves a message that ends
      // in a blank.
      EXPECT_EQ(std::string(e.what()), std::string("Invalid capture method: ") + word);
    }
  }
}

TEST(ScreenshotListing, Table) {
  // A line reads time|size|path, and the path is whatever follows the second bar: "1|2|a|b" gives
  // the name "a|b". Blank lines before it are passed over, but the first line with text decides,
  // so "bad\n1|2|x\n" gives nothing although its second line is sound. The time may be negative,
  // the size may not, and the path may not be empty.
  const std::pair<const char*, std::optional<ScreenshotFileInfo>> cases[] = {
      {"1700000000|12345|/sdcard/Brevak/Screenshots/x.jpg\n",
       ScreenshotFileInfo{"/sdcard/Brevak/Screenshots/x.jpg", 1700000000, 12345}},
      {"\n  \r\n -5|+7| a b \r\nignored|line|x\n", ScreenshotFileInfo{"a b", -5, 7}},
      {"1|2|a|b", ScreenshotFileInfo{"a|b", 1, 2}},
      {"abc|1|x", std::nullopt},
      {"1|2|", std::nullopt},
      {"1|2", std::nullopt},
      {"1|-2|x", std::nullopt},
      {"bad\n1|2|x\n", std::nullopt},
      {"  \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, info] : cases) {
    EXPECT_EQ(vorn::device::parse_screenshot_stat(output), info) << output;
  }
}

TEST(ScreenshotFreshness, AgainstTheBaseline) {
  const ScreenshotFileInfo base{"a.jpg", 100, 500};
  // For the same name a later time is fresh, and at an equal time so is a larger size; 900 bytes
  // at time 99 do not outweigh the baseline's time of 100. Another name is fresh against a
  // baseline even when older and empty. With no baseline at all the file must hold something: size
  // 0 is refused, size 1 taken.
  const std::tuple<ScreenshotFileInfo, std::optional<ScreenshotFileInfo>, bool> cases[] = {
      {{"a.jpg", 100, 500}, base, false},     {{"a.jpg", 101, 500}, base, true},
      {{"a.jpg", 100, 600}, base, true},      {{"a.jpg", 100, 400}, base, false},
      {{"a.jpg", 99, 900}, base, false},      {{"b.jpg", 1, 0}, base, true},
      {{"b.jpg", 1, 0}, std::nullopt, false}, {{"b.jpg", 1, 1}, std::nullopt, true},
  };
  for (const auto& [listing, baseline, fresh] : cases) {
    EXPECT_EQ(vorn::device::is_fresh_screenshot(listing, baseline), fresh)
        << listing.name << " " << listing.mtime << " " << listing.size;
  }
}

// A clock that moves only when the poll pauses.
struct FakeClock {
  // It starts at the clock's zero point, so subtracting a default time_point from it gives the
  // total time waited.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> pauses;

  // Both functions hold a pointer to this object, so it has to outlive the CaptureClock made from
  // it and must not be copied or moved meanwhile.
  CaptureClock clock() {
    return {[this] { return now; },
            [this](std::chrono::milliseconds pause) {
              pauses.push_back(pause);
              now += pause;
            }};
  }
};

TEST(ScreenshotPoll, TakesTheFirstFreshListingWithoutWaitingFirst) {
  FakeClock fake;
  const ScreenshotFileInfo base{"a.jpg", 100, 500};
  // The first answer is the baseline itself and the second is no listing; each costs one pause.
  // The third is fresh by its name, though its size is 0.
  std::vector<std::optional<ScreenshotFileInfo>> answers{base, std::nullopt,
                                                         ScreenshotFileInfo{"b.jpg", 101, 0}};
  std::size_t listed = 0;
  // A fourth listing would make at() throw, so polling on after a fresh file fails the test
  // instead of reading past the answers.
  auto found = vorn::device::wait_for_fresh_screenshot([&] { return answers.at(listed++); }, base,
                                                       fake.clock());
  EXPECT_EQ(found, (ScreenshotFileInfo{"b.jpg", 101, 0}));
  EXPECT_EQ(listed, 3u);
  // Three listings with two pauses: none before the first listing and none after the one that is
  // taken.
  EXPECT_EQ(fake.pauses, (std::vector<std::chrono::milliseconds>{250ms, 250ms}));
}

TEST(ScreenshotPoll, GivesUpAfterEightSeconds) {
  FakeClock fake;
  std::size_t listed = 0;
  auto found = vorn::device::wait_for_fresh_screenshot(
      [&] {
        ++listed;
        return std::optional<ScreenshotFileInfo>{};
      },
      std::nullopt, fake.clock());
  EXPECT_EQ(found, std::nullopt);
  // Listings at 0, 0.25, ..., 7.75 seconds.
  EXPECT_EQ(listed, 32u);
  // 32 listings, each followed by a pause of 250 ms, make exactly 8000 ms; at the limit itself
  // nothing is listed any more.
  EXPECT_EQ(fake.now - std::chrono::steady_clock::time_point{}, 8s);
}

TEST(ScreenshotPoll, AStopRequestEndsTheWaitBeforeTheNextListing) {
  FakeClock fake;
  std::stop_source stop;
  std::size_t listed = 0;
  auto found = vorn::device::wait_for_fresh_screenshot(
      [&] {
        // The request arrives while the third listing is still running. The pause after it still
        // takes place, giving 3 x 250 = 750 ms, and the stop is honoured before a fourth listing.
        if (++listed == 3) stop.request_stop();
        return std::optional<ScreenshotFileInfo>{};
      },
      std::nullopt, fake.clock(), stop.get_token());
  EXPECT_EQ(found, std::nullopt);
  EXPECT_EQ(listed, 3u);
  EXPECT_EQ(fake.now - std::chrono::steady_clock::time_point{}, 750ms);
}

// A screencap's image counts only whole: the PNG signature first, the end
// chunk (IEND with its checksum) last.
TEST(ScreenshotImage, OnlyAWholePngIsWhole) {
  const std::string signature("\x89PNG\r\n\x1a\n", 8);
  // The length is passed because the text begins with zero bytes; built from the pointer alone the
  // string would be empty. Twelve bytes are four of length, four of name and four of checksum.
  const std::string end("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  const std::string header("\0\0\0\rIHDR", 8);
  // What lies between signature and end chunk is not examined: "pixels" is no chunk, and the
  // second row has no header, yet both count as whole.
  const std::pair<std::string, bool> cases[] = {
      {signature + header + "pixels" + end, true},
      {signature + end, true},
      {signature + header + "pixels", false},                        // cut before its end
      {signature + header + end.substr(0, 11), false},               // cut inside the end chunk
      {signature + end + "more", false},                             // bytes after the end
      {header + "pixels" + end, false},                              // no signature
      {signature + std::string("\0\0\0\0IEND\0\0\0\0", 12), false},  // the end's checksum wrong
      {signature.substr(0, 7) + end, false},
      {"no display\n", false},
      {"", false},
  };
  for (const auto& [bytes, whole] : cases) {
    // PrintToString writes the zero and control bytes as escapes, which keeps a failure message
    // readable.
    EXPECT_EQ(vorn::device::is_whole_png(bytes), whole) << ::testing::PrintToString(bytes);
  }
}

TEST(Recording, BitRateFitsOrIsRefused) {
  EXPECT_EQ(vorn::device::recording_bits_per_second(10), 10000000u);
  // 4294 is the largest whole number of Mbps that fits an unsigned 32-bit count: 4294000000 is
  // below 4294967295, while 4295 would need 4295000000.
  EXPECT_EQ(vorn::device::recording_bits_per_second(4294), 4294000000u);
  try {
    vorn::device::recording_bits_per_second(4295);
    ADD_FAILURE();
  } catch (const CaptureError& e) {
    EXPECT_EQ(e.kind(), CaptureError::Kind::InvalidBitrate);
    EXPECT_EQ(std::string(e.what()),
              "Invalid bitrate: 4295 Mbps does not fit the recording service's limit of 4294 Mbps");
  }
}

TEST(Recording, LocalPathOfThePull) {
  vorn::test::TempDir tmp;
  // The folder has to exist before the calls: without a trailing slash, "videos" receives the
  // recording's name because it is a directory, whereas "clip.mp4" is taken as the file itself.
  std::filesystem::create_directory(tmp / "videos");
  const std::string dev = "/sdcard/Brevak/VideoShots/rec.mp4";
  const std::string videos = (tmp / "videos").string();
  // A trailing slash marks a folder even if none exists yet, and several slashes count as one.
  const std::pair<std::string, std::string> cases[] = {
      {"out/", "out/rec.mp4"},       {"out///", "out/rec.mp4"},           {"clip.mp4", "clip.mp4"},
      {videos, videos + "/rec.mp4"}, {videos + "/", videos + "/rec.mp4"},
  };
  for (const auto& [to, local] : cases) {
    EXPECT_EQ(vorn::device::recording_local_path(dev, to), local) << to;
  }
  // A device path that ends in a slash has no last part to use, so the fixed name stands in.
  EXPECT_EQ(vorn::device::recording_local_path("/sdcard/Brevak/VideoShots/", "out/"),
            "out/recording.mp4");
  // A name the headset gives that is no plain file name is not put on disk.
  for (const char* named : {"/sdcard/v/\x1b]0;X\x07.mp4", "/sdcard/v/a\\b.mp4",
                            "/sdcard/v/x\xE2\x80\xAE" "4pm.exe", "/sdcard/v/a\nb.mp4"}) {
    // The four names hold terminal control characters, a backslash, the right-to-left override
    // U+202E and a line feed. The third literal is split so that its "4" is not read as one more
    // digit of the hex escape.
    EXPECT_EQ(vorn::device::recording_local_path(named, "out/"), "out/recording.mp4") << named;
  }
}

TEST(CaptureErrors, Texts) {
  EXPECT_STREQ(CaptureError::no_screenshot_found().what(),
               "No fresh screenshot file found after capture");
  EXPECT_STREQ(CaptureError::no_video_found().what(), "No video files found after recording");
  EXPECT_STREQ(CaptureError::pull_failed("Failed to pull screenshot: x").what(),
               "Failed to pull file: Failed to pull screenshot: x");
  EXPECT_STREQ(CaptureError::adb_command_failed("Screencap failed: y").what(),
               "ADB command failed: Screencap failed: y");
}

}  // namespace
