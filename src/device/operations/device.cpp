/*
 * Runs the headset commands inside run_device_operation, which converts device, transport and
 * settings failures to McpToolError through one mapping. Listing, describing, connecting and
 * disconnecting use unbound_client and leave the settings' default device out. The operations on a
 * chosen headset hand both the requested device and that default to the device layer. Clients are
 * not kept between calls, so a changed settings file takes effect on the next operation.
 */
#include "device/operations/device.hpp"

#include <fmt/format.h>

#include "device/operations/error.hpp"

namespace vorn::device::operations {

namespace {

// Runs one operation's steps and converts whatever fails on the way.
template <typename F>
auto run_device_operation(F&& steps) -> decltype(steps()) {
  // SettingsFileError is caught here too, so steps may call from_settings directly as long as they
  // do it inside the lambda. The other two types are the device layer's own error and the
  // transport's.
  try {
    return steps();
  } catch (const device::DeviceError& e) {
    throw tool_error_from_device_error(e);
  } catch (const adb::AdbError& e) {
    throw tool_error_from_device_error(device::DeviceError::adb(e));
  } catch (const config::SettingsFileError& e) {
    throw tool_error_from_device_error(device::DeviceError::settings(e));
  }
}

// The unbound client of the settings.
adb::AdbClient unbound_client() {
  // Keeps the client and drops the second half of the pair, the settings' default device.
  return adb::AdbClient::from_settings().first;
}

// The client bound to the headset the operation acts on.
adb::AdbClient target_client(const std::optional<std::string>& device) {
  auto [client, default_device] = adb::AdbClient::from_settings();
  return device::resolve_device_client(client, default_device, device);
}

}  // namespace

// An error of kind Adb must carry its AdbError and one of kind Settings its settings error,
// because both are dereferenced without a test. A wait that ran out ends as AdbError, not Timeout,
// so its message begins with "ADB error: ".
McpToolError tool_error_from_device_error(const device::DeviceError& error) {
  using Kind = device::DeviceError::Kind;
  switch (error.kind()) {
    case Kind::Adb:
      return tool_error_from_adb_error(*error.adb_error());
    case Kind::Settings:
      return McpToolError::internal(
          fmt::format("Settings error: {}", error.settings_error()->what()));
    case Kind::WaitTimeout:
      return McpToolError::adb_error(error.what());
    case Kind::InvalidWaitState:
      return McpToolError::invalid_argument(error.what());
  }
  return McpToolError::internal(error.what());
}

device::DeviceListResult device_list() {
  return run_device_operation([] { return device::list_attached_devices(unbound_client()); });
}

device::DeviceDetails device_info(const std::string& device_id) {
  return run_device_operation([&] { return device::describe_device(unbound_client(), device_id); });
}

device::ConnectResult device_connect(const std::string& address) {
  return run_device_operation([&] { return device::connect_device(unbound_client(), address); });
}

device::DisconnectResult device_disconnect(const std::optional<std::string>& address) {
  return run_device_operation([&] { return device::disconnect_device(unbound_client(), address); });
}

std::string device_wake(const std::optional<std::string>& device) {
  return run_device_operation([&] { return device::wake_device(target_client(device)); });
}

device::WaitResult device_wait(const std::string& state, std::uint64_t timeout_secs,
                               const std::optional<std::string>& device) {
  return run_device_operation([&] {
    auto [client, default_device] = adb::AdbClient::from_settings();
    // The state is checked before the wait begins, and the checked form is what the wait uses. The
    // record and its message repeat the state as the caller typed it.
    std::string lowered = device::checked_wait_state(state);
    device::wait_for_named_device(client, default_device, device, lowered, timeout_secs);
    device::WaitResult result;
    result.state = state;
    result.timeout_secs = timeout_secs;
    result.message = fmt::format("Device reached state '{}'", state);
    return result;
  });
}

device::BatteryStatus device_battery(const std::optional<std::string>& device) {
  return run_device_operation([&] { return device::read_battery(target_client(device)); });
}

device::RebootResult device_reboot(const std::optional<std::string>& device) {
  // Besides the bound client, reboot_device gets the device as requested, which is absent when the
  // caller named none.
  return run_device_operation([&] { return device::reboot_device(target_client(device), device); });
}

std::vector<device::ControllerInfo> device_controllers(const std::optional<std::string>& device) {
  return run_device_operation([&] { return device::read_controllers(target_client(device)); });
}

// The range check stands outside run_device_operation, so it comes before the settings file is
// read. It applies only when enable is false and a duration is given: a duration equal to
// kMaxProximityDurationMs passes, one millisecond more is refused. With enable true the duration
// is handed on unchecked.
std::string device_set_proximity(const std::optional<std::string>& device, bool enable,
                                 std::optional<std::uint64_t> duration_ms) {
  // The headset reads the duration as a 32-bit integer and would reject a
  // larger one while the broadcast still reports success.
  if (!enable && duration_ms && *duration_ms > device::kMaxProximityDurationMs) {
    throw McpToolError::invalid_argument(
        fmt::format("Proximity duration {} ms is too large (at most {} ms)", *duration_ms,
                    device::kMaxProximityDurationMs));
  }
  return run_device_operation(
      [&] { return device::set_proximity(target_client(device), enable, duration_ms); });
}

adb::ProximityStatus device_proximity_status(const std::optional<std::string>& device) {
  return run_device_operation([&] { return device::read_proximity_status(target_client(device)); });
}

}  // namespace vorn::device::operations
