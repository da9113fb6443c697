// Attached devices: the "devices -l" listing parsed into records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/outside_text.hpp"

namespace vorn::adb {

enum class DeviceState { Device, Offline, Unauthorized, Unknown };

// "device", "offline", "unauthorized" or "unknown".
std::string_view device_state_word(DeviceState state);
// Case-insensitive; every other word ("recovery", "sideload", ...) is Unknown.
DeviceState parse_device_state(std::string_view word);

// What the server (or a headset) says of a device: its texts are theirs.
struct DeviceInfo {
  util::OutsideText id;  // the serial, or host:port for a TCP/IP device
  DeviceState state = DeviceState::Unknown;
  std::optional<util::OutsideText> model;  // underscores shown as blanks
  std::optional<util::OutsideText> device;
  std::optional<util::OutsideText> product;
  std::optional<util::OutsideText> transport_id;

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

// The key:value words that follow the state in a long listing line, as adb
// writes them: " product:P model:M device:D transport_id:T", each left out
// when absent or empty (a reader would take "model:" for an empty model).
// Every byte of a value that is no ASCII letter or digit is written "_":
// each value stays one word that its readers split at white space (and in
// which they read "_" as a blank), and none can drive the terminal.
std::string long_listing_words(const DeviceInfo& info);

// JSON form: id, state, then model, device, product, transport_id when present.
void to_json(nlohmann::ordered_json& json, const DeviceInfo& info);

}  // namespace vorn::adb
