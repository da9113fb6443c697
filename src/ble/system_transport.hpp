// The system's Bluetooth LE link. The BlueZ transport is not in this build
// yet: the transport made here fails every operation with NotAvailable, which
// the setup commands report with their build note.
#pragma once

#include <memory>

#include "ble/transport.hpp"

namespace vorn::ble {

std::unique_ptr<BleTransport> new_ble_transport();

}  // namespace vorn::ble
