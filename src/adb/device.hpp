// Attached devices: the "devices -l" listing parsed into records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vorn::adb {

enum class DeviceState { Device, Offline, Unauthorized, Unknown };

// "device", "offline", "unauthorized" or "unknown".
std::string_view device_state_word(DeviceState state);
// Case-insensitive; every other word ("recovery", "sideload", ...) is Unknown.
DeviceState parse_device_state(std::string_view word);

struct DeviceInfo {
  std::string id;  // the serial, or host:port for a TCP/IP device
  DeviceState state = DeviceState::Unknown;
  std::optional<std::string> model;  // underscores shown as blanks
  std::optional<std::string> device;
  std::optional<std::string> product;
  std::optional<std::string> transport_id;

  bool operator==(const DeviceInfo&) const = default;
};

// The one reader of a device listing: what `adb devices [-l]` prints, and the
// host server's answer to "host:devices[-l]" (the same lines without the
// header). Each line is a serial, a state (one word, or a phrase such as
// "no permissions (...)") and key:value words; the header and blank lines
// are skipped. Values are kept as they came, control characters included.
// A line without a state, or whose state does not begin with a word of
// letters, is not a listing: AdbError ParseError naming it.
std::vector<DeviceInfo> parse_devices_output(std::string_view text);

// JSON form: id, state, then model, device, product, transport_id when present.
void to_json(nlohmann::ordered_json& json, const DeviceInfo& info);

}  // namespace vorn::adb
