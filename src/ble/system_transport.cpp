#include "ble/system_transport.hpp"

namespace vorn::ble {

namespace {

class UnavailableTransport : public BleTransport {
 public:
  std::vector<DiscoveredHeadset> scan(std::uint64_t) override { throw BleError::not_available(); }
  void connect(const std::string&) override { throw BleError::not_available(); }
  void disconnect() override {}
  std::uint16_t mtu() const override { return kDisconnectedPayloadSize; }
  void write_chunk(const std::string&) override { throw BleError::disconnected(); }
  std::string read_chunk() override { throw BleError::disconnected(); }
  bool is_connected() const override { return false; }
};

}  // namespace

std::unique_ptr<BleTransport> new_ble_transport() {
  return std::make_unique<UnavailableTransport>();
}

}  // namespace vorn::ble
