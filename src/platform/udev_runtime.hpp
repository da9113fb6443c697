// libudev is loaded when USB is first looked at, not at start: libusb, linked
// into the program, asks it for the USB devices and their hot-plug events,
// and most commands never touch USB. The libudev functions libusb calls are
// defined in udev_runtime.cpp, each forwarding to the loaded library's own.
#pragma once

#include <string>

namespace vorn::platform {

// Why libudev cannot be used (the loader's text, or the function it lacks),
// or empty when it can. Loads it the first time.
const std::string& udev_load_failure();

// `what` went wrong, followed by the reason when it is that libudev cannot be
// loaded.
std::string with_udev_load_failure(const std::string& what);

}  // namespace vorn::platform
