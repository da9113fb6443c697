// A headset found by the Bluetooth LE scan, and its label in the
// headset-selection prompt.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::ble {

struct DiscoveredHeadset {
  std::string peripheral_id;
  std::string serial_number;
  std::string model_name;
  std::int16_t rssi = 0;
};

// "Model — SERIAL (peripheral)"; the signal strength is not shown.
std::string headset_label(const DiscoveredHeadset& h);

}  // namespace vorn::ble
