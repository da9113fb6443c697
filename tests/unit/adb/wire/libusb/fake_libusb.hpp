// A stand-in for libusb itself, linked in place of the library's functions
// in a test program of its own: one headset on the bus, its bulk endpoints
// served by the in-process daemon. It holds libusb's own rule that a context
// must outlive every handle opened through it: a context ended while a
// handle is open, or a handle used after that, fails the running test.
#pragma once

#include <cstddef>

#include "../fake_daemon.hpp"

namespace vorn::adb::wire::testing::fake_libusb {

// What the daemon behind the next claimed interface does.
void set_daemon_options(FakeDaemonOptions options);
// Contexts started and not yet ended.
std::size_t live_contexts();
// Device handles open.
std::size_t open_handles();

}  // namespace vorn::adb::wire::testing::fake_libusb
