// Devices attached over USB: the ADB interface (class 0xFF, subclass 0x42,
// protocol 0x01) with its two bulk endpoints, found and driven through libusb
// behind an interface so that a stand-in bus can take its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adb/wire/keys.hpp"
#include "adb/wire/net.hpp"
#include "adb/wire/transport.hpp"

namespace vorn::adb::wire {

inline constexpr std::uint8_t kAdbInterfaceClass = 0xff;
inline constexpr std::uint8_t kAdbInterfaceSubclass = 0x42;
inline constexpr std::uint8_t kAdbInterfaceProtocol = 0x01;

struct UsbDeviceInfo {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string serial;       // the device's serial number string; empty when unreadable
  std::string description;  // "bus 1 device 4: 2833:0183 Pelinor One"
  std::uint8_t interface_number = 0;
  std::uint8_t endpoint_in = 0;
  std::uint8_t endpoint_out = 0;
  std::uint16_t max_packet_size = 512;
};

// One claimed ADB interface.
class UsbChannel {
 public:
  virtual ~UsbChannel() = default;
  // Sends the bytes as one bulk transfer (an empty one is a zero-length packet).
  virtual void bulk_out(std::string_view data, std::chrono::milliseconds timeout) = 0;
  // One bulk transfer into `out`; the bytes received (0 when the time ran out).
  virtual std::size_t bulk_in(std::span<char> out, std::chrono::milliseconds timeout) = 0;
  // Releases the interface; errors are ignored.
  virtual void close() = 0;
};

class UsbBus {
 public:
  virtual ~UsbBus() = default;
  // Every attached device with an ADB interface, in bus order.
  virtual std::vector<UsbDeviceInfo> find_adb_devices() = 0;
  // Opens the device and claims its ADB interface (Usb error when it cannot).
  // The channel stays usable after the bus object is gone.
  virtual std::unique_ptr<UsbChannel> open(const UsbDeviceInfo& device) = 0;
};

// The system's USB through libusb; UsbUnavailable when libusb cannot start.
std::unique_ptr<UsbBus> open_libusb_bus();

// ADB messages over a USB channel: the header and the payload each in a bulk
// transfer of their own, a zero-length packet after a payload that fills its
// last USB packet exactly.
class UsbPacketLink : public PacketLink {
 public:
  UsbPacketLink(std::unique_ptr<UsbChannel> channel, std::uint16_t max_packet_size);
  ~UsbPacketLink() override;
  void send(std::string_view header, std::string_view payload) override;
  void receive(std::span<char> out) override;
  void set_limits(const Limits& limits) override { limits_ = limits; }
  void close() override;

 private:
  std::unique_ptr<UsbChannel> channel_;
  std::uint16_t max_packet_size_;
  Limits limits_;
};

// Opens and authenticates one USB device.
DirectDevice open_usb_device(UsbBus& bus, const UsbDeviceInfo& device, const AdbKey& key,
                             const Limits& limits = {});
// The single attached device with an ADB interface: Usb errors "no USB device
// with an ADB interface found" and "more than one device with an ADB interface
// is attached over USB".
DirectDevice open_single_usb_device(UsbBus& bus, const AdbKey& key, const Limits& limits = {});

}  // namespace vorn::adb::wire
