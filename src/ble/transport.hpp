// The Bluetooth LE link to a headset's setup service: the interface the setup
// session and the setup commands use, and its error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ble/discovered_headset.hpp"
#include "util/error.hpp"

namespace vorn::ble {

class BleError : public Error {
 public:
  enum class Kind {
    NotAvailable,
    ScanFailed,
    ConnectionFailed,
    ServiceDiscovery,
    CharacteristicNotFound,
    WriteFailed,
    ReadFailed,
    MtuFailed,
    Disconnected,
    Timeout,
  };

  static BleError not_available();
  static BleError scan_failed(const std::string& text);
  static BleError connection_failed(const std::string& text);
  static BleError service_discovery(const std::string& text);
  static BleError characteristic_not_found(const std::string& text);
  static BleError write_failed(const std::string& text);
  static BleError read_failed(const std::string& text);
  static BleError mtu_failed(const std::string& text);
  static BleError disconnected();
  static BleError timeout(const std::string& text);

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // The variant's name, with the payload quoted in parentheses when it has one.
  std::string debug_text() const;

 private:
  BleError(Kind kind, std::string payload, const std::string& text)
      : Error(text), kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

inline constexpr std::uint16_t kNoWriteLimit = 0xFFFF;

// Every operation but mtu, write_limit and is_connected throws BleError. The payload size
// is what one chunk may hold; 507 while not connected.
class BleTransport {
 public:
  virtual ~BleTransport() = default;

  virtual std::vector<DiscoveredHeadset> scan(std::chrono::milliseconds time) = 0;
  virtual void connect(const std::string& device_id) = 0;
  virtual void disconnect() = 0;
  virtual std::uint16_t mtu() const = 0;
  // The most bytes one write carries on the link (the negotiated ATT MTU
  // less the 3 bytes of the write's own header), which a chunk never
  // exceeds whatever the payload size says; no bound of its own where the
  // link does not tell.
  virtual std::uint16_t write_limit() const { return kNoWriteLimit; }
  virtual void write_chunk(const std::string& chunk) = 0;
  virtual std::string read_chunk() = 0;
  virtual bool is_connected() const = 0;
};

inline constexpr std::uint16_t kDisconnectedPayloadSize = 507;

}  // namespace vorn::ble
