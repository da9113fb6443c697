/*
 * Formats a headset's model, serial and id into one display line.
 */
#include "ble/discovered_headset.hpp"

#include <fmt/format.h>

namespace vorn::ble {

std::string headset_label(const DiscoveredHeadset& h) {
  return fmt::format("{} \u2014 {} ({})", h.model, h.serial, h.id);
}

}  // namespace vorn::ble
