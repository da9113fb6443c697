// The USB path through a stand-in bus whose device is the in-process daemon:
// detection of the single ADB device, message framing over bulk transfers
// (zero-length packets included), and the libusb bus starting on this machine.
#include "adb/wire/usb.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "adb/wire/error.hpp"
#include "error_of.hpp"
#include "fake_daemon.hpp"

using namespace vorn::adb::wire;
using namespace vorn::adb::wire::testing;
using namespace std::chrono_literals;

namespace {

// Carries bulk transfers over one end of a socket pair. The channel owns the descriptor and closes
// it; the size log belongs to the caller and must outlive the channel.
class FakeChannel : public UsbChannel {
 public:
  FakeChannel(int fd, std::vector<std::size_t>* transfers) : fd_(fd), transfers_(transfers) {}
  ~FakeChannel() override { close(); }
  void bulk_out(std::string_view data, std::chrono::milliseconds) override {
    // Logged before the send, because an empty transfer puts nothing on the socket and would
    // otherwise leave no trace; it shows up as a 0.
    transfers_->push_back(data.size());
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    if (!data.empty() &&
        ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) != ssize_t(data.size())) {
      throw WireError(WireErrorKind::Usb, "fake write failed");
    }
  }
  std::size_t bulk_in(std::span<char> out, std::chrono::milliseconds timeout) override {
    pollfd p{fd_, POLLIN, 0};
    // Running out of time is reported as 0 bytes, so a closed peer, for which recv also returns 0,
    // has to be thrown below to stay distinguishable.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 0) return 0;
    auto n = ::recv(fd_, out.data(), out.size(), 0);
    if (n <= 0) throw WireError(WireErrorKind::Usb, "fake device gone");
    return static_cast<std::size_t>(n);
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless: the destructor calls close again after an explicit one, when
    // the number may already belong to another descriptor.
    fd_ = -1;
  }

 private:
  int fd_;
  std::vector<std::size_t>* transfers_;
};

// Each open starts a fresh daemon on one end of a new socket pair and gives the other end to the
// channel. The channel writes into transfers through a pointer, so the bus must outlive the
// channels it opened; another open destroys the previous daemon.
class FakeBus : public UsbBus {
 public:
  FakeBus(std::vector<UsbDeviceInfo> devices, FakeDaemonOptions options)
      : devices_(std::move(devices)), options_(std::move(options)) {}
  std::vector<UsbDeviceInfo> find_adb_devices() override { return devices_; }
  std::unique_ptr<UsbChannel> open(const UsbDeviceInfo&) override {
    auto [client, daemon_fd] = socket_pair();
    daemon = std::make_unique<FakeDaemon>(daemon_fd, options_);
    return std::make_unique<FakeChannel>(client, &transfers);
  }
  std::vector<std::size_t> transfers;
  std::unique_ptr<FakeDaemon> daemon;

 private:
  std::vector<UsbDeviceInfo> devices_;
  FakeDaemonOptions options_;
};

UsbDeviceInfo headset(std::string serial) {
  UsbDeviceInfo d;
  d.bus = 1;
  d.address = 4;
  d.vendor_id = 0x2833;
  d.product_id = 0x0183;
  d.serial = std::move(serial);
  d.max_packet_size = 512;
  return d;
}

TEST(Usb, TheSingleDeviceIsOpenedAuthenticatedAndUsed) {
  auto key = AdbKey::generate();
  FakeDaemonOptions o;
  o.require_auth = true;
  o.trusted_keys = {key.public_key_blob()};
  o.shell["getprop ro.serialno"] = {"PEL123\n", "", 0};
  FakeBus bus({headset("PEL123")}, o);
  auto device = open_single_usb_device(bus, key, Limits::within(5s));
  std::string out;
  auto r = device.shell("getprop ro.serialno", [&](std::string_view s) { out += s; });
  EXPECT_EQ(out, "PEL123\n");
  EXPECT_EQ(r.exit_code, 0);
}

// 1024 bytes fill exactly two 512-byte packets, so only a following 0 tells the receiver that the
// transfer has ended; 1000 bytes end in a short packet of 488, which marks the end itself. The
// 24-byte header is short as well.
TEST(Usb, PayloadsFillingTheirLastPacketAreFollowedByAZeroLengthPacket) {
  std::vector<std::size_t> transfers;
  // Nothing reads from peer, so the bytes sent below must all fit in the socket's buffer or send
  // would block.
  auto [client, peer] = socket_pair();
  {
    UsbPacketLink link(std::make_unique<FakeChannel>(client, &transfers), 512);
    std::string header(24, 'h');
    link.send(header, std::string(1024, 'x'));
    link.send(header, std::string(1000, 'x'));
    link.send(header, "");
  }
  ::close(peer);
  EXPECT_EQ(transfers, (std::vector<std::size_t>{24, 1024, 0, 24, 1000, 24}));
}

TEST(Usb, NoneOrSeveralDevicesAreErrors) {
  auto key = AdbKey::generate();
  struct Case {
    std::vector<UsbDeviceInfo> devices;
    std::string text;
  } cases[] = {
      {{}, "no USB device with an ADB interface found"},
      {{headset("A"), headset("B")},
       "more than one device with an ADB interface is attached over USB"},
  };
  for (auto& c : cases) {
    FakeBus bus(c.devices, {});
    auto e = error_of([&] { open_single_usb_device(bus, key); });
    EXPECT_EQ(e.kind(), WireErrorKind::Usb);
    EXPECT_EQ(std::string(e.what()), c.text);
  }
}

TEST(Usb, TheLibusbBusStartsAndListsOnlyAdbInterfaces) {
  // This machine has no ADB device; where libusb itself is unavailable the
  // failure must be the distinct kind callers treat as "no USB at all".
  try {
    auto bus = open_libusb_bus();
    for (auto& d : bus->find_adb_devices()) {
      EXPECT_NE(d.endpoint_in, 0);
      EXPECT_NE(d.endpoint_out, 0);
    }
  } catch (const WireError& e) {
    EXPECT_EQ(e.kind(), WireErrorKind::UsbUnavailable) << e.what();
  }
}

}  // namespace
