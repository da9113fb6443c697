// `vorn capture screenshot` and the hidden `capture video start|stop` against
// the simulated headset's capture service, with each backend.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <stop_token>
#include <thread>

#include "device/capture.hpp"
#include "e2e/device_e2e.hpp"
#include "support/as_root.hpp"
#include "support/file_tree.hpp"
#include "support/server_relay.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace {

using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::HeadsetSim;
using vorn::test::Shown;
using vorn::test::shown;
using vorn::test::success;
using vorn::test::whole_answer_line;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// The line that lists the newest file the glob matches, with its time and size.
std::string newest_listing(const std::string& glob) {
  return vorn::test::whole_answer_line("LATEST=\"$(ls -t " + glob +
                                       " 2>/dev/null | head -1)\"; if [ -n \"$LATEST\" ]; then "
                                       "stat -c '%Y|%s|%n' \"$LATEST\"; fi");
}
const std::string kListing = newest_listing("/sdcard/Brevak/Screenshots/*.jpg");
const std::string kVideoListing = newest_listing("/sdcard/Brevak/VideoShots/*.mp4");
const std::string kService = "am startservice -n com.brevak.vexacam/.capture.CaptureService -a ";

class CaptureCommand : public ::testing::TestWithParam<Backend> {
 protected:
  Shown run(const std::vector<std::string>& args) const {
    return shown(h.run_vorn(args, GetParam()));
  }
  std::string device(const HeadsetSim& sim, const std::string& line) const {
    return h.adb({"-s", sim.serial(), "shell", line}).out;
  }
  // Temporary files the screenshot left in the run's TMPDIR.
  std::size_t leftovers() const {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(h.workdir() / "tmp")) {
      if (e.path().filename().string().starts_with("mcp_screenshot_") ||
          e.path().filename().string().starts_with("vorn-capture")) {
        ++n;
      }
    }
    return n;
  }

  DeviceHarness h;
};

INSTANTIATE_TEST_SUITE_P(Backends, CaptureCommand,
                         ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

// A screencap asks the server once before adb starts: the answer the headset
// is chosen from (the list, or the chosen headset's features) has shown that
// the server answers, so adb's run asks it nothing first. The rest is adb's
// own asking. The built-in client, which starts no adb, then asks for the
// headset's transport alone: the server has answered in this command, so
// there is no bare look that it listens ("").
TEST_P(CaptureCommand, ScreencapAsksTheServerOnceBeforeAdbStarts) {
  auto& sim = h.add_simulator();
  const std::string features = "host-serial:" + sim.serial() + ":features";
  const std::string adb_transport = "host:tport:serial:" + sim.serial();
  const std::string transport = "host:transport:" + sim.serial();
  struct Case {
    std::vector<std::string> chosen;
    Lines cli;
    Lines builtin;
  };
  const std::vector<Case> cases = {
      {{}, {"host:devices-l", "host:version", adb_transport}, {"host:devices-l", transport}},
      {{"-d", sim.serial()}, {features, "host:version", adb_transport}, {features, transport}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen.empty() ? "the only headset" : "-d");
    vorn::test::ServerRelay relay(h.server_port());
    std::vector<std::string> args = c.chosen;
    for (const char* word : {"capture", "screenshot", "--method", "screencap", "-o", "shot.png"})
      args.push_back(word);
    const auto r = h.run_vorn(args, GetParam(),
                              {{"ANDROID_ADB_SERVER_PORT", std::to_string(relay.port())}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(relay.requests(), GetParam() == Backend::Cli ? c.cli : c.builtin);
  }
}

TEST_P(CaptureCommand, ScreenshotThroughTheCaptureService) {
  auto& sim = h.add_simulator();
  auto mark = sim.mark();
  auto r = run({"capture", "screenshot", "--format", "json", "-o", "shot.jpg"});
  auto picture = vorn::test::read_file(h.workdir() / "shot.jpg");
  EXPECT_EQ(r, success("{\"path\":\"shot.jpg\",\"size_bytes\":" + std::to_string(picture.size()) +
                       "}\n"));
  EXPECT_TRUE(picture.starts_with("\xFF\xD8")) << "not a JPEG";
  auto lines = sim.shell_commands(mark);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
            (Lines{whole_answer_line("input keyevent KEYCODE_WAKEUP"), kListing,
                   whole_answer_line(kService +
                                     "TAKE_SCREENSHOT --ei screenshot_width 1024 --ei "
                                     "screenshot_height 1024 -e capture_entrypoint KZP"),
                   kListing}));
  EXPECT_EQ(leftovers(), 0u);

  // A second picture is found although the first is still there.
  EXPECT_EQ(run({"capture", "screenshot", "--width", "640", "--height", "480", "-o", "b.jpg"}),
            success("Capturing screenshot...\nScreenshot saved to: b.jpg (" +
                    std::to_string(picture.size()) + " bytes)\n"));
}

// Without -o the file is named after the time and what it holds: the capture
// service's JPEG as .jpg, a screencap's PNG as .png. A name given with -o is
// kept as given.
TEST_P(CaptureCommand, TheDefaultNameSaysWhatTheFileHolds) {
  h.add_simulator();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"capture", "screenshot"}, "jpg"},
      {{"capture", "screenshot", "--method", "screencap"}, "png"},
  };
  for (const auto& [args, extension] : cases) {
    SCOPED_TRACE(extension);
    auto r = run(args);
    std::smatch name;
    ASSERT_TRUE(
        std::regex_match(r.out, name,
                         std::regex("Capturing screenshot...\nScreenshot saved to: "
                                    "(screenshot_\\d{8}_\\d{6}\\.(\\w+)) \\((\\d+) bytes\\)\\n")))
        << r;
    EXPECT_EQ(name[2], extension);
    auto picture = vorn::test::read_file(h.workdir() / name[1].str());
    EXPECT_EQ(name[3], std::to_string(picture.size()));
    EXPECT_TRUE(picture.starts_with(extension == "png" ? "\x89PNG\r\n" : "\xFF\xD8")) << extension;
    fs::remove(h.workdir() / name[1].str());
  }
  auto r = run({"capture", "screenshot", "-o", "given.png"});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(vorn::test::read_file(h.workdir() / "given.png").starts_with("\xFF\xD8"));
}

