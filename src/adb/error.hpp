// The one error of every device operation. Several variants end in a fixed
// help text that tells the user how to repair the usual causes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "adb/path.hpp"
#include "util/error.hpp"

namespace vorn::adb {

// The fixed help texts, also logged by the device list.
std::string_view no_devices_help();
std::string_view authorization_help();
std::string_view offline_help();
std::string_view embedded_client_note();

// Whether a host server's text names an unknown serial the way adb 29 words
// it: "device 'X' not found" (on one line).
bool names_unknown_serial(std::string_view text);

// The most a reply read whole (a package list, a property, a dumpsys section,
// a command's output) may hold, through either backend: a device that sends
// without end is refused rather than kept.
inline constexpr std::size_t kWholeReplyMax = 16u << 20;

class AdbError : public Error {
 public:
  enum class Kind {
    NotFound,
    NotFoundWithHint,
    DeviceNotFound,
    DeviceNotFoundWithHint,
    NoDevices,
    MultipleDevices,
    Unauthorized,
    UnauthorizedWithHint,
    Offline,
    OfflineWithHint,
    CommandFailed,
    LibraryBackendError,
    ParseError,
    EmptyCommand,
    UnsupportedCommand,
    InvalidAddress,
    InvalidUtf8,
    IoError,
    PathError,
    ReplyTooLarge,
  };

  static AdbError not_found();
  static AdbError not_found_with_hint(std::string message, std::string hint);
  static AdbError device_not_found(std::string serial_or_error);
  static AdbError device_not_found_with_hint(std::string device_id);
  // Nothing attached: "No headset connected" and the usual causes.
  static AdbError no_devices();
  // Several attached and none chosen, with how to choose; the second form
  // lists the headsets (as they are shown, each with its state) and ends
  // with `how_to_choose`, when given, instead of the ways the command line
  // offers.
  static AdbError multiple_devices();
  static AdbError multiple_devices(const std::vector<std::string>& headsets,
                                   std::optional<std::string_view> how_to_choose = std::nullopt);
  // DeviceNotFound for a serial the user chose that is not attached: names
  // it, what chose it, and the serials attached (as they are shown).
  static AdbError chosen_device_not_found(std::string serial, std::string_view chosen_with,
                                          const std::vector<std::string>& attached);
  static AdbError unauthorized();
  static AdbError unauthorized_with_hint(std::string device_id);
  static AdbError offline();
  static AdbError offline_with_hint(std::string device_id);
  static AdbError command_failed(std::string text);
  // CommandFailed for a device command that ran and exited non-zero: `text`
  // is what the command printed, the device's own answer. Every other
  // CommandFailed (adb's own failure, a broken exchange, a request that
  // could not be sent) is no answer of the device's. A command that printed
  // nothing is named by its exit status, when known, in its text too:
  // "command exited with status 7".
  static AdbError device_command_failed(std::string text,
                                        std::optional<int> exit_status = std::nullopt);
  static AdbError library_backend_error(std::string message);
  static AdbError parse_error(std::string text);
  static AdbError empty_command();
  static AdbError unsupported_command(std::string text);
  // UnsupportedCommand of the adb executable's backend: a command that would
  // reach the headset's shell other than through AdbBackend::ask, whose
  // answers are read whole. `text` is the command line.
  static AdbError not_run_directly(std::string text);
  static AdbError invalid_address(std::string text);
  static AdbError invalid_utf8(std::string text);
  // `io_error` is the I/O error's own text; `code`, when known, tells callers
  // what kind of failure it was (refused connection, missing file, ...).
  static AdbError io_error(std::string io_error, std::error_code code = {});
  // `note`, when given, follows the search's words after a blank line.
  static AdbError path_error(AdbPathError error, std::string_view note = {});
  // A reply read whole that grew past `most` bytes (kWholeReplyMax, or an
  // image's larger bound): "reply too large: the device sent more than
  // 16 MiB". Never the device's answer.
  static AdbError reply_too_large(std::size_t most = kWholeReplyMax);
  // CommandFailed for a command longer than a shell request carries, before
  // anything is sent: `quoted` bytes, of which `most` would fit.
  static AdbError line_too_long(std::size_t quoted, std::size_t most);
  // A deadline or ceiling that passed: IoError with code timed_out, the
  // message "Timed out: " and `what` (what did not come in time).
  static AdbError timed_out(std::string what);

  // Whether this is a timed_out error.
  bool is_timeout() const;

  Kind kind() const { return kind_; }
  // Whether the text is the device command's own answer (device_command_failed).
  bool is_device_answer() const { return device_answer_; }
  // The exit status of the device command behind device_command_failed, when
  // the backend learned it.
  const std::optional<int>& exit_status() const { return exit_status_; }
  // The variant's text: serial, device id, message or command text; empty for
  // the variants without data.
  const std::string& text() const { return text_; }
  // The hint of NotFoundWithHint.
  const std::string& hint() const { return hint_; }
  // The system error behind IoError, when the backend knew it.
  const std::error_code& io_code() const { return io_code_; }
  // The search error of PathError.
  const std::optional<AdbPathError>& path_error_value() const { return path_error_; }
  // The variant's name and data, for logs and tests.
  std::string debug_text() const;
  // The variants that name headsets (the one chosen, those attached) are
  // recorded by their kind alone.
  std::string_view kind_on_record() const noexcept override;

 private:
  // The message is `format` with the text and then `help` put in.
  static AdbError with_text(Kind kind, std::string text, std::string_view format,
                            std::string_view help = {});
  AdbError(Kind kind, const std::string& message, std::string text = {})
      : Error(message), kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  bool device_answer_ = false;
  std::optional<int> exit_status_;
  std::string hint_;
  std::error_code io_code_;
  std::optional<AdbPathError> path_error_;
};

}  // namespace vorn::adb
