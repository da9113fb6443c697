#include "device/capture.hpp"

#include <cctype>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "adb/backend.hpp"
#include "adb/error.hpp"
#include "adb/library_backend.hpp"
#include "config/settings.hpp"
#include "platform/atomic_file.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "util/debug_text.hpp"
#include "util/decimal.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::device {

namespace {

constexpr std::string_view kLog = "capture";
constexpr std::string_view kService = "com.brevak.vexacam/.capture.CaptureService";
constexpr std::string_view kScreenshotDir = "/sdcard/Brevak/Screenshots";
constexpr std::string_view kVideoDir = "/sdcard/Brevak/VideoShots";
// The working folder adb writes a pulled file into, when it needs one.
constexpr std::string_view kWorkingStem = ".vorn_pull";

std::string service_request(std::string_view action_and_extras) {
  return fmt::format("am startservice -n {} -a {}", kService, action_and_extras);
}

AdbRunResult run(const CaptureClient& client, const std::vector<std::string>& args) {
  return run_capture_adb(client.adb_path_text(), args, client.device(), client.limits());
}

// A question to the headset through adb, its answer read whole and judged
// as every exchange is (adb::ask_through): adb ends an exchange that the
// headset's side cut short as a success with what came. The command's
// failure, or an answer cut short, is adb::AdbError CommandFailed with its
// words (text()); adb that cannot run, or a reply past the cap, CaptureError.
adb::ShellAnswer ask(const CaptureClient& client, const adb::Request& request) {
  try {
    return client.route().ask(kLog, request, client.limits());
  } catch (const AdbLaunchError& e) {
    // Its words are the error's own: nested as well, they would show twice.
    throw CaptureError::io_error(e.what());
  } catch (const adb::AdbError& e) {
    if (e.kind() == adb::AdbError::Kind::CommandFailed) throw;
    // Its words are the error's own: nested as well, they would show twice.
    throw CaptureError::adb_error(e);
  }
}

// The output of `line`, whose failure fails the step: CaptureError, `what`
// and why.
std::string answer_of(const CaptureClient& client, const std::string& line, std::string_view what) {
  try {
    return ask(client, {line}).out;
  } catch (const adb::AdbError& e) {
    throw CaptureError::adb_command_failed(fmt::format("{}: {}", what, e.text()));
  }
}

// Why `line` did not succeed, for a step whose failure is only said; nothing
// when it did.
std::optional<std::string> failure_of(const CaptureClient& client, const std::string& line) {
  try {
    ask(client, {line});
  } catch (const adb::AdbError& e) {
    return e.text();
  }
  return std::nullopt;
}

// The device names the file, so only a short plain extension is taken over
// into the local name.
std::string extension_or_jpg(const std::string& device_path) {
  auto ext = std::filesystem::path(device_path).extension().string();
  if (ext.size() < 2 || ext.size() > 9) return "jpg";
  ext.erase(0, 1);
  for (char c : ext) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return "jpg";
  }
  return ext;
}

// A folder only this user can enter, in the run's temporary folder, removed
// with its contents when the object goes, so that no other local user can
// swap or read the picture.
platform::PrivateFolder private_temp_folder() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  try {
    return platform::PrivateFolder(platform::Folder::open(base), "vorn-capture");
  } catch (const platform::FsError& e) {
    throw CaptureError::io_error(e.what());
  }
}

// What the headset's screencap wrote, as it came over adb's raw channel
// (`adb exec-out screencap -p`, the exec service): no file on the headset to
// make, pull and leave behind. A channel that failed is CaptureError; the
// bytes are the caller's to judge. What failed is quoted as a few lines of
// text: an error carries no image bytes.
std::string screencap_bytes(const CaptureClient& client) {
  try {
    return client.route().exec_out(kLog, "screencap -p", platform::kDefaultCaptureLimit,
                                   client.limits());
  } catch (const AdbLaunchError& e) {
    // Its words are the error's own: nested as well, they would show twice.
    throw CaptureError::io_error(e.what());
  } catch (const adb::AdbError& e) {
    if (e.kind() != adb::AdbError::Kind::CommandFailed) throw CaptureError::adb_error(e);
    throw CaptureError::adb_command_failed("Screencap failed: " +
                                           util::text_excerpt(trim(e.text())));
  }
}