// A name given with -o whose extension says another kind of image than the
// one taken is kept, with a warning on standard error that names the kind.
TEST_P(CaptureCommand, ANameThatSaysAnotherKindIsKeptWithAWarning) {
  h.add_simulator();
  struct Case {
    std::vector<std::string> args;
    std::string name;
    std::string err;
  };
  const Case cases[] = {
      {{}, "given.png", "⚠ given.png holds a JPEG image, not the PNG image its extension says\n"},
      {{"--method", "screencap"},
       "shot.JPG",
       "⚠ shot.JPG holds a PNG image, not the JPEG image its extension says\n"},
      {{"--method", "screencap"},
       "shot.webp",
       "⚠ shot.webp holds a PNG image, not the WebP image its extension says\n"},
      {{}, "shot.jpeg", ""},
      {{"--method", "screencap"}, "shot.png", ""},
      {{"--method", "screencap"}, "shot.img", ""},
      {{}, "noextension", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"capture", "screenshot", "-o", c.name};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    const auto picture = vorn::test::read_file(h.workdir() / c.name);
    EXPECT_EQ(r, (Shown{0,
                        "Capturing screenshot...\nScreenshot saved to: " + c.name + " (" +
                            std::to_string(picture.size()) + " bytes)\n",
                        c.err}));
  }
}

