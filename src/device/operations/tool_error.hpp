// The error of the app and device operations. Each kind names one
// failure and carries the text that explains it; what() is the message users
// see, and the assistant tools that run those commands pass it on unchanged.
#pragma once

#include <exception>
#include <string>

#include "util/error.hpp"

namespace vorn::device::operations {

class McpToolError : public Error {
 public:
  enum class Kind {
    NoDevice,
    DeviceNotFound,
    AdbNotFound,
    AdbError,
    InvalidArgument,
    Timeout,
    AuthRequired,
    ConnectionError,
    NotFound,
    PermissionDenied,
    SerializationError,
    Internal,
    Wrapped,
  };

  static McpToolError no_device();
  // A headset could not be chosen (none attached, several and none chosen):
  // `kind` NoDevice or InvalidArgument, shown as the chooser's `text` alone.
  static McpToolError headset_choice(Kind kind, std::string text);
  static McpToolError device_not_found(std::string text);
  static McpToolError adb_not_found();
  static McpToolError adb_error(std::string text);
  static McpToolError invalid_argument(std::string text);
  static McpToolError timeout(std::string text);
  static McpToolError auth_required(std::string text);
  static McpToolError connection_error(std::string text);
  static McpToolError not_found(std::string text);
  static McpToolError permission_denied(std::string text);
  static McpToolError serialization_error(std::string text);
  // Shown as the text alone.
  static McpToolError internal(std::string text);
  // Throws a Wrapped error around `e`: e's text is its text, and e's causes
  // (its nested exceptions) are its causes, without a level of its own.
  [[noreturn]] static void throw_wrapped(const std::exception& e);

  Kind kind() const { return kind_; }
  // The variant's text; empty for NoDevice and AdbNotFound.
  const std::string& text() const { return text_; }
  // The kind's name and the quoted text, for logs and tests.
  std::string debug_text() const;

 private:
  McpToolError(Kind kind, const std::string& message, std::string text)
      : Error(message), kind_(kind), text_(std::move(text)) {}
  static McpToolError with_prefix(Kind kind, const char* prefix, std::string text);

  Kind kind_;
  std::string text_;
};

}  // namespace vorn::device::operations
