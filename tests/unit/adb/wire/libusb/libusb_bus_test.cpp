// The libusb bus itself, over a stand-in for libusb: a device opened through
// the bus is used the way the backends use it, after the bus that opened it
// is gone.
#include <gtest/gtest.h>

#include "../error_of.hpp"
#include "adb/wire/usb.hpp"
#include "fake_libusb.hpp"

using namespace vorn::adb::wire;
using namespace vorn::adb::wire::testing;
using namespace std::chrono_literals;

namespace {

TEST(LibusbBus, FindsTheHeadsetsAdbInterface) {
  auto bus = open_libusb_bus();
  auto found = bus->find_adb_devices();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].serial, "PEL123");
  EXPECT_EQ(found[0].description, "bus 1 device 4: 2833:0183 Pelinor One");
  EXPECT_EQ(found[0].endpoint_in, 0x81);
  EXPECT_EQ(found[0].endpoint_out, 0x01);
  EXPECT_EQ(fake_libusb::open_handles(), 0u);
}

TEST(LibusbBus, ADeviceStaysUsableAfterTheBusThatOpenedItIsGone) {
  auto key = AdbKey::generate();
  FakeDaemonOptions o;
  o.require_auth = true;
  o.trusted_keys = {key.public_key_blob()};
  o.shell["getprop ro.serialno"] = {"PEL123\n", "", 0};
  fake_libusb::set_daemon_options(o);
  {
    std::optional<DirectDevice> device;
    {
      auto bus = open_libusb_bus();
      device.emplace(open_single_usb_device(*bus, key, Limits::within(5s)));
    }
    std::string out;
    auto r = device->shell("getprop ro.serialno", [&](std::string_view s) { out += s; });
    EXPECT_EQ(out, "PEL123\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(fake_libusb::live_contexts(), 1u);
  }
  // The last channel gone, the context ends with it.
  EXPECT_EQ(fake_libusb::open_handles(), 0u);
  EXPECT_EQ(fake_libusb::live_contexts(), 0u);
}

}  // namespace
