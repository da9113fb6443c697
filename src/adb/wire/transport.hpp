// The device side of ADB spoken directly (no host server): the CNXN/AUTH
// handshake with the user's key, then streams multiplexed over OPEN, OKAY,
// WRTE and CLSE messages, over TCP or over a USB bulk endpoint pair.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "adb/wire/device.hpp"
#include "adb/wire/keys.hpp"
#include "adb/wire/net.hpp"

namespace vorn::adb::wire {

inline constexpr std::uint32_t kAdbVersion = 0x01000001;
inline constexpr std::uint32_t kMaxPayload = 1024 * 1024;
// Stream data is acknowledged once the reader has taken it down to this
// much unread; a device that sends on regardless may get this far beyond
// it (its own unacknowledged message included) before it is refused.
inline constexpr std::size_t kStreamWindow = kMaxPayload;
inline constexpr std::size_t kStreamBufferMax = 4 * kMaxPayload;
inline constexpr std::size_t kMessageHeaderSize = 24;

enum AdbCommand : std::uint32_t {
  kCmdSync = 0x434e5953,
  kCmdCnxn = 0x4e584e43,
  kCmdAuth = 0x48545541,
  kCmdOpen = 0x4e45504f,
  kCmdOkay = 0x59414b4f,
  kCmdClse = 0x45534c43,
  kCmdWrte = 0x45545257,
  kCmdStls = 0x534c5453,
};
enum AuthType : std::uint32_t { kAuthToken = 1, kAuthSignature = 2, kAuthRsaPublicKey = 3 };

struct AdbMessage {
  std::uint32_t command = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  std::string payload;
};

// The 24-byte header of a message carrying `payload`.
std::string encode_message_header(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                                  std::string_view payload);

// Carries whole messages: a header, then its payload.
class PacketLink {
 public:
  virtual ~PacketLink() = default;
  virtual void send(std::string_view header, std::string_view payload) = 0;
  // Exactly out.size() bytes (a header, or the payload it announced).
  virtual void receive(std::span<char> out) = 0;
  virtual void set_limits(const Limits& limits) = 0;
  virtual void close() = 0;
};

class TcpPacketLink : public PacketLink {
 public:
  explicit TcpPacketLink(TcpSocket socket) : stream_(std::move(socket)) {}
  void send(std::string_view header, std::string_view payload) override {
    stream_.write(header, payload);
  }
  void receive(std::span<char> out) override { stream_.read_exact(out); }
  void set_limits(const Limits& limits) override { stream_.socket().set_limits(limits); }
  void close() override { stream_.close(); }

 private:
  SocketStream stream_;
};

// The device's CNXN banner ("device::ro.product.name=x;...;features=a,b").
struct DeviceBanner {
  std::string kind;  // "device", "recovery", "bootloader", "sideload", ...
  std::map<std::string, std::string> properties;
  std::vector<std::string> features;
};
DeviceBanner parse_device_banner(std::string_view banner);

// Completes the handshake over the link and returns a handle on the device.
// A device that asks for authentication gets the token signed with `key`;
// when it refuses the signature it gets the public key, and the handshake
// waits (within the limits) for the user to accept it on the device.
// Failures: Auth (unauthorized, texts contain "unauthorized"), Protocol,
// and the link's own errors. The limits stay in force for later calls until
// set_limits() changes them. Closing the handle closes the link (for USB:
// releases the interface).
class DirectDevice : public DeviceHandle {
 public:
  DirectDevice(std::unique_ptr<PacketLink> link, const AdbKey* key, const Limits& limits = {});
  const DeviceBanner& banner();
  // The largest message payload both sides accept.
  std::uint32_t max_payload();
};

// A device's daemon reached over TCP (a headset in TCP/IP mode, port 5555).
DirectDevice connect_tcp_device(const SocketAddressV4& address, const AdbKey& key,
                                const Limits& limits = {});

}  // namespace vorn::adb::wire
