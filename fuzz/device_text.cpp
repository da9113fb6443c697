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
  const auto reply = device::CheckReply::ok(std::string(text));
  device::summarize_health({device::connectivity_check(reply), device::device_info_check(reply),
                            device::display_check(reply), device::battery_check(reply),
                            device::storage_check(reply), device::ui_responsive_check(reply)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 16) {
      case 0: device::parse_ls_line(text, "/sdcard"); break;
      case 1: device::parse_battery_status(text); break;
      case 2: device::parse_package_list(text, false, std::nullopt); break;
      case 3: device::parse_package_list(text, true, std::string("a")); break;
      case 4: device::parse_activity_component(text); break;
      case 5: device::parse_current_focus(text); break;
      case 6: device::scan_logcat_for_crash(text, "com.example.app"); break;
      case 7:
        device::parse_controller_reply(text);
        device::parse_apk_paths(text);
        break;
      case 8: device::parse_package_info("com.example.app", text); break;
      case 9:
        device::parse_volume_reply(text);
        device::parse_current_volume(text);
        device::parse_muted(text);
        device::parse_volume_number(text);
        break;
      case 10: device::parse_screenshot_stat(text); break;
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
