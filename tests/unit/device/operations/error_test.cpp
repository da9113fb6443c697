// How device, transport and I/O failures reach the user: the operation
// layer's error kind and the exact text it shows.
#include "device/operations/error.hpp"

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "device/device.hpp"
#include "device/operations/device.hpp"
#include "util/debug_text.hpp"

namespace {

using vorn::adb::AdbError;
using vorn::device::operations::McpToolError;

// One expected row: an error already built, the debug text that shows its kind and payload, and
// the text the user sees. The tables are passed to `expect_cases` as braced lists, which copy each
// row into the vector, so `McpToolError` has to stay copyable.
struct ErrorCase {
  McpToolError error;
  std::string debug;
  std::string shown;
};

// Both texts are compared for each row, and a mismatch does not stop the loop, so one run reports
// all the rows that differ. The debug text is printed with a failed `what()` comparison because it
// tells which row failed.
void expect_cases(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug_text(), c.debug);
    EXPECT_EQ(std::string(c.error.what()), c.shown) << c.debug;
  }
}

// Expected byte for byte after an unsupported command's own message, with a blank line between
// them and no line end after the last sentence. A change to the wording, indentation or bullets in
// the error has to be made here too.
const std::string kHelp =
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

// The debug text is the kind's name, followed by the quoted payload in parentheses if the kind
// carries one. The shown text puts a prefix before the payload, so `timeout("x")` gives "Operation
// timed out: x". Two rows mark the edges: an empty payload still keeps the prefix and its trailing
// space, and `Internal` shows its payload with no prefix.
TEST(McpToolError, DisplayTexts) {
  expect_cases({
      {McpToolError::no_device(), "NoDevice", "No device connected"},
      {McpToolError::adb_not_found(), "AdbNotFound", "ADB not found in PATH"},
      {McpToolError::device_not_found("HS1"), R"(DeviceNotFound("HS1"))", "Device not found: HS1"},
      {McpToolError::adb_error("x"), R"(AdbError("x"))", "ADB error: x"},
      {McpToolError::invalid_argument("x"), R"(InvalidArgument("x"))", "Invalid argument: x"},
      {McpToolError::timeout("x"), R"(Timeout("x"))", "Operation timed out: x"},
      {McpToolError::auth_required("x"), R"(AuthRequired("x"))", "Authentication required: x"},
      {McpToolError::connection_error("x"), R"(ConnectionError("x"))", "Connection error: x"},
      {McpToolError::not_found(""), R"(NotFound(""))", "Not found: "},
      {McpToolError::permission_denied("x"), R"(PermissionDenied("x"))", "Permission denied: x"},
      {McpToolError::serialization_error("x"), R"(SerializationError("x"))",
       "Serialization error: x"},
      {McpToolError::internal("as is"), R"(Internal("as is"))", "as is"},
  });
}

TEST(McpToolError, WrappedKeepsTheTextAndCausesOfWhatItWraps) {
  // A value is returned only from the handler, so the lambda depends on `throw_wrapped` leaving by
  // a `McpToolError`. An exception of another type would pass through and fail the calling test.
  auto wrap = [](const std::exception& e) -> McpToolError {
    try {
      McpToolError::throw_wrapped(e);
    } catch (const McpToolError& w) {
      EXPECT_EQ(w.kind(), McpToolError::Kind::Wrapped);
      // Equal chains mean the wrapper neither adds a level of its own nor drops a cause. For the
      // nested case below, both sides must be "failed to write `x`" and then "disk full".
      EXPECT_EQ(vorn::error_chain(w), vorn::error_chain(e));
      // The copy outlives the handler, and the callers read its texts afterwards, so copying must
      // preserve them.
      return w;
    }
  };
  // An error with no cause, wrapped while no other exception is being handled.
  EXPECT_EQ(wrap(vorn::Error("plain")).debug_text(), R"(Wrapped("plain"))");
  try {
    try {
      throw vorn::Error("disk full");
    } catch (...) {
      // `std::throw_with_nested` captures the exception being handled at that moment, so it has to
      // run inside the handler for "disk full" to become the cause. The outer handler catches by
      // reference because a copy as plain `vorn::Error` would slice off the nested part.
      std::throw_with_nested(vorn::Error("failed to write `x`"));
    }
  } catch (const vorn::Error& e) {
    // The wrapper's own text is the outer message alone. The cause is not joined to it and is
    // checked through the chain comparison in `wrap`.
    EXPECT_EQ(std::string(wrap(e).what()), "failed to write `x`");
  }
}

