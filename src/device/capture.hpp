// Screenshots and screen recordings of a headset, through its capture service
// (com.brevak.vexacam) with Android's screencap as the screenshot fallback.
// Over the built-in client every step goes over its own connection (the
// runner, the exec service for the screencap, sync pulls); through the adb
// executable each is a direct adb run (run_capture_adb).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "adb/client.hpp"
#include "device/adb_runner.hpp"
#include "device/headset_route.hpp"
#include "util/error.hpp"

namespace vorn::device {

class CaptureError : public Error {
 public:
  enum class Kind {
    AdbCommandFailed,
    AdbError,
    InvalidMethod,
    NoScreenshotFound,
    NoVideoFound,
    PullFailed,
    IoError,
    SettingsError,
    // A bit rate whose bits per second do not fit the service's 32 bits.
    InvalidBitrate
  };

  static CaptureError adb_command_failed(const std::string& message);
  static CaptureError invalid_method(const std::string& method);
  static CaptureError no_screenshot_found();
  static CaptureError no_video_found();
  // The stop saved no video: the newest is the one listed before it.
  static CaptureError no_recording_running(const std::string& newest);
  static CaptureError pull_failed(const std::string& message);
  static CaptureError invalid_bitrate(std::uint32_t mbps);
  // The three that wrap a cause ("ADB error: …", "IO error: …",
  // "Configuration error: …"): throw them with std::throw_with_nested.
  static CaptureError adb_error(const std::exception& error);
  static CaptureError io_error(const std::string& message);
  static CaptureError settings_error(const std::exception& error);

  Kind kind() const { return kind_; }

 private:
  CaptureError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind_;
};

enum class ScreenshotMethod { VexaCam, Screencap };

// "vexacam" or "screencap", exactly. Throws CaptureError (InvalidMethod).
ScreenshotMethod parse_screenshot_method(std::string_view text);
std::string_view screenshot_method_name(ScreenshotMethod method);

// Whether a screenshot's bytes are a PNG image (they begin with its
// signature): the screencap's are, the capture service's are a JPEG.
bool is_png(std::string_view bytes);
// Whether they are a whole PNG image: its signature first, its end chunk
// (IEND and its checksum) last.
bool is_whole_png(std::string_view bytes);

struct ScreenshotFileInfo {
  std::string name;  // full device path
  std::int64_t mtime = 0;
  std::uint64_t size = 0;

  bool operator==(const ScreenshotFileInfo&) const = default;
};

struct RecordingResult {
  std::string device_path;
  std::optional<std::uint64_t> file_size;
  std::optional<std::string> pulled_to;

  bool operator==(const RecordingResult&) const = default;
};

class CaptureClient {
 public:
  // The way `adb`'s backend reaches `device` (see HeadsetRoute::of).
  CaptureClient(const adb::AdbClient& adb, std::optional<std::string> device);
  explicit CaptureClient(HeadsetRoute route) : route_(std::move(route)) {}

  // The settings' backend and default device. Throws CaptureError
  // (SettingsError; AdbError, also for an adb executable that was chosen
  // and not found).
  static CaptureClient create();
  // A given serial replaces the device; none leaves it as it is.
  CaptureClient with_device(const std::optional<std::string>& serial) const;

  const HeadsetRoute& route() const { return route_; }
  const std::string& adb_path_text() const { return route_.adb_path(); }
  const std::optional<std::string>& device() const { return route_.serial(); }
  // Every step of the capture ends at the limits' deadline or stop.
  CaptureClient with_limits(AdbRunLimits limits) const;
  const AdbRunLimits& limits() const { return limits_; }

 private:
  HeadsetRoute route_;
  AdbRunLimits limits_;
};

// One adb run for the capture code. Throws CaptureError (IoError) when adb
// cannot be started.
AdbRunResult run_capture_adb(const std::string& adb_path, const std::vector<std::string>& args,
                             const std::optional<std::string>& device,
                             const AdbRunLimits& limits = {});

// Time as the screenshot poll sees it; tests give their own.
struct CaptureClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;

  static CaptureClock system();
};

inline constexpr std::chrono::seconds kFreshScreenshotWait{8};
inline constexpr std::chrono::milliseconds kFreshScreenshotPause{250};

// The first non-blank line of the listing script's output read as
// "mtime|size|name"; nothing when it does not read.
std::optional<ScreenshotFileInfo> parse_screenshot_stat(std::string_view output);
// Whether `listing` is a new picture compared with `baseline`.
bool is_fresh_screenshot(const ScreenshotFileInfo& listing,
                         const std::optional<ScreenshotFileInfo>& baseline);
// Lists with `list` until a fresh listing turns up (returned) or the wait of
// kFreshScreenshotWait has passed (nothing), pausing between listings. A stop
// request ends the wait (nothing) before the next listing.
std::optional<ScreenshotFileInfo> wait_for_fresh_screenshot(
    const std::function<std::optional<ScreenshotFileInfo>()>& list,
    const std::optional<ScreenshotFileInfo>& baseline, const CaptureClock& clock,
    const std::stop_token& stop = {});

// Each throws CaptureError; a capture whose client's limits ask it to stop
// ends with AdbCommandFailed.
std::string capture_screenshot(const CaptureClient& client, ScreenshotMethod method,
                               std::uint32_t width, std::uint32_t height,
                               const CaptureClock& clock = CaptureClock::system());
// The newest file of `directory` that `pattern` matches, with its time and
// size; nothing when none does. A listing that failed or was cut fails with
// `failed` and why.
std::optional<ScreenshotFileInfo> find_newest_file(const CaptureClient& client,
                                                   std::string_view directory,
                                                   std::string_view pattern,
                                                   std::string_view failed);
std::string screencap_fallback(const CaptureClient& client);
std::string pull_screenshot(const CaptureClient& client, const std::string& device_path);

// The bits per second the recording service receives. Throws CaptureError
// (InvalidBitrate) when they do not fit 32 bits.
std::uint32_t recording_bits_per_second(std::uint32_t mbps);
std::string start_video_recording(const CaptureClient& client, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t bitrate_mbps);
RecordingResult stop_video_recording(const CaptureClient& client,
                                     const std::optional<std::string>& pull_to);
// Where a recording at `device_path` is pulled for the destination `pull_to`.
std::string recording_local_path(const std::string& device_path, const std::string& pull_to);

}  // namespace vorn::device