// The screencap method takes the image over adb's raw channel: the bytes
// `adb exec-out screencap -p` gives, with nothing made on the headset. An
// image cut before its end, or a complaint or other bytes in its place, fails
// the capture and leaves no file; bytes that are no text are only counted.
// The built-in client reads the channel over its own connection and runs no
// adb at all; the executable's backend runs `adb exec-out` each time.
TEST_P(CaptureCommand, ScreencapWritesTheWholeImageOrNothing) {
  const vorn::test::RecordingAdb adb(h.workdir());
  const auto env = adb.serve(h, GetParam());
  const std::string cut_png =
      vorn::util::base64_encode(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  const std::string jpeg =
      vorn::util::base64_encode(std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x1b[2J", 16));
  auto& sim = h.add_simulator(vorn::test::sim_with(
      R"({"commands": [{"match": "screencap -p", "times": 1, "cut": "stream", "stdout_base64": ")" +
      cut_png + R"("}, {"match": "screencap -p", "times": 1, "stdout": "no display\n"},
      {"match": "screencap -p", "times": 1, "stdout_base64": ")" + jpeg + R"("}]})"));
  const std::string cause =
      "Error: Failed to capture screenshot\n\nCaused by:\n    ADB command failed: ";
  const std::pair<std::string, std::string> failures[] = {
      {"cut.png", cause + "Screencap failed: the headset's image was cut off before its end (16 "
                          "bytes came)\n"},
      {"said.png", cause + "Screencap failed: the headset sent no image but: no display\n"},
      {"other.png",
       cause + "Screencap failed: the headset sent no image but: 16 bytes of binary data\n"},
  };
  for (const auto& [name, err] : failures) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shown(h.run_vorn({"capture", "screenshot", "--method", "screencap", "-o", name},
                               GetParam(), env)),
              (Shown{1, "Capturing screenshot...\n", err}));
    // Neither the file nor a temporary of its own beside it.
    for (const auto& e : fs::directory_iterator(h.workdir())) {
      EXPECT_EQ(e.path().filename().string().find(name), std::string::npos) << e.path();
    }
    EXPECT_EQ(leftovers(), 0u);
  }

  auto mark = sim.mark();
  auto r = shown(h.run_vorn({"capture", "screenshot", "--method", "screencap", "-o", "whole.png"},
                            GetParam(), env));
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_EQ(sim.shell_commands(mark), Lines{"screencap -p"});
  const auto runs = adb.runs();
  if (GetParam() == Backend::Builtin) {
    EXPECT_EQ(runs, Lines{});
  } else {
    EXPECT_EQ(std::count_if(runs.begin(), runs.end(),
                            [](const std::string& run) {
                              return run.ends_with(" exec-out screencap -p");
                            }),
              std::size(failures) + 1)
        << ::testing::PrintToString(runs);
  }
  const auto expected = h.adb({"-s", sim.serial(), "exec-out", "screencap", "-p"}).out;
  ASSERT_TRUE(expected.starts_with("\x89PNG\r\n"));
  EXPECT_EQ(vorn::test::read_file(h.workdir() / "whole.png"), expected);
  EXPECT_EQ(device(sim, "ls /sdcard/Brevak/Screenshots"), "");
}

// The caller's deadline, or its stop, ends a screencap the headset does not
// answer, on either backend, when it comes.
TEST_P(CaptureCommand, TheCallersLimitsEndTheScreencap) {
  using namespace std::chrono_literals;
  auto& sim = h.add_simulator(vorn::test::sim_with(
      R"({"commands": [{"match": "screencap -p", "delay": 30, "stdout": "late"}]})"));
  const vorn::test::InProcessEnv env(h, GetParam());
  const auto client = vorn::device::CaptureClient::create().with_device(sim.serial());
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "deadline");
    std::stop_source stop;
    const auto limits = by_stop ? vorn::device::AdbRunLimits(stop.get_token())
                                : vorn::device::AdbRunLimits::within(1s);
    const std::jthread stopper([&] {
      if (!by_stop) return;
      std::this_thread::sleep_for(1s);
      stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(vorn::device::screencap_fallback(client.with_limits(limits)),
                 vorn::device::CaptureError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

// A run refused by vorn itself (an answer past the cap of a reply) is told
// once, not again as its own cause.
TEST_P(CaptureCommand, ARefusedRunIsToldOnce) {
  h.add_simulator(vorn::test::sim_with(R"({"commands": [{"pattern": ")" + kService +
                                       R"(TAKE_SCREENSHOT **", "stdout": ")" +
                                       std::string(64 * 1024, 'x') + R"(", "repeat": true}]})"));
  EXPECT_EQ(run({"capture", "screenshot", "-o", "shot.jpg"}),
            (Shown{1, "Capturing screenshot...\n",
                   "Error: Failed to capture screenshot\n\nCaused by:\n    ADB error: reply too "
                   "large: the device sent more than 16 MiB\n"}));
}