// Each transport failure is converted and checked for the kind it lands in as well as its text.
// Variants that carry a serial keep it in the message, as in "Device HS4 offline", while the
// install hint given to `not_found_with_hint` appears in neither text. Parse and UTF-8 failures
// become `Internal`, so their messages are shown without a further prefix.
TEST(ToolErrorFromAdbError, EveryTransportFailure) {
  using vorn::device::operations::tool_error_from_adb_error;
  // Used by the last row, which expects the same kind and text as a plain `AdbError::not_found()`:
  // the path error's own details do not reach the user.
  auto path_error = vorn::adb::AdbPathError::not_found({});
  // Where the expected text comes from calling the same `AdbError` factory, the row checks that
  // the words are carried over, not what they are. `debug_quote` builds the debug form of long or
  // computed messages, since the debug text escapes line ends: "error: closed" with a line end is
  // shown raw in one column and as a backslash and n in the other.
  expect_cases({
      {tool_error_from_adb_error(AdbError::not_found()), "AdbNotFound", "ADB not found in PATH"},
      {tool_error_from_adb_error(AdbError::not_found_with_hint("No adb here", "install it")),
       R"(AdbError("No adb here"))", "ADB error: No adb here"},
      {tool_error_from_adb_error(AdbError::device_not_found("HS1")), R"(DeviceNotFound("HS1"))",
       "Device not found: HS1"},
      {tool_error_from_adb_error(AdbError::device_not_found_with_hint("HS2")),
       R"(DeviceNotFound("HS2"))", "Device not found: HS2"},
      // The chooser's own words, as a command gives them.
      {tool_error_from_adb_error(AdbError::no_devices()), "NoDevice",
       AdbError::no_devices().what()},
      {tool_error_from_adb_error(AdbError::multiple_devices({"HS1", "HS2"})),
       "InvalidArgument(" + vorn::util::debug_quote(std::string(
                                AdbError::multiple_devices({"HS1", "HS2"}).what())) + ")",
       AdbError::multiple_devices({"HS1", "HS2"}).what()},
      {tool_error_from_adb_error(AdbError::unauthorized()),
       R"(AuthRequired("Device unauthorized. Please accept the debugging prompt on the device"))",
       "Authentication required: Device unauthorized. Please accept the debugging prompt on "
       "the device"},
      {tool_error_from_adb_error(AdbError::unauthorized_with_hint("HS3")),
       R"(AuthRequired("Device HS3 unauthorized. Please accept the debugging prompt on the device"))",
       "Authentication required: Device HS3 unauthorized. Please accept the debugging prompt "
       "on the device"},
      {tool_error_from_adb_error(AdbError::offline()), R"(ConnectionError("Device offline"))",
       "Connection error: Device offline"},
      {tool_error_from_adb_error(AdbError::offline_with_hint("HS4")),
       R"(ConnectionError("Device HS4 offline"))", "Connection error: Device HS4 offline"},
      // A failed external adb keeps its text and gets no troubleshooting help.
      {tool_error_from_adb_error(AdbError::command_failed("error: closed\n")),
       R"(AdbError("error: closed\n"))", "ADB error: error: closed\n"},
      {tool_error_from_adb_error(AdbError::library_backend_error("broken pipe")),
       R"(AdbError("broken pipe"))", "ADB error: broken pipe"},
      {tool_error_from_adb_error(AdbError::parse_error("bad")),
       R"(Internal("Failed to parse ADB output: bad"))", "Failed to parse ADB output: bad"},
      {tool_error_from_adb_error(AdbError::empty_command()),
       R"(InvalidArgument("Empty ADB command"))", "Invalid argument: Empty ADB command"},
      {tool_error_from_adb_error(AdbError::unsupported_command("sideload")),
       "InvalidArgument(" + vorn::util::debug_quote("Command failed: sideload\n\n" + kHelp) + ")",
       "Invalid argument: Command failed: sideload\n\n" + kHelp},
      {tool_error_from_adb_error(AdbError::invalid_address("nowhere")),
       R"(InvalidArgument("Invalid address: nowhere"))",
       "Invalid argument: Invalid address: nowhere"},
      {tool_error_from_adb_error(AdbError::invalid_utf8("\\xff")),
       R"(Internal("Invalid UTF-8: \\xff"))", "Invalid UTF-8: \\xff"},
      {tool_error_from_adb_error(AdbError::io_error(
           "Connection refused", std::make_error_code(std::errc::connection_refused))),
       R"(ConnectionError("Connection refused"))", "Connection error: Connection refused"},
      {tool_error_from_adb_error(AdbError::path_error(path_error)), "AdbNotFound",
       "ADB not found in PATH"},
  });
}

