// On-device Perfetto capture: timed, and started and stopped in the
// background, with the shared steps that the `perf` command and the
// assistant's performance tools both run. Every device step goes to the
// chosen headset the way the chosen backend reaches it (see perf_adb): over
// the built-in client's own connection, or as a direct adb run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/adb_runner.hpp"
#include "device/headset_route.hpp"
#include "perf/config.hpp"
#include "perf/records.hpp"

namespace vorn::perf {

inline constexpr std::string_view kDeviceTracePath = "/data/misc/perfetto-traces/trace";
inline constexpr std::string_view kDeviceConfigPath = "/data/local/tmp/vorn_perfetto.cfg";

// How the capture reaches its headset: the built-in client, or the adb to
// run with the headset its runs name ("-s" and the serial; without a serial
// adb picks the single attached headset). Made from a bare path too, for
// the adb executable.
struct PerfAdb {
  device::HeadsetRoute route;

  PerfAdb(std::string adb_path, std::optional<std::string> device = std::nullopt)  // NOLINT
      : route(std::move(adb_path), std::move(device)) {}
  explicit PerfAdb(device::HeadsetRoute way) : route(std::move(way)) {}
  const std::optional<std::string>& serial() const { return route.serial(); }
};

// One run of the adb executable with exactly `args` (the serial not added),
// both outputs whatever the exit status (a failure's standard error is logged
// as a warning). Throws PerfError (AdbError) when adb cannot be started.
device::AdbRunOutput run_adb_output(const PerfAdb& adb, const std::vector<std::string>& args);

// The package of the resumed activity, "*" when none is recognised.
std::string detect_foreground_app(const PerfAdb& adb);
std::string foreground_app_from(std::string_view dumpsys_output);

// One foreground `perfetto` run with `config` on its standard input, asked
// as every exchange with a headset is (adb::ask_through): Perfetto's answer
// when its end arrived, its status in it (the caller judges it); else
// adb::AdbError, CommandFailed with why not, or the built-in client's own
// error for what `run_exit` tells. A run still going at
// `time_limit` is killed and reaped (`run_exit` says timed_out then), as is one
// whose `stop` is requested (stopped). Ending the adb child closes its shell
// on the headset, which ends Perfetto there. Throws PerfError when adb cannot
// run.
adb::ShellAnswer run_perfetto_capture(const PerfAdb& adb, const std::string& config,
                                      device::RunExit& run_exit,
                                      std::optional<std::chrono::milliseconds> time_limit = {},
                                      std::stop_token stop = {});

// The shared steps, in the order the captures run them.
// The backend the settings and the environment choose, and the headset
// adb::choose_headset picks with `device` (the -d/--device value), whose
// AdbError (in `words`) or SettingsFileError goes on unchanged. Throws
// PerfError (AdbError) when the adb executable is chosen and cannot be found.
PerfAdb perf_adb(const std::optional<std::string>& device, const adb::ChoiceWords& words = {});
void ensure_perfetto_available(const PerfAdb& adb);
std::string resolve_target_app(const PerfAdb& adb, const CaptureOptions& options);
// `examine_output`: the timed capture also judges what the profiler printed.
void enable_gpu_profiler(const PerfAdb& adb, const CaptureOptions& options,
                         bool examine_output);
// The given name, else the Unix seconds in upper-case hex with "_capture".
std::string capture_output_name(
    const CaptureOptions& options,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
std::string build_capture_config(const CaptureOptions& options, std::string_view app);
void clear_device_trace(const PerfAdb& adb);

struct RetrievedTrace {
  std::filesystem::path local_path;
  std::uint64_t size_bytes = 0;
};
// Checks, pulls into the traces directory as <output_name>.pftrace and clears
// the device trace file.
RetrievedTrace retrieve_device_trace(const PerfAdb& adb, const std::string& output_name,
                                     const std::string& missing_text,
                                     const std::string& empty_text);

// How long a timed capture may take: its whole seconds plus the base (tests
// shorten the base so that a hanging Perfetto costs them no half minute).
inline constexpr std::chrono::seconds kCaptureTimeLimitBase{30};
std::chrono::seconds capture_time_limit(std::uint32_t duration_ms,
                                        std::chrono::seconds base = kCaptureTimeLimitBase);
// The PID `perfetto --background` printed. Throws PerfError (CaptureFailed).
std::uint32_t parse_background_pid(std::string_view output);
// Refuses, before any device work, an app text that could rewrite the
// configuration and an output name that is not one plain file name. Throws
// PerfError (CaptureFailed).
void check_app_text(std::string_view app);
void check_output_name(std::string_view name);
// Refuses a timed capture of 0 ms: its configuration would get no duration,
// so Perfetto would run until stopped and the capture would wait out its time
// limit. `background` names, for the caller's user, the capture made for
// that. Throws PerfError (CaptureFailed).
void check_capture_duration(std::uint32_t duration_ms, std::string_view background);

// The three captures. Each throws PerfError. A stop request ends a timed
// capture early: Perfetto is ended, the device trace file removed, and the
// capture fails with kCaptureCancelled.
inline constexpr std::string_view kCaptureCancelled = "Perfetto capture cancelled";
// Why a retrieval fails when adb reports the headset gone (not found, offline,
// none attached) while it looks for the trace file.
inline constexpr std::string_view kHeadsetGone =
    "Device disconnected before the trace file could be retrieved";
CaptureResult capture_trace(const CaptureOptions& options,
                            std::chrono::seconds limit_base = kCaptureTimeLimitBase,
                            std::stop_token stop = {});
inline CaptureResult capture_timed_trace(const CaptureOptions& options, std::stop_token stop = {}) {
  return capture_trace(options, kCaptureTimeLimitBase, std::move(stop));
}
BackgroundCapture start_background_capture(const CaptureOptions& options);
// `device` and `words` as for perf_adb.
CaptureResult stop_background_capture(std::uint32_t pid, const std::string& output_name,
                                      const std::optional<std::string>& device = std::nullopt,
                                      const adb::ChoiceWords& words = {});

}  // namespace vorn::perf
