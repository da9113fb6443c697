/*
 * Builds the operation layer's errors through named factories, which keep each kind paired with
 * its label. Factories that take text go through with_prefix, which stores the bare text beside
 * the labelled message; no_device and adb_not_found have fixed messages instead. throw_wrapped
 * turns another exception into this type while keeping its causes, and debug_text renders the kind
 * and the bare text.
 */
#include "device/operations/tool_error.hpp"

#include <fmt/format.h>

#include "util/debug_text.hpp"

namespace vorn::device::operations {

McpToolError McpToolError::with_prefix(Kind kind, const char* prefix, std::string text) {
  // The message must be built before text is moved into the error. timeout("wait") gives the
  // message "Operation timed out: wait" and keeps "wait" as text().
  std::string message = prefix + text;
  return McpToolError(kind, message, std::move(text));
}

McpToolError McpToolError::no_device() {
  return McpToolError(Kind::NoDevice, "No device connected", {});
}

// kind is stored unchecked, so passing one of the two intended kinds is up to the caller.
McpToolError McpToolError::headset_choice(Kind kind, std::string text) {
  return with_prefix(kind, "", std::move(text));
}

McpToolError McpToolError::device_not_found(std::string text) {
  return with_prefix(Kind::DeviceNotFound, "Device not found: ", std::move(text));
}

McpToolError McpToolError::adb_not_found() {
  return McpToolError(Kind::AdbNotFound, "ADB not found in PATH", {});
}

McpToolError McpToolError::adb_error(std::string text) {
  return with_prefix(Kind::AdbError, "ADB error: ", std::move(text));
}

McpToolError McpToolError::invalid_argument(std::string text) {
  return with_prefix(Kind::InvalidArgument, "Invalid argument: ", std::move(text));
}

McpToolError McpToolError::timeout(std::string text) {
  return with_prefix(Kind::Timeout, "Operation timed out: ", std::move(text));
}

McpToolError McpToolError::auth_required(std::string text) {
  return with_prefix(Kind::AuthRequired, "Authentication required: ", std::move(text));
}

McpToolError McpToolError::connection_error(std::string text) {
  return with_prefix(Kind::ConnectionError, "Connection error: ", std::move(text));
}

McpToolError McpToolError::not_found(std::string text) {
  return with_prefix(Kind::NotFound, "Not found: ", std::move(text));
}

McpToolError McpToolError::permission_denied(std::string text) {
  return with_prefix(Kind::PermissionDenied, "Permission denied: ", std::move(text));
}

McpToolError McpToolError::serialization_error(std::string text) {
  return with_prefix(Kind::SerializationError, "Serialization error: ", std::move(text));
}

McpToolError McpToolError::internal(std::string text) {
  return with_prefix(Kind::Internal, "", std::move(text));
}

// e itself is not nested under the wrapper, which already repeats its text. If e is "A" caused by
// "B", the result is a Wrapped "A" caused by "B".
void McpToolError::throw_wrapped(const std::exception& e) {
  McpToolError wrapper(Kind::Wrapped, e.what(), e.what());
  try {
    // Throws e's cause when there is one, which makes that cause the current exception for
    // throw_with_nested to attach. Otherwise it returns, and the plain wrapper is thrown below.
    std::rethrow_if_nested(e);
  } catch (...) {
    // The object thrown here also derives from McpToolError, so handlers for that type still catch
    // it.
    std::throw_with_nested(wrapper);
  }
  throw wrapper;
}

std::string McpToolError::debug_text() const {
  const char* name = "";
  switch (kind_) {
    // This kind and the next print their name alone, even when headset_choice gave a NoDevice
    // error some text.
    case Kind::NoDevice:
      return "NoDevice";
    case Kind::AdbNotFound:
      return "AdbNotFound";
    case Kind::DeviceNotFound:
      name = "DeviceNotFound";
      break;
    case Kind::AdbError:
      name = "AdbError";
      break;
    case Kind::InvalidArgument:
      name = "InvalidArgument";
      break;
    case Kind::Timeout:
      name = "Timeout";
      break;
    case Kind::AuthRequired:
      name = "AuthRequired";
      break;
    case Kind::ConnectionError:
      name = "ConnectionError";
      break;
    case Kind::NotFound:
      name = "NotFound";
      break;
    case Kind::PermissionDenied:
      name = "PermissionDenied";
      break;
    case Kind::SerializationError:
      name = "SerializationError";
      break;
    case Kind::Internal:
      name = "Internal";
      break;
    case Kind::Wrapped:
      name = "Wrapped";
      break;
  }
  return fmt::format("{}({})", name, util::debug_quote(text_));
}

}  // namespace vorn::device::operations