TEST_P(CaptureCommand, SilentServiceFallsBackToScreencap) {
  auto& sim = h.add_simulator(vorn::test::sim_with(
      R"({"commands": [{"pattern": "am startservice -n com.brevak.vexacam/.capture.CaptureService -a TAKE_SCREENSHOT **",
                        "stdout": "Error: Not found; no service started.\n"}]})"));
  auto mark = sim.mark();
  auto started = std::chrono::steady_clock::now();
  auto r = h.run_vorn({"capture", "screenshot", "-o", "fallback.png"}, GetParam());
  auto took = std::chrono::steady_clock::now() - started;
  auto picture = vorn::test::read_file(h.workdir() / "fallback.png");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Capturing screenshot...\nScreenshot saved to: fallback.png (" +
                       std::to_string(picture.size()) + " bytes)\n");
  EXPECT_NE(r.err.find("WARN"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("vexacam capture produced no file; falling back to screencap "
                       "(com.brevak.vexacam is not installed on this device"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(picture.starts_with("\x89PNG\r\n")) << "not a PNG";
  EXPECT_GE(took, std::chrono::seconds(8));
  auto lines = sim.shell_commands(mark);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], kListing);
  EXPECT_EQ(lines.back(), "screencap -p");
  EXPECT_EQ(leftovers(), 0u);
}

// A request the activity manager refused (no such service) brings no file:
// the screenshot falls back to screencap at once, and says why. A wake that
// failed, or whose answer was cut, is said too; the picture is taken all
// the same.
TEST_P(CaptureCommand, ARefusedRequestOrAFailedWakeIsSaid) {
  struct Case {
    std::string rule;
    std::string warning;
    std::string last_line;
    bool within_the_wait;
  };
  const Case cases[] = {
      {R"({"pattern": "am startservice -n com.brevak.vexacam/.capture.CaptureService -a TAKE_SCREENSHOT **",
           "stderr": "Error: Not found; no service started.\n", "exit": 255})",
       "vexacam capture request failed: Error: Not found; no service started. (exit status 255); "
       "falling back to screencap",
       "screencap -p", true},
      {R"({"match": "input keyevent KEYCODE_WAKEUP", "cut": "stream"})",
       "Failed to wake the headset: the headset's answer was cut off before its end", kListing,
       false},
      {R"({"match": "input keyevent KEYCODE_WAKEUP", "exit": 1, "stderr": "input: denied\n"})",
       "Failed to wake the headset: input: denied (exit status 1)", kListing, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto& sim = h.add_simulator(vorn::test::sim_with(R"({"commands": [)" + c.rule + "]}"));
    auto mark = sim.mark();
    auto started = std::chrono::steady_clock::now();
    auto r = h.run_vorn({"capture", "screenshot", "-d", sim.serial(), "-o", "shot.img"},
                        GetParam());
    auto took = std::chrono::steady_clock::now() - started;
    auto picture = vorn::test::read_file(h.workdir() / "shot.img");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Capturing screenshot...\nScreenshot saved to: shot.img (" +
                         std::to_string(picture.size()) + " bytes)\n");
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    EXPECT_EQ(sim.shell_commands(mark).back(), c.last_line);
    if (c.within_the_wait) {
      EXPECT_LT(took, std::chrono::seconds(8));
    }
    fs::remove(h.workdir() / "shot.img");
  }
}

