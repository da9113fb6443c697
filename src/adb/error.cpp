/*
 * Turns the ways an adb call can fail into AdbError values, each built by a static factory that
 * fixes a kind and words a message. Many factories go through with_text, which sets a text into a
 * message and hands the bare text on beside it, so that debug_text can quote the text without the
 * help around it. Details such as a hint, an exit status, an error code or a path error are put on
 * the error after it is constructed, and is_timeout and debug_text read some of them back. The
 * help texts are shared between factories, and names_unknown_serial looks for one adb wording in
 * plain text.
 */
#include "adb/error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/debug_text.hpp"
#include "util/outside_text.hpp"

namespace vorn::adb {

namespace {

// Bullets only, without a heading or a final newline: no_devices_help and AdbError::no_devices
// each put their own first line before them.
constexpr std::string_view kNoDevicesCauses =
    "  \u2022 Device not connected via USB\n"
    "  \u2022 Device not in Developer Mode (enable via KTLW Settings or device settings)\n"
    "  \u2022 USB cable doesn't support data transfer\n"
    "  \u2022 Device not authorized - check for USB debugging prompt on device";

// The default advice of both multiple_devices overloads; a caller of the longer one can replace
// it.
constexpr std::string_view kHowToChoose =
    "Choose one with -d SERIAL, with ANDROID_SERIAL=SERIAL, or with "
    "`vorn config set default-device SERIAL`.";

}  // namespace

// The text is put together once, on the first call, and kept in a static string, because the
// returned view must outlive the call.
std::string_view no_devices_help() {
  static const std::string help =
      fmt::format("No devices were found. Common causes:\n{}", kNoDevicesCauses);
  return help;
}

// Ends without a newline, as unauthorized_with_hint puts it last in its message, after a blank
// line.
std::string_view authorization_help() {
  return "Device requires authorization. Please:\n"
         "  1. Make sure your device is in Developer Mode\n"
         "  2. Check your headset for a USB debugging authorization prompt\n"
         "  3. Put on the headset and select 'Always allow from this computer'\n"
         "  4. Try the command again";
}

std::string_view offline_help() {
  return "Device is offline. Try:\n"
         "  1. Disconnect and reconnect the USB cable\n"
         "  2. Restart the ADB server with `adb kill-server`, then list the devices again "
         "with `vorn device list`\n"
         "  3. Restart the device";
}

std::string_view embedded_client_note() {
  return "NOTE: Using embedded ADB client. This works without installing ADB but may have "
         "compatibility issues, especially on Windows.\n"
         "\n"
         "To use the standard ADB binary instead:\n"
         "  \u2022 Install Vexa Vyrel Developer Hub (KTLW) - it includes ADB\n"
         "  \u2022 Or install Android SDK Platform Tools\n"
         "  \u2022 Or set VORN_ADB_PATH=/path/to/adb\n"
         "  \u2022 Or use `vorn config set adb-path <PATH>` to set the path for adb commands in "
         "your vorn config.";
}

// True when the text holds "device '", then "' not found" later on the same line. In "error:
// device 'ABC' not found" the opening is at 7, the search for the close starts at 15, just past
// the 8 characters of "device '", and finds it at 18. An empty serial matches too.
bool names_unknown_serial(std::string_view text) {
  for (auto start = text.find("device '"); start != std::string_view::npos;
       start = text.find("device '", start + 1)) {
    auto close = text.find("' not found", start + 8);
    // A close found beyond a line break belongs to some other message, so it does not count, and
    // the loop goes on to the next opening.
    if (close != std::string_view::npos &&
        text.substr(start, close - start).find('\n') == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The format is checked only at run time: it may name the text and the help, in that order, and
// one with a single {} leaves the help out. Braces inside the text are copied as they are, since
// only the format is parsed.
AdbError AdbError::with_text(Kind kind, std::string text, std::string_view format,
                             std::string_view help) {
  // Formatted before the text is moved into the error; the other order would print an emptied
  // string.
  std::string message = fmt::format(fmt::runtime(format), text, help);
  return AdbError(kind, message, std::move(text));
}

AdbError AdbError::not_found() {
  return AdbError(Kind::NotFound, "ADB not found. Install Android SDK or set VORN_ADB_PATH");
}

AdbError AdbError::not_found_with_hint(std::string message, std::string hint) {
  // Joins copies of both parts first, since the bare message and the hint are then moved into the
  // error, where debug_text shows them as separate fields.
  std::string message_text = fmt::format("{}\n\n{}", message, hint);
  AdbError e(Kind::NotFoundWithHint, message_text, std::move(message));
  e.hint_ = std::move(hint);
  return e;
}

AdbError AdbError::device_not_found(std::string serial_or_error) {
  return with_text(Kind::DeviceNotFound, std::move(serial_or_error), "Device not found: {}");
}

AdbError AdbError::device_not_found_with_hint(std::string device_id) {
  return with_text(Kind::DeviceNotFoundWithHint, std::move(device_id), "Device not found: {}\n\n{}",
                   no_devices_help());
}

AdbError AdbError::no_devices() {
  return AdbError(Kind::NoDevices,
                  fmt::format("No headset connected. Common causes:\n{}", kNoDevicesCauses));
}

AdbError AdbError::multiple_devices() {
  return AdbError(Kind::MultipleDevices,
                  fmt::format("More than one headset connected.\n{}", kHowToChoose));
}

// Headsets A and B give "More than one headset connected: A, B" with the advice on the next line.
// An empty how_to_choose still counts as given, so it replaces the default advice with nothing.
AdbError AdbError::multiple_devices(const std::vector<std::string>& headsets,
                                   std::optional<std::string_view> how_to_choose) {
  return AdbError(Kind::MultipleDevices,
                  fmt::format("More than one headset connected: {}\n{}",
                              fmt::join(headsets, ", "), how_to_choose.value_or(kHowToChoose)));
}

// Has the same kind as device_not_found, so code that looks at the kind treats both alike. The
// message shows the serial through OutsideText, while the error is handed the serial unchanged.
AdbError AdbError::chosen_device_not_found(std::string serial, std::string_view chosen_with,
                                           const std::vector<std::string>& attached) {
  std::string message = fmt::format("Device not found: {} (chosen with {})\n{}",
                                    util::OutsideText(serial).shown(), chosen_with,
                                    attached.empty()
                                        ? std::string("No headset connected.")
                                        : fmt::format("Headsets connected: {}",
                                                      fmt::join(attached, ", ")));
  return AdbError(Kind::DeviceNotFound, message, std::move(serial));
}

// A fixed phrase for the kind, without the serial, address or headset list that the full message
// may carry. Kinds not listed, among them Unauthorized and Offline without a hint, give an empty
// view, and so does a kind added later until it gets a case. The phrases are literals, so the view
// outlives the error.
std::string_view AdbError::kind_on_record() const noexcept {
  switch (kind_) {
    case Kind::DeviceNotFound:
    case Kind::DeviceNotFoundWithHint:
      return "Device not found";
    case Kind::MultipleDevices:
      return "More than one headset connected";
    case Kind::UnauthorizedWithHint:
      return "Device unauthorized";
    case Kind::OfflineWithHint:
      return "Device offline";
    case Kind::InvalidAddress:
      return "Invalid address";
    default:
      return {};
  }
}

AdbError AdbError::unauthorized() {
  return AdbError(Kind::Unauthorized,
                  "Device unauthorized. Please accept the debugging prompt on the device");
}

AdbError AdbError::unauthorized_with_hint(std::string device_id) {
  return with_text(Kind::UnauthorizedWithHint, std::move(device_id),
                   "Device unauthorized: {}\n\n{}", authorization_help());
}

AdbError AdbError::offline() {
  return AdbError(Kind::Offline, "Device offline");
}

AdbError AdbError::offline_with_hint(std::string device_id) {
  return with_text(Kind::OfflineWithHint, std::move(device_id), "Device offline: {}\n\n{}",
                   offline_help());
}

AdbError AdbError::command_failed(std::string text) {
  return with_text(Kind::CommandFailed, std::move(text), "ADB command failed: {}");
}

AdbError AdbError::device_command_failed(std::string text, std::optional<int> exit_status) {
  // A command that said nothing is named by its status: no failure is told
  // without a cause.
  const bool silent = text.find_first_not_of(" \t\r\n") == std::string::npos;
  // Output of "\n" with status 1 becomes "command exited with status 1". Status 0 is replaced as
  // well, since the test is whether a status is present; without one, the blank text stays.
  if (silent && exit_status) text = fmt::format("command exited with status {}", *exit_status);
  AdbError e = command_failed(std::move(text));
  // Set here and not in command_failed, which line_too_long also uses for a command refused
  // because of its length.
  e.device_answer_ = true;
  e.exit_status_ = exit_status;
  return e;
}

AdbError AdbError::library_backend_error(std::string message) {
  return with_text(Kind::LibraryBackendError, std::move(message),
                   "Using embedded ADB client library.\n{}\n\n{}", embedded_client_note());
}

AdbError AdbError::parse_error(std::string text) {
  return with_text(Kind::ParseError, std::move(text), "Failed to parse ADB output: {}");
}

AdbError AdbError::empty_command() {
  return AdbError(Kind::EmptyCommand, "Empty ADB command");
}

AdbError AdbError::unsupported_command(std::string text) {
  return with_text(Kind::UnsupportedCommand, std::move(text),
                   "Command not supported by library backend: {}");
}

// Shares its kind with unsupported_command, so the two differ in the message but not in the form
// debug_text gives.
AdbError AdbError::not_run_directly(std::string text) {
  return with_text(Kind::UnsupportedCommand, std::move(text),
                   "Not handed to adb as it is: {} (vorn runs commands on the headset itself, so "
                   "that it can tell a whole answer from a cut one)");
}

AdbError AdbError::invalid_address(std::string text) {
  return with_text(Kind::InvalidAddress, std::move(text), "Invalid address: {}");
}

AdbError AdbError::invalid_utf8(std::string text) {
  return with_text(Kind::InvalidUtf8, std::move(text), "Invalid UTF-8 in output: {}");
}

// The code is kept beside the text so that is_timeout can decide by it instead of by the wording.
AdbError AdbError::io_error(std::string io_error, std::error_code code) {
  AdbError e = with_text(Kind::IoError, std::move(io_error), "IO error: {}");
  e.io_code_ = code;
  return e;
}

// An IoError by kind, though its message begins "Timed out:"; debug_text therefore writes it as
// IoError(...).
AdbError AdbError::timed_out(std::string what) {
  AdbError e = with_text(Kind::IoError, std::move(what), "Timed out: {}");
  e.io_code_ = std::make_error_code(std::errc::timed_out);
  return e;
}

bool AdbError::is_timeout() const {
  // Comparing with std::errc matches by meaning, so a timeout code from the system passes as well
  // as the generic one made by timed_out, and an io_error given such a code counts too.
  return kind_ == Kind::IoError && io_code_ == std::errc::timed_out;
}

AdbError AdbError::path_error(AdbPathError error, std::string_view note) {
  // The message reads error.what(), so it must be complete before the path error is moved into the
  // optional below. An empty note adds no blank line.
  AdbError e(Kind::PathError, note.empty()
                                  ? fmt::format("ADB path error: {}", error.what())
                                  : fmt::format("ADB path error: {}\n\n{}", error.what(), note));
  e.path_error_.emplace(std::move(error));
  return e;
}

AdbError AdbError::reply_too_large(std::size_t most) {
  // The shift divides by 1048576 and rounds down: a limit of 67108864 bytes reads as 64 MiB, and
  // one under 1 MiB would read as 0.
  return AdbError(Kind::ReplyTooLarge,
                  fmt::format("reply too large: the device sent more than {} MiB", most >> 20));
}

AdbError AdbError::line_too_long(std::size_t quoted, std::size_t most) {
  // Goes out as CommandFailed, so the message begins "ADB command failed:", with no exit status
  // attached.
  return command_failed(fmt::format(
      "the command is {} bytes once quoted for the headset's shell; at most {} fit: pass a "
      "script file instead",
      quoted, most));
}

// The kind's name with its bare texts quoted, never the worded message. Doubled braces in the
// formats print as single ones. A new kind needs a case here, or it comes out as the empty string
// at the end.
std::string AdbError::debug_text() const {
  switch (kind_) {
    case Kind::NotFound:
      return "NotFound";
    case Kind::NotFoundWithHint:
      return fmt::format("NotFoundWithHint {{ message: {}, hint: {} }}", util::debug_quote(text_),
                         util::debug_quote(hint_));
    case Kind::DeviceNotFound:
      return fmt::format("DeviceNotFound({})", util::debug_quote(text_));
    case Kind::DeviceNotFoundWithHint:
      return fmt::format("DeviceNotFoundWithHint {{ device_id: {} }}", util::debug_quote(text_));
    case Kind::NoDevices:
      return "NoDevices";
    case Kind::MultipleDevices:
      return "MultipleDevices";
    case Kind::Unauthorized:
      return "Unauthorized";
    case Kind::UnauthorizedWithHint:
      return fmt::format("UnauthorizedWithHint {{ device_id: {} }}", util::debug_quote(text_));
    case Kind::Offline:
      return "Offline";
    case Kind::OfflineWithHint:
      return fmt::format("OfflineWithHint {{ device_id: {} }}", util::debug_quote(text_));
    case Kind::CommandFailed:
      return fmt::format("CommandFailed({})", util::debug_quote(text_));
    case Kind::LibraryBackendError:
      return fmt::format("LibraryBackendError {{ message: {} }}", util::debug_quote(text_));
    case Kind::ParseError:
      return fmt::format("ParseError({})", util::debug_quote(text_));
    case Kind::EmptyCommand:
      return "EmptyCommand";
    case Kind::UnsupportedCommand:
      return fmt::format("UnsupportedCommand({})", util::debug_quote(text_));
    case Kind::InvalidAddress:
      return fmt::format("InvalidAddress({})", util::debug_quote(text_));
    case Kind::InvalidUtf8:
      return fmt::format("InvalidUtf8({})", util::debug_quote(text_));
    case Kind::IoError:
      return fmt::format("IoError({})", util::debug_quote(text_));
    case Kind::PathError:
      return fmt::format("PathError({})", path_error_ ? path_error_->debug_text() : "");
    case Kind::ReplyTooLarge:
      return "ReplyTooLarge";
  }
  return {};
}

}  // namespace vorn::adb
