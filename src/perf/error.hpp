// PerfError, the one error of the trace engine, shared by the `perf` command
// and the assistant's performance tools.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vorn::perf {

class PerfError : public Error {
 public:
  enum class Kind {
    BinaryNotFound,
    StartFailed,
    LoadFailed,
    QueryFailed,
    TraceNotFound,
    HttpError,
    ProtocolError,
    IoError,
    InvalidSessionId,
    AdbError,
    CaptureFailed,
    NoDeviceConnected,
    PerfettoUnavailable,
    NoRunningApp,
    DownloadFailed
  };

  static PerfError binary_not_found();
  static PerfError start_failed(const std::string& message);
  static PerfError load_failed(const std::string& message);
  static PerfError query_failed(const std::string& message);
  static PerfError trace_not_found(const std::string& message);
  static PerfError http_error(const std::string& message);
  static PerfError protocol_error(const std::string& message);
  // The system error's text; throw it with std::throw_with_nested where the
  // system error is at hand, so that it is the cause.
  static PerfError io_error(const std::string& message);
  static PerfError invalid_session_id(const std::string& message);
  static PerfError adb_error(const std::string& message);
  static PerfError capture_failed(const std::string& message);
  static PerfError no_device_connected();
  static PerfError perfetto_unavailable(const std::string& message);
  static PerfError no_running_app();
  static PerfError download_failed(const std::string& message);

  Kind kind() const { return kind_; }
  // The variant's own text, without the prefix of what().
  const std::string& detail() const { return detail_; }
  // "CaptureFailed(\"…\")", or the bare name for a variant without payload.
  std::string debug_text() const;

 private:
  PerfError(Kind kind, std::string detail);
  Kind kind_;
  std::string detail_;
};

// Throws IoError "failed to <what> `<path>`: <the system's words>", the system
// error (errno, so call it straight after the call that failed) nested as its
// cause.
[[noreturn]] void throw_io_error(std::string_view what, const std::filesystem::path& path);

}  // namespace vorn::perf
