// Errors of the built-in ADB client. what() is the text a user reads; texts
// that come from the host server or the device (FAIL replies, package-manager
// answers) are carried verbatim so that callers can recognise them.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vorn::adb::wire {

enum class WireErrorKind {
  Io,               // a socket or file operation failed
  Closed,           // the peer closed the connection before the exchange ended
  Timeout,          // the caller's deadline passed
  Cancelled,        // the caller asked the operation to stop
  Protocol,         // the peer sent something this client cannot read
  ServerFail,       // the host server answered FAIL; the text is the server's
  DeviceFail,       // the device refused a request; the text is the device's
  Rejected,         // a host request completed but its answer reports a failure
  Auth,             // key handling or authentication failed
  Usb,              // a USB device could not be found, opened or used
  UsbUnavailable,   // the USB library itself could not be started
  InvalidArgument,  // the caller's value cannot be sent
};

// The words of a device's answer that ended before it was whole (its stream
// or its connection closed before the command's exit status, or without the
// end its command line asked for): one text wherever a user meets the cut.
inline constexpr std::string_view kAnswerCutText =
    "the headset's answer was cut off before its end";

class WireError : public Error {
 public:
  WireError(WireErrorKind kind, const std::string& text) : Error(text), kind_(kind) {}
  WireErrorKind kind() const { return kind_; }

 private:
  WireErrorKind kind_;
};

}  // namespace vorn::adb::wire
