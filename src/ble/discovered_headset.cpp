#include "ble/discovered_headset.hpp"

namespace vorn::ble {

std::string headset_label(const DiscoveredHeadset& h) {
  return h.model_name + " \u2014 " + h.serial_number + " (" + h.peripheral_id + ")";
}

}  // namespace vorn::ble
