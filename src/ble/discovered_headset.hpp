// A headset found by the Bluetooth LE scan, and its label in the
// headset-selection prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/outside_text.hpp"

namespace vorn::ble {

struct DiscoveredHeadset {
  // The peripheral's identifier as the Bluetooth stack gives it, and the
  // serial the headset advertises.
  util::OutsideText id;
  util::OutsideText serial;
  std::string model;
  std::optional<std::int16_t> rssi;  // dBm; none when the stack reported none
};

// "Model — SERIAL (id)", shown; the signal strength is not shown.
std::string headset_label(const DiscoveredHeadset& h);

}  // namespace vorn::ble
