// One run of the adb executable with the limits every run of it gets, for
// the executable backend and for the direct runs of the file, capture and
// trace code alike: the caller's stop request and deadline, else a ceiling
// (a short request within kRequestCeiling, a transfer until kSilenceCeiling
// passes without it moving), and never a wait for a device that is not
// there: adb 29 waits for ever when some commands (uninstall, logcat) name a
// serial that is not attached, so its "- waiting for device -" ends the run.
// Nor for a server that accepts and never answers: the server is asked for
// its version before adb starts, within the host reply time (or, before a
// pull, for the device path's status: check_server_for_pull).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/backend.hpp"
#include "adb/error.hpp"
#include "platform/process.hpp"

namespace vorn::adb {

// What ends a run of the adb executable when the caller sets no deadline.
enum class Ceiling { None, Request, Silence };

struct AdbProcessRequest {
  std::vector<std::string> argv;  // the program, then adb's words
  std::optional<std::string> input;  // fed to standard input, then closed
  CallLimits limits;
  Ceiling ceiling = Ceiling::Request;
  Ceilings ceilings{};
  // Standard output handed on as it arrives instead of kept.
  std::function<void(std::string_view)> on_stdout;
  // The run is a wait for a device ("wait-for-device"): adb's waiting is
  // what it is for.
  bool waits_for_device = false;
  // The most either kept output may hold: a device reply read whole is
  // capped as the built-in client caps it.
  std::size_t capture_limit = kWholeReplyMax;
  // The server was asked just before (check_server_for_pull): adb starts at
  // once.
  bool server_checked = false;
};

struct AdbProcessResult {
  platform::ProcessResult process;
  // adb began to wait for a device that is not attached, and was ended.
  bool waited_for_device = false;
  // The server did not answer a host request in time: adb was not started.
  std::optional<AdbError> server_silent;
  // An output grew past the capture limit, and adb was ended.
  bool reply_too_large = false;
};

// Throws platform::ProcessError when adb cannot be started.
AdbProcessResult run_adb_process(const AdbProcessRequest& request);

// What the server check before a pull found.
struct PullCheck {
  // The server did not answer a host request in time: adb is not to start.
  std::optional<AdbError> server_silent;
  // The device said, on the same connection, that the path is a regular
  // file: adb will copy a file, not a folder, unless the path changes before
  // adb asks for it.
  bool plain_file = false;
};

// The server check of run_adb_process made ahead of a pull, on one
// connection: the device's transport is asked for (the serial given, else
// the one adb takes from the environment, else the only device), which a
// server that answers at all answers within the host reply time, and then
// the device's sync status of `remote`, within that time too. A device that
// cannot say (absent, refused, slow, a path too long) leaves plain_file
// false; only the server's silence fails.
PullCheck check_server_for_pull(const std::string& remote,
                                const std::optional<std::string>& serial,
                                const CallLimits& limits);

// The device error of a run that began to wait for a device: the serial the
// run named ("-s X" among the words before the command) is not attached, or
// none is.
AdbError waiting_device_error(const std::optional<std::string>& serial);

// The serial that "-s X" at the front of adb's words names.
std::optional<std::string> serial_in_words(const std::vector<std::string>& words);

// The error of an operation the silence ceiling ended.
AdbError silence_error(std::chrono::milliseconds ceiling);

// Hands the silence of a transfer on to CallLimits::on_silence in steps of a
// tenth of the ceiling, each step once: a progress line now and then, not one
// a second.
class SilenceNotices {
 public:
  SilenceNotices(const CallLimits& limits, std::chrono::milliseconds ceiling)
      : on_silence_(limits.on_silence), ceiling_(ceiling) {}
  // How long the transfer has been silent; zero once it moved again.
  void observe(std::chrono::milliseconds silent);

 private:
  std::function<void(std::chrono::milliseconds, std::chrono::milliseconds)> on_silence_;
  std::chrono::milliseconds ceiling_;
  std::chrono::milliseconds told_{0};
};

}  // namespace vorn::adb
