// The system's Bluetooth LE link: BlueZ over the system D-Bus
// (DBUS_SYSTEM_BUS_ADDRESS when set), in the central role, through the BlueZ
// module that the first scan or connect loads (bluez_bus.hpp). A device id is
// the headset's Bluetooth address as BlueZ gives it.
//
// A connect always opens a link of its own: one that BlueZ already holds is
// taken down first. From then until its disconnect, a signal that ends vorn
// takes the link down before vorn ends (platform/step_before_exit.hpp), and
// the operations called meanwhile wait for that end instead of going on.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ble/transport.hpp"
#include "platform/step_before_exit.hpp"

namespace vorn::ble {

class BluezBus;

inline constexpr const char* kSetupServiceUuid = "0000feb8-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kCcsUuid = "7a442881-509c-47fa-ac02-b06a37d9eb76";
inline constexpr const char* kStatusUuid = "7a442666-509c-47fa-ac02-b06a37d9eb76";

// The model name of a serial number.
const char* headset_model_from_serial(std::string_view serial);
// The serial number in the advertised manufacturer data: the first entry
// whose company id and payload give one.
std::optional<std::string> serial_from_manufacturer_data(
    const std::map<std::uint16_t, std::string>& data);
std::optional<std::string> parse_serial(std::string_view bytes);
// The payload size for a negotiated ATT MTU.
std::uint16_t payload_size_for_mtu(std::uint16_t mtu);
// What one write carries at a negotiated ATT MTU: the MTU less the write's
// 3-byte header, the smallest MTU (23) giving 20.
std::uint16_t write_limit_for_mtu(std::uint16_t mtu);

class SystemBleTransport : public BleTransport {
 public:
  SystemBleTransport();
  ~SystemBleTransport() override;

  std::vector<DiscoveredHeadset> scan(std::chrono::milliseconds time) override;
  void connect(const std::string& device_id) override;
  void disconnect() override;
  std::uint16_t mtu() const override { return mtu_.load(); }
  std::uint16_t write_limit() const override { return write_limit_.load(); }
  void write_chunk(const std::string& chunk) override;
  std::string read_chunk() override;
  bool is_connected() const override { return connected_.load(); }

 private:
  std::string adapter();
  std::vector<DiscoveredHeadset> discover(const std::string& adapter,
                                          std::chrono::milliseconds time);
  std::pair<std::string, std::string> ccs_handle();
  // Services, characteristics and MTU of the connected `device` (its object
  // path); sets the link state.
  void set_up_link(const std::string& device_id, const std::string& device);
  // A signal that ends vorn disconnects `device` (its object path) first,
  // over a bus connection of its own.
  void disconnect_on_ending(const std::string& device);

  std::unique_ptr<BluezBus> bus_;
  std::mutex adapter_lock_;
  std::optional<std::string> adapter_;
  std::shared_mutex link_lock_;
  std::map<std::string, std::string> peripherals_;  // device id -> object path
  std::optional<std::string> peripheral_;
  std::optional<std::string> ccs_;
  std::string ccs_flags_;  // for the read log
  std::atomic<bool> connected_{false};
  std::atomic<std::uint16_t> mtu_{kDisconnectedPayloadSize};
  std::atomic<std::uint16_t> write_limit_{kNoWriteLimit};
  std::optional<platform::StepBeforeExit> exit_step_;
};

std::unique_ptr<BleTransport> new_ble_transport();

}  // namespace vorn::ble