// The error code alone chooses the kind, and the message is carried over unchanged, which is why
// each row can use the same "why".
TEST(ToolErrorFromIoError, ByKindOfSystemError) {
  using vorn::device::operations::tool_error_from_io_error;
  // `std::make_error_code` puts these values in the generic category, so the conversion has to
  // recognise portable conditions and not just raw system numbers.
  auto io = [](std::errc e) { return tool_error_from_io_error(std::make_error_code(e), "why"); };
  // Two conditions share `PermissionDenied`, and refused and reset connections share
  // `ConnectionError`. A broken pipe has no kind of its own here and falls to `Internal`, which
  // shows "why" bare.
  expect_cases({
      {io(std::errc::no_such_file_or_directory), R"(NotFound("why"))", "Not found: why"},
      {io(std::errc::permission_denied), R"(PermissionDenied("why"))", "Permission denied: why"},
      {io(std::errc::operation_not_permitted), R"(PermissionDenied("why"))",
       "Permission denied: why"},
      {io(std::errc::connection_refused), R"(ConnectionError("why"))", "Connection error: why"},
      {io(std::errc::connection_reset), R"(ConnectionError("why"))", "Connection error: why"},
      {io(std::errc::timed_out), R"(Timeout("why"))", "Operation timed out: why"},
      {io(std::errc::broken_pipe), R"(Internal("why"))", "why"},
      // A failure whose kind the backend did not know.
      {tool_error_from_io_error({}, "why"), R"(Internal("why"))", "why"},
  });
}

// A device error that holds an adb error gives the same result as converting that adb error
// directly. The other failures are given a kind and text here.
TEST(ToolErrorFromDeviceError, EveryDeviceFailure) {
  using vorn::device::DeviceError;
  using vorn::device::operations::tool_error_from_device_error;
  // Its `what()` is used to build the expected text, so the row fixes the "Settings error: "
  // prefix and the `Internal` kind but leaves the wording of the parse failure to the settings
  // code.
  auto settings = vorn::config::SettingsFileError::parse_failed("/cfg/config.json", "bad");
  // The wait state " Device" differs from an accepted one by a leading space and a capital, so
  // matching neither trims nor ignores case. The message quotes the input as given, which keeps
  // the space visible.
  expect_cases({
      {tool_error_from_device_error(DeviceError::adb(AdbError::no_devices())), "NoDevice",
       AdbError::no_devices().what()},
      {tool_error_from_device_error(DeviceError::settings(settings)),
       "Internal(" + vorn::util::debug_quote(std::string("Settings error: ") + settings.what()) +
           ")",
       std::string("Settings error: ") + settings.what()},
      // A timed-out wait is an adb error, not the timeout kind.
      {tool_error_from_device_error(DeviceError::wait_timeout("recovery", 60)),
       R"(AdbError("Timed out after 60s waiting for device to reach state 'recovery'"))",
       "ADB error: Timed out after 60s waiting for device to reach state 'recovery'"},
      {tool_error_from_device_error(DeviceError::invalid_wait_state(" Device")),
       R"(InvalidArgument("Unknown wait-for-device state: ' Device'. Expected: device, recovery, sideload, bootloader"))",
       "Invalid argument: Unknown wait-for-device state: ' Device'. Expected: device, recovery, "
       "sideload, bootloader"},
  });
}

}  // namespace
