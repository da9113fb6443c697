#include "ble/discovered_headset.hpp"

namespace vorn::ble {

std::string headset_label(const DiscoveredHeadset& h) {
  return h.model + " \u2014 " + h.serial + " (" + h.id + ")";
}

}  // namespace vorn::ble
