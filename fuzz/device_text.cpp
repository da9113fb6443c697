// Readers of the headset's text replies: `ls -l` lines, dumpsys battery and
// window/activity readers, `pm list packages`, logcat scans and the
// controller tool's reply. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/device.hpp"
#include "core/files.hpp"
#include "util/error.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 8) {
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
    }
  } catch (const Error&) {
  }
  return 0;
}
