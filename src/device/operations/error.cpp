/*
 * Translates transport errors and system error codes into McpToolError. tool_error_from_adb_error
 * switches on the transport's kind and hands I/O failures on to tool_error_from_io_error, which
 * classifies the error code. The factory picked in each branch decides both the kind and the label
 * put before the text.
 */
#include "device/operations/error.hpp"

#include <fmt/format.h>

namespace vorn::device::operations {

// The extern declaration in the header gives this const external linkage; without it the
// definition would be local to this file and uses elsewhere would not link. The view points at a
// string literal, so it stays valid for the whole run.
const std::string_view ADB_TROUBLESHOOTING_HELP =
    "This error can occur for several reasons:\n"
    "\n"
    "  1. No device connected\n"
    "     \u2022 Connect a Vexa Vyrel device via USB\n"
    "     \u2022 Enable Developer Mode on your device\n"
    "     \u2022 Run 'vorn device list' to verify connection\n"
    "\n"
    "  2. Device authorization required\n"
    "     \u2022 Check your headset for a USB debugging prompt\n"
    "     \u2022 Select 'Always allow from this computer'\n"
    "\n"
    "  3. Command not supported by embedded ADB client\n"
    "     \u2022 Install Vexa Vyrel Developer Hub (KTLW) - it includes ADB\n"
    "     \u2022 Or install Android SDK Platform Tools\n"
    "     \u2022 Or set VORN_ADB_PATH=/path/to/adb\n"
    "\n"
    "Run 'vorn device list' to check your device connection status.";

// Most branches pass text() and let the factory or their own words introduce it; the ones that
// pass what() show the transport's full message alone. OfflineWithHint with text "X1" becomes
// "Connection error: Device X1 offline".
McpToolError tool_error_from_adb_error(const adb::AdbError& error) {
  using Kind = adb::AdbError::Kind;
  switch (error.kind()) {
    // The transport's text is dropped for these two kinds, since adb_not_found has a fixed
    // message.
    case Kind::NotFound:
    case Kind::PathError:
      return McpToolError::adb_not_found();
    case Kind::NotFoundWithHint:
      return McpToolError::adb_error(error.text());
    case Kind::DeviceNotFound:
    case Kind::DeviceNotFoundWithHint:
      return McpToolError::device_not_found(error.text());
    case Kind::NoDevices:
      return McpToolError::headset_choice(McpToolError::Kind::NoDevice, error.what());
    // The kind is InvalidArgument, but headset_choice leaves out the "Invalid argument: " label
    // that the factory of that name adds.
    case Kind::MultipleDevices:
      return McpToolError::headset_choice(McpToolError::Kind::InvalidArgument, error.what());
    case Kind::Unauthorized:
      return McpToolError::auth_required(
          "Device unauthorized. Please accept the debugging prompt on the device");
    case Kind::UnauthorizedWithHint:
      return McpToolError::auth_required(
          fmt::format("Device {} unauthorized. Please accept the debugging prompt on the device",
                      error.text()));
    case Kind::Offline:
      return McpToolError::connection_error("Device offline");
    case Kind::OfflineWithHint:
      return McpToolError::connection_error(fmt::format("Device {} offline", error.text()));
    case Kind::CommandFailed:
    case Kind::LibraryBackendError:
      return McpToolError::adb_error(error.text());
    case Kind::ReplyTooLarge:
      // Its own words say what went wrong; no prefix adds to them.
      return McpToolError::internal(error.what());
    // internal adds no label, so the branch writes its own introduction.
    case Kind::ParseError:
      return McpToolError::internal(fmt::format("Failed to parse ADB output: {}", error.text()));
    case Kind::EmptyCommand:
      return McpToolError::invalid_argument("Empty ADB command");
    case Kind::UnsupportedCommand:
      return McpToolError::invalid_argument(
          fmt::format("Command failed: {}\n\n{}", error.text(), ADB_TROUBLESHOOTING_HELP));
    case Kind::InvalidAddress:
      return McpToolError::invalid_argument(fmt::format("Invalid address: {}", error.text()));
    case Kind::InvalidUtf8:
      return McpToolError::internal(fmt::format("Invalid UTF-8: {}", error.text()));
    case Kind::IoError:
      return tool_error_from_io_error(error.io_code(), error.text());
  }
  return McpToolError::internal(error.what());
}

// Comparing an error_code with std::errc tests for equivalence, not for equal numbers, so
// system-category codes match their portable conditions too. Codes outside the groups below, the
// zero code included, end as Internal.
McpToolError tool_error_from_io_error(std::error_code code, std::string text) {
  if (code == std::errc::no_such_file_or_directory) return McpToolError::not_found(text);
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
    return McpToolError::permission_denied(text);
  }
  if (code == std::errc::connection_refused || code == std::errc::connection_reset) {
    return McpToolError::connection_error(text);
  }
  if (code == std::errc::timed_out) return McpToolError::timeout(text);
  return McpToolError::internal(text);
}

}  // namespace vorn::device::operations