// A picture the capture service left empty is no screenshot, even beside
// an older one: the capture falls back to screencap, and says why.
TEST_P(CaptureCommand, AnEmptyPictureFallsBackToScreencap) {
  auto& sim = h.add_simulator(vorn::test::sim_with(R"({
    "files": {"/sdcard/Brevak/Screenshots/older.jpg": {"content": "older", "mtime": 1700000000}},
    "commands": [{"pattern": "am startservice -n com.brevak.vexacam/.capture.CaptureService -a TAKE_SCREENSHOT **",
                  "stdout": "Starting service: Intent { act=TAKE_SCREENSHOT }\n",
                  "effects": {"files": {"/sdcard/Brevak/Screenshots/empty.jpg": ""}}}]})"));
  auto mark = sim.mark();
  auto r = h.run_vorn({"capture", "screenshot", "-o", "shot.img"}, GetParam());
  auto picture = vorn::test::read_file(h.workdir() / "shot.img");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Capturing screenshot...\nScreenshot saved to: shot.img (" +
                       std::to_string(picture.size()) + " bytes)\n");
  EXPECT_TRUE(picture.starts_with("\x89PNG\r\n")) << "not a PNG";
  EXPECT_NE(r.err.find("vexacam capture left an empty file, "
                       "/sdcard/Brevak/Screenshots/empty.jpg; falling back to screencap"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(sim.shell_commands(mark).back(), "screencap -p");
  EXPECT_EQ(leftovers(), 0u);
}

TEST_P(CaptureCommand, ScreencapMethodAndRefusals) {
  auto& sim = h.add_simulator();
  auto mark = sim.mark();
  auto r = run({"capture", "screenshot", "--method", "screencap", "-o", "s.png"});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_EQ(sim.shell_commands(mark), Lines{"screencap -p"});

  mark = sim.mark();
  EXPECT_EQ(run({"capture", "screenshot", "--method", "foo"}),
            (Shown{1, "", "Error: Invalid capture method: foo\n"}));
  EXPECT_EQ(run({"capture", "screenshot", "-o", "shots/a.png"}),
            (Shown{1, "Capturing screenshot...\n",
                   "Error: Failed to write screenshot file\n\nCaused by:\n    failed to create "
                   "file `shots/a.png`: No such file or directory\n"}));
  EXPECT_FALSE(fs::exists(h.workdir() / "shots"));
  EXPECT_EQ(run({"capture", "video", "start", "--bitrate", "5000"}),
            (Shown{1, "Starting video recording (1920x1080 @ 5000 Mbps)...\n",
                   "Error: Failed to start video recording\n\nCaused by:\n    Invalid bitrate: "
                   "5000 Mbps does not fit the recording service's limit of 4294 Mbps\n"}));
  // Neither the bad method nor the bad bit rate reached the headset.
  auto after = sim.shell_commands(mark);
  EXPECT_EQ(std::count(after.begin(), after.end(),
                       whole_answer_line("input keyevent KEYCODE_WAKEUP")),
            1);
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [](const std::string& l) { return l.find("RECORDING") != l.npos; }),
            0);
}

class CaptureCommandAsRoot : public vorn::test::AsRoot<CaptureCommand> {};

INSTANTIATE_TEST_SUITE_P(Backends, CaptureCommandAsRoot,
                         ::testing::Values(Backend::Cli, Backend::Builtin),
                         vorn::test::backend_name);

// A screenshot that cannot be written whole (its disk is full) leaves no file
// behind. The full disk is a small file system of its own: mounting it needs
// root.
TEST_P(CaptureCommandAsRoot, AScreenshotNotWrittenLeavesNoFile) {
  h.add_simulator();
  const fs::path disk = h.workdir() / "disk";
  fs::create_directory(disk);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8k"), 0)
      << std::strerror(errno);
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{disk};
  vorn::test::write_file(disk / "filler", std::string(8192, 'x'));
  EXPECT_EQ(run({"capture", "screenshot", "-o", "disk/shot.jpg"}),
            (Shown{1, "Capturing screenshot...\n",
                   "Error: Failed to write screenshot file\n\nCaused by:\n    failed to write to "
                   "file `disk/shot.jpg`: No space left on device\n"}));
  EXPECT_EQ(vorn::test::file_tree(disk), std::set<std::string>{"filler"});
}

TEST_P(CaptureCommand, RecordingStartThenStopWithPull) {
  auto& sim = h.add_simulator();
  auto mark = sim.mark();
  EXPECT_EQ(run({"capture", "video", "start"}),
            success("Starting video recording (1920x1080 @ 10 Mbps)...\n"
                    "Video recording started.\n"
                    "Run 'vorn capture video stop' to stop recording.\n"));
  fs::create_directory(h.workdir() / "out");
  auto r = run({"capture", "video", "stop", "--pull", "out/"});
  ASSERT_EQ(r.code, 0) << r;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.out, m,
      std::regex(
          "Stopping video recording\\.\\.\\.\n"
          "Video saved to device: (/sdcard/Brevak/VideoShots/(VID_\\d{8}_\\d{6}_\\d+\\.mp4))\n"
          "File size: 0\\.00 MB\n"
          "Pulled to: out/(VID_\\d{8}_\\d{6}_\\d+\\.mp4)\n")))
      << r.out;
  EXPECT_EQ(m[2], m[3]);
  EXPECT_EQ(sim.shell_commands(mark),
            (Lines{whole_answer_line(kService + "com.brevak.vexacam.SET_RECORDING_PARAMS --ei "
                                                "width 1920 --ei height 1080 --ei bitrate 10000000"),
                   whole_answer_line(kService + "com.brevak.vexacam.START_RECORDING"),
                   kVideoListing, whole_answer_line(kService + "com.brevak.vexacam.STOP_RECORDING"),
                   kVideoListing}));
  EXPECT_EQ(vorn::test::read_file(h.workdir() / "out" / m[2].str()),
            device(sim, "cat " + m[1].str()));
}