// Copies the headset's file `remote` to `local` over the built-in client;
// CaptureError PullFailed, `failed` and why, when the headset refuses it or
// the pull breaks.
void pull_over_built_in(const CaptureClient& client, adb::LibraryBackend& built_in,
                        const std::string& remote, const std::string& local, platform::Flush flush,
                        std::string_view failed) {
  try {
    pull_one_file(built_in, remote, local, client.limits(), flush);
  } catch (const adb::AdbError& e) {
    throw CaptureError::pull_failed(
        fmt::format("{}: {}", failed, built_in_transfer_failure(e, "pull")));
  }
}

// A file the headset named becomes part of a command line and of a local
// name, both of which would end at a NUL and so name another file.
void check_named_file(const std::string& device_path) {
  if (device_path.find('\0') == std::string::npos) return;
  throw CaptureError::pull_failed("the headset named a file holding a NUL character: " +
                                  util::debug_quote(device_path));
}

}  // namespace

CaptureError CaptureError::adb_command_failed(const std::string& message) {
  return CaptureError(Kind::AdbCommandFailed, "ADB command failed: " + message);
}

CaptureError CaptureError::invalid_method(const std::string& method) {
  return CaptureError(Kind::InvalidMethod, "Invalid capture method: " + method);
}

CaptureError CaptureError::no_screenshot_found() {
  return CaptureError(Kind::NoScreenshotFound, "No fresh screenshot file found after capture");
}

CaptureError CaptureError::no_video_found() {
  return CaptureError(Kind::NoVideoFound, "No video files found after recording");
}

CaptureError CaptureError::no_recording_running(const std::string& newest) {
  return CaptureError(Kind::NoVideoFound,
                      fmt::format("No recording was running: the stop saved no video (the "
                                  "newest, {}, was there before it)",
                                  newest));
}

CaptureError CaptureError::pull_failed(const std::string& message) {
  return CaptureError(Kind::PullFailed, "Failed to pull file: " + message);
}

CaptureError CaptureError::invalid_bitrate(std::uint32_t mbps) {
  return CaptureError(
      Kind::InvalidBitrate,
      fmt::format("Invalid bitrate: {} Mbps does not fit the recording service's limit of {} Mbps",
                  mbps, std::numeric_limits<std::uint32_t>::max() / 1000000));
}

CaptureError CaptureError::adb_error(const std::exception& error) {
  return CaptureError(Kind::AdbError, std::string("ADB error: ") + error.what());
}

CaptureError CaptureError::io_error(const std::string& message) {
  return CaptureError(Kind::IoError, "IO error: " + message);
}

CaptureError CaptureError::settings_error(const std::exception& error) {
  return CaptureError(Kind::SettingsError, std::string("Configuration error: ") + error.what());
}

bool is_png(std::string_view bytes) {
  static constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  return bytes.starts_with(kPngSignature);
}

bool is_whole_png(std::string_view bytes) {
  // An empty IEND chunk: its length 0, its type, its CRC.
  static constexpr std::string_view kEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  return is_png(bytes) && bytes.size() >= 8 + kEnd.size() && bytes.ends_with(kEnd);
}

ScreenshotMethod parse_screenshot_method(std::string_view text) {
  if (text == "vexacam") return ScreenshotMethod::VexaCam;
  if (text == "screencap") return ScreenshotMethod::Screencap;
  throw CaptureError::invalid_method(std::string(text));
}

std::string_view screenshot_method_name(ScreenshotMethod method) {
  return method == ScreenshotMethod::VexaCam ? "vexacam" : "screencap";
}

CaptureClient::CaptureClient(const adb::AdbClient& adb, std::optional<std::string> device)
    : route_(
          HeadsetRoute::of(adb.backend(), adb::adb_path_text(adb.adb_path()), std::move(device))) {}

CaptureClient CaptureClient::create() {
  try {
    auto [client, default_device] = adb::AdbClient::from_settings();
    return CaptureClient(client, std::move(default_device));
  } catch (const config::SettingsFileError& e) {
    std::throw_with_nested(CaptureError::settings_error(e));
  } catch (const adb::AdbError& e) {
    // Its words are the error's own: nested as well, they would show twice.
    throw CaptureError::adb_error(e);
  }
}

CaptureClient CaptureClient::with_device(const std::optional<std::string>& serial) const {
  CaptureClient copy = *this;
  if (serial) copy.route_ = route_.with_device(serial);
  return copy;
}

