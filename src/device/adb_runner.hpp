// Direct runs of the adb executable, for the work that needs an exact adb
// command line rather than a backend operation: file transfers, shell lines
// whose exit status and error text matter, captures. One child per run,
// started from an argument vector, standard input /dev/null unless the run
// feeds it, both outputs read to the end, an optional time limit that kills
// and reaps the child (a stop request does the same); every run that ends by
// itself goes to the recorder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "adb/adb_process.hpp"
#include "adb/answer_marker.hpp"
#include "adb/backend.hpp"
#include "adb/error.hpp"
#include "util/error.hpp"

namespace vorn::device {

// The adb executable could not be started; what() names it and gives the
// system's reason ("/usr/bin/adb: No such file or directory"), and which
// setting chose the executable over the built-in client (adb::with_choice_note).
class AdbLaunchError : public Error {
 public:
  using Error::Error;
};

struct AdbRunRequest {
  std::string adb_path;  // a path, or a bare name looked up in PATH
  std::vector<std::string> args;
  std::optional<std::string> input;  // fed to the child's standard input, then closed
  std::optional<std::chrono::milliseconds> time_limit;
  std::stop_token stop{};  // a stop request kills and reaps the child like the time limit
  // Without a time limit: the ceiling that ends a run of a device that does
  // not answer (a transfer or device command by default).
  adb::Ceiling ceiling = adb::Ceiling::Silence;
  adb::Ceilings ceilings{};
  // Told how long a silent transfer has waited, and how far a transfer has
  // come (see adb::CallLimits).
  std::function<void(std::chrono::milliseconds, std::chrono::milliseconds)> on_silence{};
  std::function<void(std::uint64_t)> on_progress{};
  // Both outputs as adb wrote them, for a listing whose names are bytes.
  bool keep_bytes = false;
  // The most kept of each output; past it the run fails (ReplyTooLarge).
  std::size_t capture_limit = adb::kWholeReplyMax;
  // The server was asked just before (an adb::PullCheck).
  bool server_checked = false;
  // Instead of `input`, the child reads this process's own standard input.
  bool passes_input = false;
};

struct AdbRunOutput {
  std::uint32_t status = 0;  // exit code; 128 + signal for a child ended by a signal
  // The time limit or the ceiling ended it (nothing is recorded then; `err`
  // says which).
  bool timed_out = false;
  bool stopped = false;      // a stop request ended it (nothing is recorded then)
  // Both streams decoded as UTF-8, invalid bytes as U+FFFD (unless the
  // request keeps the bytes).
  std::string out;
  std::string err;

  bool success() const { return status == 0 && !timed_out && !stopped; }
};

// What the file and capture runners hand back: both outputs and whether the
// exit code was 0.
struct AdbRunResult {
  std::string out;
  std::string err;
  bool success = false;
  // A stop, the time limit or the ceiling ended the run: the device may not
  // answer the next one either.
  bool cut_short = false;

  // Why a failed run failed: adb writes some failures (pull, push) on
  // standard output and leaves standard error empty.
  const std::string& reason() const;

  bool operator==(const AdbRunResult&) const = default;
};

// "-s" and the serial (also an empty one) before `args` when a serial is given.
std::vector<std::string> with_device_serial(const std::optional<std::string>& serial,
                                            std::vector<std::string> args);

// Runs adb once with exactly `request.args`. A run that adb begins to spend
// waiting for a device ("-s" naming one that is not attached) is ended at
// once and fails (status 1) with the device error's text as its error
// output; so does a run whose server does not answer in time (adb is not
// started then). Throws AdbLaunchError, and adb::AdbError ReplyTooLarge when
// an output grows past adb::kWholeReplyMax (adb is ended then).
AdbRunOutput run_adb_executable(const AdbRunRequest& request);

// What bounds a sequence of runs made for one caller that may give up: every
// run ends at the deadline or on a stop request (it then fails, with nothing
// recorded).
using AdbRunLimits = adb::CallLimits;

// The step the file and capture runners share: the serial put first, the run
// logged at DEBUG under `log_target`, the outputs (decoded unless
// `keep_bytes`, each kept up to `capture_limit`) and how it ended. Throws
// what run_adb_executable throws.
AdbRunResult run_adb_for_device(std::string_view log_target, const std::string& adb_path,
                                const std::vector<std::string>& args,
                                const std::optional<std::string>& device,
                                const adb::CallLimits& limits = {},
                                const adb::Ceilings& ceilings = {}, bool keep_bytes = false,
                                std::size_t capture_limit = adb::kWholeReplyMax,
                                bool server_checked = false);

// How a run of the adb executable ended, beyond the answer the runner reads
// from it: for the callers that word a stop, a time limit or a headset that
// went away in words of their own.
struct RunExit {
  std::uint32_t status = 0;  // adb's exit status; 128 + signal for one ended by a signal
  bool timed_out = false;    // its time limit or the silence ceiling ended it
  bool stopped = false;      // a stop request ended it
  // adb's own word, on a failed run, that the headset is not there (not
  // found, offline, none attached).
  std::optional<adb::AdbError> device_error;
};

// The adb executable as a line runner for the runner (adb::ask_through):
// `adb [-s DEVICE] shell LINE`, run as run_adb_for_device runs it (logged
// under `log_target`, within `limits`, recorded), its input as the request
// gives it, its outputs written to the sinks once adb has exited. A run that
// failed without a word from anyone (a stop, its time limit) reports no
// status, so the runner reads its answer as cut; adb's words on a run it
// could not make (a server that did not answer, a device it began to wait
// for) are its error output. `run_exit`, when given, is told how the run
// ended. The runner throws AdbLaunchError, and adb::AdbError ReplyTooLarge
// for an output past adb::kWholeReplyMax. Since the outputs are written only
// once adb has exited, the runner's `done` cannot end it early: a job the
// line leaves running keeps the run going until the stream closes or
// `limits` end it.
adb::LineRunner executable_line_runner(std::string_view log_target, const std::string& adb_path,
                                       const std::optional<std::string>& device,
                                       const adb::CallLimits& limits = {},
                                       const adb::Ceilings& ceilings = {},
                                       RunExit* run_exit = nullptr);

}  // namespace vorn::device