// The recording's settings are optional to the recording service: a request
// for them cut short is said, as a refused one is, and the recording starts.
TEST_P(CaptureCommand, RecordingSettingsCutShortAreSaid) {
  auto& sim = h.add_simulator(vorn::test::sim_with(R"({"commands": [
    {"pattern": "am startservice -n com.brevak.vexacam/.capture.CaptureService -a com.brevak.vexacam.SET_RECORDING_PARAMS **",
     "cut": "stream"}]})"));
  auto r = h.run_vorn({"capture", "video", "start", "-d", sim.serial()}, GetParam());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Failed to set recording params (may be optional): the headset's answer "
                       "was cut off before its end"),
            std::string::npos)
      << r.err;
}

// The newest file is read only from a listing that ended whole: adb ends one
// that the headset's side cut short as a success with what came, which would
// name no file, or part of one.
TEST_P(CaptureCommand, OnlyAWholeListingNamesTheNewestFile) {
  const std::string cut = "the headset's answer was cut off before its end\n";
  // The video's listing after the stop is cut, the one before it whole.
  auto& listing_cut = h.add_simulator(vorn::test::sim_with(R"({"commands": [
    {"match": "ls -t /sdcard/Brevak/Screenshots/*.jpg", "stdout": "a.jpg\n", "cut": "stream"},
    {"match": "ls -t /sdcard/Brevak/VideoShots/*.mp4", "stdout": "", "times": 1},
    {"match": "ls -t /sdcard/Brevak/VideoShots/*.mp4",
     "stdout": "/sdcard/Brevak/VideoShots/VID_1.mp4\n", "cut": "stream"}]})"));
  auto& start_cut = h.add_simulator(vorn::test::sim_with(R"({"commands": [
    {"match": "am startservice -n com.brevak.vexacam/.capture.CaptureService -a com.brevak.vexacam.START_RECORDING",
     "stdout": "Starting service: Intent { act=com.brevak.vexacam.START_RECORDING }\n",
     "cut": "stream"}]})"));
  // A screenshot request cut short may or may not have reached the service:
  // a file found after it is no proof of its picture.
  auto& request_cut = h.add_simulator(vorn::test::sim_with(R"({"commands": [
    {"pattern": "am startservice -n com.brevak.vexacam/.capture.CaptureService -a TAKE_SCREENSHOT **",
     "stdout": "Starting service: Intent { act=TAKE_SCREENSHOT }\n", "cut": "stream"}]})"));
  auto& request_forged = h.add_simulator(vorn::test::sim_with(R"({"commands": [
    {"pattern": "am startservice -n com.brevak.vexacam/.capture.CaptureService -a TAKE_SCREENSHOT **",
     "stdout": "\n0123456789abcdef0123456789abcdef:0\n", "cut": "stream"}]})"));
  const std::pair<std::vector<std::string>, Shown> cases[] = {
      {{"capture", "screenshot", "-d", listing_cut.serial()},
       {1, "Capturing screenshot...\n",
        "Error: Failed to capture screenshot\n\nCaused by:\n    ADB command failed: Failed to "
        "list the newest screenshot: " + cut}},
      {{"capture", "video", "stop", "-d", listing_cut.serial()},
       {1, "Stopping video recording...\n",
        "Error: Failed to stop video recording\n\nCaused by:\n    ADB command failed: Failed "
        "to list the newest video: " + cut}},
      // Nor is a recording said to start from a request cut short.
      {{"capture", "video", "start", "-d", start_cut.serial()},
       {1, "Starting video recording (1920x1080 @ 10 Mbps)...\n",
        "Error: Failed to start video recording\n\nCaused by:\n    ADB command failed: Failed "
        "to start video recording: " + cut}},
      {{"capture", "screenshot", "-d", request_cut.serial()},
       {1, "Capturing screenshot...\n",
        "Error: Failed to capture screenshot\n\nCaused by:\n    ADB command failed: Failed to "
        "request a screenshot: " + cut}},
      {{"capture", "screenshot", "-d", request_forged.serial()},
       {1, "Capturing screenshot...\n",
        "Error: Failed to capture screenshot\n\nCaused by:\n    ADB command failed: Failed to "
        "request a screenshot: " + cut}},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(run(args), expected) << args[1] << " " << args.back();
  }
}

