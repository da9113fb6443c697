// A headset found by the Bluetooth LE scan, and its label in the
// headset-selection prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::ble {

struct DiscoveredHeadset {
  std::string id;  // the peripheral's identifier as the Bluetooth stack gives it
  std::string serial;
  std::string model;
  std::optional<std::int16_t> rssi;  // dBm; none when the stack reported none
};

// "Model — SERIAL (id)"; the signal strength is not shown.
std::string headset_label(const DiscoveredHeadset& h);

}  // namespace vorn::ble