CaptureClient CaptureClient::with_limits(AdbRunLimits limits) const {
  CaptureClient copy = *this;
  copy.limits_ = std::move(limits);
  return copy;
}

AdbRunResult run_capture_adb(const std::string& adb_path, const std::vector<std::string>& args,
                             const std::optional<std::string>& device, const AdbRunLimits& limits) {
  try {
    return run_adb_for_device(kLog, adb_path, args, device, limits);
  } catch (const AdbLaunchError& e) {
    // Its words are the error's own: nested as well, they would show twice.
    throw CaptureError::io_error(e.what());
  } catch (const adb::AdbError& e) {
    // Its words are the error's own: nested as well, they would show twice.
    throw CaptureError::adb_error(e);
  }
}

CaptureClock CaptureClock::system() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

std::optional<ScreenshotFileInfo> parse_screenshot_stat(std::string_view output) {
  if (trim(output).empty()) return std::nullopt;
  for (auto line : split_lines(output)) {
    line = trim(line);
    if (line.empty()) continue;
    auto first = line.find('|');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = line.find('|', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto mtime = util::parse_i64(line.substr(0, first));
    auto size = util::parse_u64(line.substr(first + 1, second - first - 1));
    auto name = trim(line.substr(second + 1));
    if (!mtime || !size || name.empty()) return std::nullopt;
    return ScreenshotFileInfo{std::string(name), *mtime, *size};
  }
  return std::nullopt;
}

bool is_fresh_screenshot(const ScreenshotFileInfo& listing,
                         const std::optional<ScreenshotFileInfo>& baseline) {
  if (!baseline) return listing.size != 0;
  if (listing.name != baseline->name) return true;
  if (listing.mtime != baseline->mtime) return listing.mtime > baseline->mtime;
  return listing.size > baseline->size;
}

std::optional<ScreenshotFileInfo> wait_for_fresh_screenshot(
    const std::function<std::optional<ScreenshotFileInfo>()>& list,
    const std::optional<ScreenshotFileInfo>& baseline, const CaptureClock& clock,
    const std::stop_token& stop) {
  const auto start = clock.now();
  while (!stop.stop_requested() && clock.now() - start < kFreshScreenshotWait) {
    auto listing = list();
    if (listing && is_fresh_screenshot(*listing, baseline)) return listing;
    clock.sleep(kFreshScreenshotPause);
  }
  return std::nullopt;
}

std::optional<ScreenshotFileInfo> find_newest_file(const CaptureClient& client,
                                                   std::string_view directory,
                                                   std::string_view pattern,
                                                   std::string_view failed) {
  // The glob stays unquoted: the device shell is to expand it.
  auto glob = fmt::format("{}/{}", directory, pattern);
  auto script = fmt::format(
      "LATEST=\"$(ls -t {} 2>/dev/null | head -1)\"; if [ -n \"$LATEST\" ]; then stat -c "
      "'%Y|%s|%n' \"$LATEST\"; fi",
      glob);
  // A listing cut short is no word on which file is newest.
  return parse_screenshot_stat(answer_of(client, script, failed));
}

std::string capture_screenshot(const CaptureClient& client, ScreenshotMethod method,
                               std::uint32_t width, std::uint32_t height,
                               const CaptureClock& clock) {
  log::info(kLog, "Taking screenshot with method={}, width={}, height={}",
            screenshot_method_name(method), width, height);
  if (method == ScreenshotMethod::Screencap) return screencap_fallback(client);

  log::info(kLog, "Taking screenshot using Vexa Cam service ({}x{})", width, height);
  try {
    // Waking is a courtesy: a headset that is awake already needs nothing,
    // and the steps after it read their own answers whole. A wake that
    // failed, or whose answer was cut, is said all the same.
    if (const auto why = failure_of(client, "input keyevent KEYCODE_WAKEUP")) {
      log::warn(kLog, "Failed to wake the headset: {}", *why);
    }
  } catch (const CaptureError&) {
  }
  const auto newest_screenshot = [&] {
    return find_newest_file(client, kScreenshotDir, "*.jpg", "Failed to list the newest screenshot");
  };
  auto baseline = newest_screenshot();
  adb::ShellAnswer requested;
  try {
    requested = ask(client, {service_request(fmt::format(
                                 "TAKE_SCREENSHOT --ei screenshot_width {} --ei screenshot_height "
                                 "{} -e capture_entrypoint KZP",
                                 width, height)),
                             adb::OtherStatus::Answers});
  } catch (const adb::AdbError& e) {
    // A request cut short may or may not have reached the service: no file
    // found after it could be told apart from one of another's.
    throw CaptureError::adb_command_failed("Failed to request a screenshot: " + e.text());
  }
  if (requested.status != 0) {
    // The activity manager refused it (no such service): no file will come.
    log::warn(kLog, "vexacam capture request failed: {}; falling back to screencap",
              adb::failure_words(requested.out, requested.err, requested.status));
    return screencap_fallback(client);
  }
  const std::stop_token& stop = client.limits().stop;
  auto fresh = wait_for_fresh_screenshot(newest_screenshot, baseline, clock, stop);
  // Nothing more runs on the headset for a capture that was stopped.
  if (stop.stop_requested()) throw CaptureError::adb_command_failed("the screenshot was stopped");
  if (fresh) {
    log::info(kLog, "Found fresh screenshot: {} (mtime={}, size={})", fresh->name, fresh->mtime,
              fresh->size);
    auto picture = pull_screenshot(client, fresh->name);
    if (!picture.empty()) return picture;
    // An empty file holds no picture: the capture failed as one that made
    // none did.
    log::warn(kLog, "vexacam capture left an empty file, {}; falling back to screencap",
              fresh->name);
    return screencap_fallback(client);
  }
  log::warn(kLog,
            "vexacam capture produced no file; falling back to screencap (com.brevak.vexacam is "
            "not installed on this device, as on a headset without the capture service)");
  return screencap_fallback(client);
}

std::string screencap_fallback(const CaptureClient& client) {
  log::info(kLog, "Taking screenshot using Android screencap (fallback method)");
  std::string shot = screencap_bytes(client);
  if (!is_png(shot)) {
    // screencap's complaint comes on the same channel as its image would.
    const auto said = trim(shot);
    throw CaptureError::adb_command_failed(
        said.empty() ? std::string("Screencap failed: the headset sent no image")
                     : fmt::format("Screencap failed: the headset sent no image but: {}",
                                   util::text_excerpt(said)));
  }
  if (!is_whole_png(shot)) {
    throw CaptureError::adb_command_failed(
        fmt::format("Screencap failed: the headset's image was cut off before its end ({} "
                    "bytes came)",
                    shot.size()));
  }
  log::info(kLog, "Successfully captured screenshot ({} bytes)", shot.size());
  return shot;
}

std::string pull_screenshot(const CaptureClient& client, const std::string& device_path) {
  check_named_file(device_path);
  const platform::PrivateFolder dir = private_temp_folder();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  const std::string name =
      fmt::format("mcp_screenshot_{}_{}.{}", ::getpid(), micros, extension_or_jpg(device_path));
  std::string bytes;
  if (auto* built_in = client.route().built_in()) {
    // Over the client's own connection: vorn writes the file itself.
    try {
      const auto local = dir.path() / name;
      pull_over_built_in(client, *built_in, device_path, local.string(), platform::Flush::Unsynced,
                         "Failed to pull screenshot");
      auto file = dir.folder().open_at(name, O_RDONLY);
      if (!file) {
        throw platform::fs_error(
            fmt::format("failed to open file {}", platform::quoted_path(local)), ENOENT);
      }
      bytes = platform::read_open_file(std::move(*file), local,
                                       std::numeric_limits<std::uint64_t>::max());
    } catch (const platform::FsError& e) {
      std::throw_with_nested(CaptureError::io_error(e.what()));
    }
    log::info(kLog, "Successfully captured screenshot ({} bytes)", bytes.size());
    return bytes;
  }
  try {
    platform::ChildOutput file(platform::Place{dir.folder().duplicate(), name}, kWorkingStem,
                               platform::Flush::Unsynced);
    auto pulled = run(client, {"pull", device_path, file.for_child()});
    if (!pulled.success) {
      throw CaptureError::pull_failed("Failed to pull screenshot: " + file.told(pulled.reason()));
    }
    bytes = platform::read_open_file(file.commit(), file.target(),
                                     std::numeric_limits<std::uint64_t>::max());
  } catch (const platform::FsError& e) {
    std::throw_with_nested(CaptureError::io_error(e.what()));
  }
  log::info(kLog, "Successfully captured screenshot ({} bytes)", bytes.size());
  return bytes;
}

std::uint32_t recording_bits_per_second(std::uint32_t mbps) {
  constexpr std::uint32_t kPerMbps = 1000000;
  if (mbps > std::numeric_limits<std::uint32_t>::max() / kPerMbps) {
    throw CaptureError::invalid_bitrate(mbps);
  }
  return mbps * kPerMbps;
}

std::string start_video_recording(const CaptureClient& client, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t bitrate_mbps) {
  auto bps = recording_bits_per_second(bitrate_mbps);
  log::info(kLog, "Starting video recording with width={}, height={}, bitrate={}", width, height,
            bps);
  // Read whole too: a request cut short is said, as one refused is.
  if (const auto why = failure_of(
          client, service_request(fmt::format("com.brevak.vexacam.SET_RECORDING_PARAMS --ei "
                                              "width {} --ei height {} --ei bitrate {}",
                                              width, height, bps)))) {
    log::warn(kLog, "Failed to set recording params (may be optional): {}", *why);
  }
  // A request cut short is no word that the recording started.
  answer_of(client, service_request("com.brevak.vexacam.START_RECORDING"),
            "Failed to start video recording");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  log::info(kLog, "Video recording started successfully");
  // How to stop it is the caller's to say: a command and a tool name it
  // differently.
  return "Video recording started.";
}

std::string recording_local_path(const std::string& device_path, const std::string& pull_to) {
  std::error_code ec;
  if (!pull_to.ends_with('/') && !std::filesystem::is_directory(pull_to, ec)) return pull_to;
  auto name = std::filesystem::path(device_path).filename().string();
  // The headset names the file: a name that is no plain file name (a
  // control character, a reordering mark) is not put on the user's disk.
  if (!is_plain_file_name(name)) name = "recording.mp4";
  std::string_view dir = pull_to;
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return fmt::format("{}/{}", dir, name);
}

RecordingResult stop_video_recording(const CaptureClient& client,
                                     const std::optional<std::string>& pull_to) {
  log::info(kLog, "Stopping video recording with pull_to={}",
            pull_to ? fmt::format("Some({})", util::debug_quote(*pull_to)) : std::string("None"));
  // A listing cut short is no word on the recording.
  const auto newest_video = [&] {
    return find_newest_file(client, kVideoDir, "*.mp4", "Failed to list the newest video");
  };
  // The service says nothing of whether a recording ran: only a video the
  // stop saved (a new one, or the one being written, changed) tells it.
  const auto before = newest_video();
  answer_of(client, service_request("com.brevak.vexacam.STOP_RECORDING"),
            "Failed to stop video recording");
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const auto newest = newest_video();
  if (!newest) throw CaptureError::no_video_found();
  check_named_file(newest->name);
  if (newest == before) throw CaptureError::no_recording_running(newest->name);
  RecordingResult result;
  result.device_path = newest->name;
  log::info(kLog, "Found latest video: {}", result.device_path);
  result.file_size = newest->size;
  if (!pull_to) return result;

  auto local = recording_local_path(result.device_path, *pull_to);
  if (auto* built_in = client.route().built_in()) {
    try {
      pull_over_built_in(client, *built_in, result.device_path, local, platform::Flush::Synced,
                         "Failed to pull video file");
    } catch (const platform::FsError& e) {
      throw CaptureError::pull_failed("Failed to pull video file: " + std::string(e.what()));
    }
    log::info(kLog, "Pulled video to: {}", local);
    result.pulled_to = local;
    return result;
  }
  // adb leaves what it has when it is ended, and writes where no other user
  // can reach: vorn takes its file into place once complete.
  try {
    platform::ChildOutput file(local, kWorkingStem, platform::Flush::Synced);
    auto pulled = run(client, {"pull", result.device_path, file.for_child()});
    if (!pulled.success) {
      throw CaptureError::pull_failed("Failed to pull video file: " + file.told(pulled.reason()));
    }
    file.commit();
  } catch (const platform::FsError& e) {
    throw CaptureError::pull_failed("Failed to pull video file: " + std::string(e.what()));
  }
  log::info(kLog, "Pulled video to: {}", local);
  result.pulled_to = local;
  return result;
}

}  // namespace vorn::device