// A stop names only a video it saved: with no recording running, a video
// of an earlier one is no answer. A recording that runs beside it saves its
// own, which is named.
TEST_P(CaptureCommand, AStopWithoutARecordingNamesNoVideo) {
  const std::string earlier = "/sdcard/Brevak/VideoShots/VID_earlier.mp4";
  const std::string with_earlier =
      R"({"files": {")" + earlier + R"(": {"content": "earlier", "mtime": 1700000000}}})";
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "No video files found after recording"},
      {with_earlier, "No recording was running: the stop saved no video (the newest, " + earlier +
                         ", was there before it)"},
  };
  for (const auto& [files, cause] : cases) {
    SCOPED_TRACE(files);
    auto& sim = h.add_simulator(vorn::test::sim_with(files));
    EXPECT_EQ(run({"capture", "video", "stop", "-d", sim.serial()}),
              (Shown{1, "Stopping video recording...\n",
                     "Error: Failed to stop video recording\n\nCaused by:\n    " + cause + "\n"}));
  }
  auto& sim = h.add_simulator(vorn::test::sim_with(with_earlier));
  ASSERT_EQ(run({"capture", "video", "start", "-d", sim.serial()}).code, 0);
  auto r = run({"capture", "video", "stop", "-d", sim.serial()});
  EXPECT_EQ(r.code, 0) << r;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("Video saved to device: /sdcard/Brevak/VideoShots/VID_\\d{8}_\\d{6}_1\\.mp4\n")))
      << r.out;
  EXPECT_EQ(r.out.find(earlier), std::string::npos) << r.out;
}

// A file the headset names becomes a command line and a local name, both of
// which would end at a NUL and name another file: such a name is refused
// before anything is pulled or written.
TEST_P(CaptureCommand, AFileNameHoldingANulIsRefused) {
  auto& sim = h.add_simulator(vorn::test::sim_with(
      R"({"commands": [{"regex": "LATEST=.*VideoShots.*",
                        "stdout": "1700000000|5|/sdcard/Brevak/VideoShots/a.mp4\u0000/../../../../x\n"}]})"));
  fs::create_directory(h.workdir() / "out");
  auto mark = sim.mark();
  EXPECT_EQ(run({"capture", "video", "stop", "--pull", "out/"}),
            (Shown{1, "Stopping video recording...\n",
                   "Error: Failed to stop video recording\n\nCaused by:\n    Failed to pull file: "
                   "the headset named a file holding a NUL character: "
                   "\"/sdcard/Brevak/VideoShots/a.mp4\\0/../../../../x\"\n"}));
  EXPECT_EQ(sim.shell_commands(mark),
            (Lines{kVideoListing, whole_answer_line(kService + "com.brevak.vexacam.STOP_RECORDING"),
                   kVideoListing}));
  EXPECT_TRUE(fs::is_empty(h.workdir() / "out"));
}

TEST(CaptureCommandLine, VideoStaysHidden) {
  DeviceHarness h;
  auto r = h.run_vorn({"capture"}, Backend::Cli);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("screenshot"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("video"), std::string::npos) << r.err;
  EXPECT_EQ(h.run_vorn({"capture", "video"}, Backend::Cli).exit_code, 2);
  EXPECT_EQ(h.run_vorn({"capture", "screenshot", "--width", "-1"}, Backend::Cli).exit_code, 2);
}

}  // namespace
