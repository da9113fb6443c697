/*
 * Builds the errors of the trace engine from a table that gives every kind a name and a message
 * pattern. The named factories are the way in, as the constructor is private; it puts the detail
 * into the pattern for what() and keeps the bare detail for detail() and debug_text().
 * throw_io_error turns the current errno into such an error with the system error nested inside.
 */
#include "perf/error.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "util/debug_text.hpp"

namespace vorn::perf {

namespace {

struct Variant {
  const char* name;
  const char* message;  // with {} for the payload, or without one
};

// Looked up by the value of PerfError::Kind, so the rows must follow the enumerators' order:
// QueryFailed has the value 3 and is the fourth row.
constexpr Variant kVariants[] = {
    {"BinaryNotFound", "Trace processor binary not found"},
    {"StartFailed", "Failed to start trace processor: {}"},
    {"LoadFailed", "Failed to load trace: {}"},
    {"QueryFailed", "Query failed: {}"},
    {"TraceNotFound", "Trace file not found: {}"},
    {"HttpError", "HTTP request failed: {}"},
    {"ProtocolError", "Protocol error: {}"},
    {"IoError", "IO error: {}"},
    {"InvalidSessionId", "Invalid session ID: {}"},
    {"AdbError", "ADB error: {}"},
    {"CaptureFailed", "Capture failed: {}"},
    {"NoDeviceConnected", "No device connected"},
    {"PerfettoUnavailable", "Perfetto service unavailable: {}"},
    {"NoRunningApp", "No running app detected"},
    {"DownloadFailed", "Failed to download trace processor: {}"},
};

const Variant& variant(PerfError::Kind kind) {
  return kVariants[static_cast<int>(kind)];
}

// The message pattern alone decides this, so adding or removing "{}" in the table also changes the
// form of debug_text().
bool has_payload(PerfError::Kind kind) {
  return std::string_view(variant(kind).message).find("{}") != std::string_view::npos;
}

std::string message(PerfError::Kind kind, const std::string& detail) {
  std::string text = variant(kind).message;
  auto at = text.find("{}");
  // A plain replacement, not a format call, so braces inside the detail are copied as they are:
  // LoadFailed with "bad {x}" reads "Failed to load trace: bad {x}".
  if (at != std::string::npos) text.replace(at, 2, detail);
  return text;
}

}  // namespace

// The base class is initialised before the members, so message() reads detail before it is moved
// into detail_.
PerfError::PerfError(Kind kind, std::string detail)
    : Error(message(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

std::string PerfError::debug_text() const {
  if (!has_payload(kind_)) return variant(kind_).name;
  return fmt::format("{}({})", variant(kind_).name, util::debug_quote(detail_));
}

PerfError PerfError::binary_not_found() {
  return PerfError(Kind::BinaryNotFound, "");
}
PerfError PerfError::start_failed(const std::string& m) {
  return PerfError(Kind::StartFailed, m);
}
PerfError PerfError::load_failed(const std::string& m) {
  return PerfError(Kind::LoadFailed, m);
}
PerfError PerfError::query_failed(const std::string& m) {
  return PerfError(Kind::QueryFailed, m);
}
PerfError PerfError::trace_not_found(const std::string& m) {
  return PerfError(Kind::TraceNotFound, m);
}
PerfError PerfError::http_error(const std::string& m) {
  return PerfError(Kind::HttpError, m);
}
PerfError PerfError::protocol_error(const std::string& m) {
  return PerfError(Kind::ProtocolError, m);
}
PerfError PerfError::io_error(const std::string& m) {
  return PerfError(Kind::IoError, m);
}
PerfError PerfError::invalid_session_id(const std::string& m) {
  return PerfError(Kind::InvalidSessionId, m);
}
PerfError PerfError::adb_error(const std::string& m) {
  return PerfError(Kind::AdbError, m);
}
PerfError PerfError::capture_failed(const std::string& m) {
  return PerfError(Kind::CaptureFailed, m);
}
PerfError PerfError::no_device_connected() {
  return PerfError(Kind::NoDeviceConnected, "");
}
PerfError PerfError::perfetto_unavailable(const std::string& m) {
  return PerfError(Kind::PerfettoUnavailable, m);
}
PerfError PerfError::no_running_app() {
  return PerfError(Kind::NoRunningApp, "");
}
PerfError PerfError::download_failed(const std::string& m) {
  return PerfError(Kind::DownloadFailed, m);
}

void throw_io_error(std::string_view what, const std::filesystem::path& path) {
  // Read first, because building the text below may itself change errno.
  const int err = errno;
  std::system_error cause(err, std::generic_category(),
                          fmt::format("failed to {} `{}`", what, path.string()));
  // std::throw_with_nested nests the exception being handled at that moment, so the system error
  // has to be thrown and caught before it can become the cause.
  try {
    throw cause;
  } catch (const std::system_error&) {
    std::throw_with_nested(PerfError::io_error(cause.what()));
  }
}

}  // namespace vorn::perf
