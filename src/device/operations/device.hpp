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

namespace vorn::tools {

McpToolError tool_error_from_device_error(const core::DeviceError& error);

core::DeviceListResult device_list();
core::DeviceDetails device_info(const std::string& device_id);
core::ConnectResult device_connect(const std::string& address);
core::DisconnectResult device_disconnect(const std::optional<std::string>& address);
std::string device_wake(const std::optional<std::string>& device);
core::WaitResult device_wait(const std::string& state, std::uint64_t timeout_secs,
                             const std::optional<std::string>& device);
core::BatteryStatus device_battery(const std::optional<std::string>& device);
core::RebootResult device_reboot(const std::optional<std::string>& device);
std::vector<core::ControllerInfo> device_controllers(const std::optional<std::string>& device);
// The broadcast's output. A duration above what the broadcast's integer extra
// carries is an invalid argument, refused before any headset is contacted.
std::string device_set_proximity(const std::optional<std::string>& device, bool enable,
                                 std::optional<std::uint64_t> duration_ms);
adb::ProximityStatus device_proximity_status(const std::optional<std::string>& device);

}  // namespace vorn::tools
