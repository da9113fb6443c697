// The adb tools: take_screenshot (the headset's display as an image) and
// get_device_logcat (one dump of the headset's log). Both reach the call's
// headset the way the chosen backend does: over the built-in client's own
// connection, or through the adb executable (VORN_USE_ADB, VORN_ADB_PATH).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "adb/backend.hpp"
#include "device/headset_route.hpp"
#include "mcp/request.hpp"
#include "mcp/router.hpp"
#include "util/error.hpp"

namespace vorn::mcp::tools {

class AdbToolError : public Error {
 public:
  enum class Kind { CommandFailed, Io, NoDevice, Stopped };

  static AdbToolError command_failed(const std::string& message);
  static AdbToolError io(const std::string& system_text);
  // No headset could be chosen: the chooser's own error, whose words it
  // keeps, and its kind on record.
  static AdbToolError choice_failed(const std::exception& error);
  // Ended by its time limit or the call's cancellation; the text says which.
  static AdbToolError stopped(const std::string& text);
  Kind kind() const { return kind_; }
  std::string_view kind_on_record() const noexcept override { return on_record_; }

 private:
  AdbToolError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
  Kind kind_;
  std::string_view on_record_;  // a text of static storage, or empty
};

// The most one adb run of the log tool may take: a log read that does not
// end (adb waiting for a headset) must not hold the call.
inline constexpr std::chrono::milliseconds kLogcatRunLimit = std::chrono::seconds(30);

// `request` in the shell of the route's headset, read and judged as every
// exchange with a headset is (device::HeadsetRoute::ask), for at most
// `limit`; a stop request ends it like the limit. The answer; the command's
// failure, or an answer cut short, is adb::AdbError CommandFailed (text():
// its words; exit_status(): the command's status, else adb's). Throws
// AdbToolError: Io when adb cannot be started, Stopped when the limit or the
// stop ended it, CommandFailed for a reply past the cap or another failure
// of the transport.
adb::ShellAnswer ask_headset(const device::HeadsetRoute& route, const adb::Request& request,
                             std::stop_token stop = {},
                             std::chrono::milliseconds limit = kLogcatRunLimit);

// The logcat arguments (after "logcat") of a GetLogcatRequest. `package_pid`
// is the process of the request's package, used when the request names no
// pid itself. Unreadable level, format, buffer and filter words are dropped.
std::vector<std::string> logcat_options_from_request(const RequestRecord& request,
                                                     std::optional<std::uint32_t> package_pid = {});

// The process id in what `pidof` printed (its first word); nothing when the
// package runs no process.
std::optional<std::uint32_t> parse_pidof_output(const std::string& output);

// "image/png" for bytes that begin with the PNG signature, else "image/jpeg".
std::string screenshot_mime_type(const std::string& bytes);

// The routes of get_device_logcat and take_screenshot.
ToolRouter adb_tool_router();

}  // namespace vorn::mcp::tools
