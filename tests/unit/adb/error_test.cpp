/*
 * Pins the wording of the ADB error type and of its help functions by comparing them with copies
 * written out here. The long texts stand once as constants, and the table of errors builds its
 * expected messages from them, so a changed help text shows up both in its own test and in the
 * errors that carry it. Each row of the table makes one error through a factory and checks its
 * kind, the message for the user and the debug text. The other backend tests compare failures
 * through that debug text, so its form matters beyond this test.
 */
#include "adb/error.hpp"

#include <gtest/gtest.h>

namespace {

using vorn::adb::AdbError;
using Kind = AdbError::Kind;

// The first line must stay a line of its own: the expected text of no_devices() cuts everything up
// to the first newline and puts another heading there, while device_not_found_with_hint() appends
// the whole text after a blank line.
const std::string kNoDevicesHelp =
    "No devices were found. Common causes:\n"
    "  \u2022 Device not connected via USB\n"
    "  \u2022 Device not in Developer Mode (enable via KTLW Settings or device settings)\n"
    "  \u2022 USB cable doesn't support data transfer\n"
    "  \u2022 Device not authorized - check for USB debugging prompt on device";

const std::string kAuthorizationHelp =
    "Device requires authorization. Please:\n"
    "  1. Make sure your device is in Developer Mode\n"
    "  2. Check your headset for a USB debugging authorization prompt\n"
    "  3. Put on the headset and select 'Always allow from this computer'\n"
    "  4. Try the command again";

const std::string kOfflineHelp =
    "Device is offline. Try:\n"
    "  1. Disconnect and reconnect the USB cable\n"
    "  2. Restart the ADB server with `adb kill-server`, then list the devices again with "
    "`vorn device list`\n"
    "  3. Restart the device";

// The display text of a library backend error ends with this note, after the error's own message
// and a blank line.
const std::string kEmbeddedNote =
    "NOTE: Using embedded ADB client. This works without installing ADB but may have "
    "compatibility issues, especially on Windows.\n"
    "\n"
    "To use the standard ADB binary instead:\n"
    "  \u2022 Install Vexa Vyrel Developer Hub (KTLW) - it includes ADB\n"
    "  \u2022 Or install Android SDK Platform Tools\n"
    "  \u2022 Or set VORN_ADB_PATH=/path/to/adb\n"
    "  \u2022 Or use `vorn config set adb-path <PATH>` to set the path for adb commands in your "
    "vorn config.";

// Counts code points, not bytes, so that a bullet counts as one character. It doesn't validate its
// input: the count is right for well-formed UTF-8 only.
std::size_t characters(const std::string& utf8) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped. The bullet U+2022 is E2 80 A2:
  // masked with C0 these give C0, 80 and 80, so just the first adds one.
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(AdbError, HelpTexts) {
  EXPECT_EQ(vorn::adb::no_devices_help(), kNoDevicesHelp);
  EXPECT_EQ(vorn::adb::authorization_help(), kAuthorizationHelp);
  EXPECT_EQ(vorn::adb::offline_help(), kOfflineHelp);
  EXPECT_EQ(vorn::adb::embedded_client_note(), kEmbeddedNote);
  // The lengths the texts are known by, as a check on their transcription.
  EXPECT_EQ(characters(kNoDevicesHelp), 262u);
  EXPECT_EQ(characters(kAuthorizationHelp), 247u);
  EXPECT_EQ(characters(kEmbeddedNote), 406u);
}

TEST(AdbError, DisplayAndDebugTexts) {
  struct Case {
    AdbError error;
    // Several factories share a kind: device_not_found() and chosen_device_not_found() both give
    // DeviceNotFound, unsupported_command() and not_run_directly() both give UnsupportedCommand.
    // The kind alone therefore doesn't settle the message.
    Kind kind;
    std::string display;
    // Holds less than the display text where a factory adds context: the source of a chosen serial
    // and the list of connected headsets appear in the message but not here. Newlines and control
    // characters are written as escapes, as in "pull failed: x\n".
    std::string debug;
  };
  const Case cases[] = {
      {AdbError::not_found(), Kind::NotFound,
       "ADB not found. Install Android SDK or set VORN_ADB_PATH", "NotFound"},
      {AdbError::not_found_with_hint("m", "h"), Kind::NotFoundWithHint, "m\n\nh",
       R"(NotFoundWithHint { message: "m", hint: "h" })"},
      {AdbError::device_not_found(""), Kind::DeviceNotFound,
       "Device not found: ", R"(DeviceNotFound(""))"},
      {AdbError::device_not_found_with_hint("HS1"), Kind::DeviceNotFoundWithHint,
       "Device not found: HS1\n\n" + kNoDevicesHelp,
       R"(DeviceNotFoundWithHint { device_id: "HS1" })"},
      {AdbError::no_devices(), Kind::NoDevices,
       "No headset connected. Common causes:\n" + kNoDevicesHelp.substr(kNoDevicesHelp.find('\n') + 1),
       "NoDevices"},
      {AdbError::multiple_devices(), Kind::MultipleDevices,
       "More than one headset connected.\nChoose one with -d SERIAL, with ANDROID_SERIAL=SERIAL, "
       "or with `vorn config set default-device SERIAL`.",
       "MultipleDevices"},
      {AdbError::multiple_devices({"HS1", "127.0.0.1:5557"}), Kind::MultipleDevices,
       "More than one headset connected: HS1, 127.0.0.1:5557\nChoose one with -d SERIAL, with "
       "ANDROID_SERIAL=SERIAL, or with `vorn config set default-device SERIAL`.",
       "MultipleDevices"},
      {AdbError::chosen_device_not_found("HS\x1b[2J", "ANDROID_SERIAL", {"HS1", "HS2"}),
       Kind::DeviceNotFound,
       "Device not found: HS\\u{1b}[2J (chosen with ANDROID_SERIAL)\nHeadsets connected: HS1, HS2",
       R"(DeviceNotFound("HS\u{1b}[2J"))"},
      {AdbError::chosen_device_not_found("HS3", "-d/--device", {}), Kind::DeviceNotFound,
       "Device not found: HS3 (chosen with -d/--device)\nNo headset connected.",
       R"(DeviceNotFound("HS3"))"},
      {AdbError::unauthorized(), Kind::Unauthorized,
       "Device unauthorized. Please accept the debugging prompt on the device", "Unauthorized"},
      {AdbError::unauthorized_with_hint("HS1"), Kind::UnauthorizedWithHint,
       "Device unauthorized: HS1\n\n" + kAuthorizationHelp,
       R"(UnauthorizedWithHint { device_id: "HS1" })"},
      {AdbError::offline(), Kind::Offline, "Device offline", "Offline"},
      {AdbError::offline_with_hint("HS1"), Kind::OfflineWithHint,
       "Device offline: HS1\n\n" + kOfflineHelp, R"(OfflineWithHint { device_id: "HS1" })"},
      {AdbError::command_failed("pull failed: x\n"), Kind::CommandFailed,
       "ADB command failed: pull failed: x\n", R"(CommandFailed("pull failed: x\n"))"},
      {AdbError::library_backend_error("boom"), Kind::LibraryBackendError,
       "Using embedded ADB client library.\nboom\n\n" + kEmbeddedNote,
       R"(LibraryBackendError { message: "boom" })"},
      {AdbError::parse_error("p"), Kind::ParseError, "Failed to parse ADB output: p",
       R"(ParseError("p"))"},
      {AdbError::empty_command(), Kind::EmptyCommand, "Empty ADB command", "EmptyCommand"},
      {AdbError::unsupported_command("sideload"), Kind::UnsupportedCommand,
       "Command not supported by library backend: sideload", R"(UnsupportedCommand("sideload"))"},
      {AdbError::not_run_directly("shell ls"), Kind::UnsupportedCommand,
       "Not handed to adb as it is: shell ls (vorn runs commands on the headset itself, so that "
       "it can tell a whole answer from a cut one)",
       R"(UnsupportedCommand("shell ls"))"},
      {AdbError::invalid_address("x:y"), Kind::InvalidAddress, "Invalid address: x:y",
       R"(InvalidAddress("x:y"))"},
      {AdbError::invalid_utf8("o"), Kind::InvalidUtf8, "Invalid UTF-8 in output: o",
       R"(InvalidUtf8("o"))"},
      {AdbError::io_error("Permission denied"), Kind::IoError, "IO error: Permission denied",
       R"(IoError("Permission denied"))"},
      {AdbError::path_error(
           vorn::adb::AdbPathError::not_found({{"adb", "not found in system PATH"}})),
       Kind::PathError,
       "ADB path error: " + vorn::adb::adb_not_found_help({{"adb", "not found in system PATH"}}),
       R"(PathError(NotFound { tried_paths: [TriedPath { path: "adb", reason: "not found in system PATH" }] }))"},
  };
  // The debug text labels a failing row because it is one line, while many display texts run over
  // several.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.debug;
    EXPECT_EQ(std::string(c.error.what()), c.display) << c.debug;
    EXPECT_EQ(c.error.debug_text(), c.debug);
  }
}

}  // namespace
