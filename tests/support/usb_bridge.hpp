// Stand-ins for USB, which no test machine has: a socket in place of a
// device's endpoints, and a bus whose headsets are headset simulators reached
// over TCP (they speak the same ADB messages a headset does over USB).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adb/wire/usb.hpp"

namespace vorn::test {

// A USB endpoint pair played by a connected socket: what the bulk transfers
// carry in order, the socket carries too. Records each outgoing transfer's
// size when given a list (a zero-length packet records 0 and sends nothing).
class SocketUsbChannel : public adb::wire::UsbChannel {
 public:
  explicit SocketUsbChannel(int fd, std::vector<std::size_t>* transfers = nullptr)
      : fd_(fd), transfers_(transfers) {}
  ~SocketUsbChannel() override { close(); }
  void bulk_out(std::string_view data, std::chrono::milliseconds timeout) override;
  std::size_t bulk_in(std::span<char> out, std::chrono::milliseconds timeout) override;
  void close() override;

 private:
  int fd_;
  std::vector<std::size_t>* transfers_;
};

struct BridgedHeadset {
  int port = 0;        // the simulator's TCP port
  std::string serial;  // the USB serial number the bus reports
};

class SimulatorUsbBus : public adb::wire::UsbBus {
 public:
  explicit SimulatorUsbBus(std::vector<BridgedHeadset> headsets);
  // One device per headset, in the given order, on bus 1.
  std::vector<adb::wire::UsbDeviceInfo> find_adb_devices() override;
  // A new TCP connection to the headset's simulator.
  std::unique_ptr<adb::wire::UsbChannel> open(const adb::wire::UsbDeviceInfo& device) override;

 private:
  std::vector<BridgedHeadset> headsets_;
};

}  // namespace vorn::test
