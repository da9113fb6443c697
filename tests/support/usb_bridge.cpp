/*
 * Plays USB over loopback TCP. The bus lists one invented device per headset, and opening one
 * connects a socket to that headset's port and gives it to a channel, which closes it. The device
 * address is what ties a listed device back to its headset. Failed connections and lost peers
 * surface as WireError of kind Usb.
 */
#include "support/usb_bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "adb/wire/error.hpp"

namespace vorn::test {

using adb::wire::UsbChannel;
using adb::wire::UsbDeviceInfo;
using adb::wire::WireError;
using adb::wire::WireErrorKind;

void SocketUsbChannel::bulk_out(std::string_view data, std::chrono::milliseconds) {
  // Recorded before the loop, so a transfer counts once even when send takes it in several parts.
  if (transfers_) transfers_->push_back(data.size());
  while (!data.empty()) {
    auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) throw WireError(WireErrorKind::Usb, "the device went away");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t SocketUsbChannel::bulk_in(std::span<char> out, std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // A return of 0 means the timeout passed with nothing to read; a recv of 0 means the peer
  // closed, so that throws instead.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) == 0) return 0;
  auto n = ::recv(fd_, out.data(), out.size(), 0);
  if (n <= 0) throw WireError(WireErrorKind::Usb, "the device went away");
  return static_cast<std::size_t>(n);
}

void SocketUsbChannel::close() {
  if (fd_ >= 0) ::close(fd_);
  // The destructor calls close again after an explicit one; -1 keeps it from closing a descriptor
  // number reused since.
  fd_ = -1;
}

SimulatorUsbBus::SimulatorUsbBus(std::vector<BridgedHeadset> headsets)
    : headsets_(std::move(headsets)) {}

std::vector<UsbDeviceInfo> SimulatorUsbBus::find_adb_devices() {
  std::vector<UsbDeviceInfo> found;
  for (std::size_t i = 0; i < headsets_.size(); ++i) {
    UsbDeviceInfo d;
    d.bus = 1;
    // The first headset gets address 2, the third 4; open subtracts the same 2.
    d.address = static_cast<std::uint8_t>(i + 2);
    d.vendor_id = 0x2833;
    d.product_id = 0x0183;
    d.serial = headsets_[i].serial;
    d.description = fmt::format("bus 1 device {}: 2833:0183 Vyrel 2", d.address);
    found.push_back(d);
  }
  return found;
}

std::unique_ptr<UsbChannel> SimulatorUsbBus::open(const UsbDeviceInfo& device) {
  // An address of 1 gives -1, which turns into a huge index, so at throws std::out_of_range.
  const auto& headset = headsets_.at(device.address - 2);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(headset.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    throw WireError(WireErrorKind::Usb, fmt::format("cannot open {}", device.description));
  }
  return std::make_unique<SocketUsbChannel>(fd);
}

}  // namespace vorn::test
