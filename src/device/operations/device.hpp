// The device operations behind `vorn device …`: each loads the settings,
// builds its own client, picks the headset where it needs one, does its work
// and returns a record. Every failure leaves as an McpToolError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/device.hpp"
#include "device/operations/tool_error.hpp"

namespace vorn::device::operations {

McpToolError tool_error_from_device_error(const device::DeviceError& error);

device::DeviceListResult device_list();
device::DeviceDetails device_info(const std::string& device_id);
device::ConnectResult device_connect(const std::string& address);
device::DisconnectResult device_disconnect(const std::optional<std::string>& address);
std::string device_wake(const std::optional<std::string>& device);
device::WaitResult device_wait(const std::string& state, std::uint64_t timeout_secs,
                               const std::optional<std::string>& device);
device::BatteryStatus device_battery(const std::optional<std::string>& device);
device::RebootResult device_reboot(const std::optional<std::string>& device);
std::vector<device::ControllerInfo> device_controllers(const std::optional<std::string>& device);
// The broadcast's output. A duration above what the broadcast's integer extra
// carries is an invalid argument, refused before any headset is contacted.
std::string device_set_proximity(const std::optional<std::string>& device, bool enable,
                                 std::optional<std::uint64_t> duration_ms);
adb::ProximityStatus device_proximity_status(const std::optional<std::string>& device);

}  // namespace vorn::device::operations
