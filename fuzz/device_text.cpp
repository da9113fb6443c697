// Readers of the headset's text replies: `ls -l` lines, dumpsys battery,
// window, activity, package, audio and proximity readers, `pm list packages`,
// logcat scans, `stat` lines, the health checks' replies, the controller
// tool's reply and what a background Perfetto printed. The first byte picks
// the reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adb/cli_backend.hpp"
#include "adb/proximity.hpp"
#include "device/app.hpp"
#include "device/audio.hpp"
#include "device/capture.hpp"
#include "device/device.hpp"
#include "device/files.hpp"
#include "device/health.hpp"
#include "perf/capture.hpp"
#include "util/error.hpp"

using namespace vorn;

namespace {

void health_checks(std::string_view text) {
  const auto reply = core::CheckReply::ok(std::string(text));
  core::summarize_health({core::connectivity_check(reply), core::device_info_check(reply),
                          core::display_check(reply), core::battery_check(reply),
                          core::storage_check(reply), core::ui_responsive_check(reply)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 16) {
      case 0: core::parse_ls_line(text, "/sdcard"); break;
      case 1: core::parse_battery_status(text); break;
      case 2: core::parse_package_list(text, false, std::nullopt); break;
      case 3: core::parse_package_list(text, true, std::string("a")); break;
      case 4: core::parse_activity_component(text); break;
      case 5: core::parse_current_focus(text); break;
      case 6: core::scan_logcat_for_crash(text, "com.example.app"); break;
      case 7:
        core::parse_controller_reply(text);
        core::parse_apk_paths(text);
        break;
      case 8: core::parse_package_info("com.example.app", text); break;
      case 9:
        core::parse_volume_reply(text);
        core::parse_current_volume(text);
        core::parse_muted(text);
        core::parse_volume_number(text);
        break;
      case 10: core::parse_screenshot_stat(text); break;
      case 11: adb::parse_proximity_status(text); break;
      case 12: adb::parse_stat_output(text); break;
      case 13: health_checks(text); break;
      case 14: perf::foreground_app_from(text); break;
      case 15: perf::parse_background_pid(text); break;
    }
  } catch (const Error&) {
  }
  return 0;
}
