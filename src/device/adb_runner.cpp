/*
 * Turns a request for one adb command into a child process and its outcome into a plain result.
 * Requests for a headset are built in one place, which puts the serial first and converts the
 * caller's deadline into the time left; one shared function then finds the program, runs it, sorts
 * out the ways it can end and records runs that finished by themselves. Two entry points sit on
 * top: one returns both outputs at once, the other wraps a shell line as a callable that feeds
 * output sinks. No state is kept between runs.
 */
#include "device/adb_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "adb/cli_backend.hpp"
#include "adb/client.hpp"
#include "adb/path.hpp"
#include "adb/recorder.hpp"
#include "platform/process.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::device {

namespace {

// The program to start, or why it cannot be: checked before the start so that
// the reason is the system's own words, whatever the process layer would say.
std::string startable_program(const std::string& adb_path) {
  std::string program = adb_path;
  // Only a bare name is searched for; a path holding a "/" is used as given.
  if (adb_path.find('/') == std::string::npos) {
    auto found = platform::find_in_path(adb_path);
    if (!found) {
      throw AdbLaunchError(adb::with_choice_note(
          fmt::format("{} (looked for in PATH): {}", adb_path, std::strerror(ENOENT))));
    }
    program = *found;
  }
  if (auto problem = adb::launch_problem(program)) {
    throw AdbLaunchError(adb::cannot_run_text(program, *problem));
  }
  return program;
}

}  // namespace

// Serial "X" with {"shell", "ls"} gives {"-s", "X", "shell", "ls"}: adb reads "-s" as a global
// option, so it must precede the command.
std::vector<std::string> with_device_serial(const std::optional<std::string>& serial,
                                            std::vector<std::string> args) {
  if (!serial) return args;
  std::vector<std::string> full{"-s", *serial};
  full.insert(full.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  return full;
}

// Blanks and line breaks alone count as empty. The reference points into this result, so it must
// not outlive it.
const std::string& AdbRunResult::reason() const {
  return err.find_first_not_of(" \t\r\n") == std::string::npos ? out : err;
}

// The early returns below come before the exit status is read and leave nothing recorded; their
// status 1 makes success() false while `timed_out` and `stopped` stay false.
AdbRunOutput run_adb_executable(const AdbRunRequest& request) {
  adb::AdbProcessRequest run;
  run.argv.push_back(startable_program(request.adb_path));
  run.argv.insert(run.argv.end(), request.args.begin(), request.args.end());
  run.input = request.input;
  run.passes_input = request.passes_input;
  run.limits.stop = request.stop;
  // The limit starts counting here, after the program lookup.
  if (request.time_limit) run.limits.deadline = adb::CallLimits::Clock::now() + *request.time_limit;
  run.limits.on_silence = request.on_silence;
  run.limits.on_progress = request.on_progress;
  run.ceiling = request.ceiling;
  run.ceilings = request.ceilings;
  run.server_checked = request.server_checked;
  run.capture_limit = request.capture_limit;

  adb::AdbProcessResult ended;
  try {
    ended = adb::run_adb_process(run);
  } catch (const platform::ProcessError& e) {
    throw AdbLaunchError(adb::with_choice_note(e.what()));
  }

  AdbRunOutput output;
  if (ended.server_silent) {
    output.status = 1;
    output.err = std::string(ended.server_silent->what()) + "\n";
    return output;
  }
  if (ended.waited_for_device) {
    output.status = 1;
    output.err = std::string(adb::waiting_device_error(adb::serial_in_words(request.args)).what()) +
                 "\n";
    return output;
  }
  // No part of such a reply passes for the device's answer.
  if (ended.reply_too_large) throw adb::AdbError::reply_too_large(request.capture_limit);
  const platform::ProcessResult& result = ended.process;
  // A run ended by the silence ceiling counts as timed out, so callers need to test only one flag.
  output.timed_out = result.timed_out || result.silent;
  output.stopped = result.stopped;
  // A child ended by signal 9 reports 137, which cannot be mistaken for status 0.
  output.status = result.signal ? 128u + static_cast<std::uint32_t>(*result.signal)
                                : static_cast<std::uint32_t>(result.exit_code);
  // A run cut short by its time limit or a stop has no outcome of its own to record.
  if (!output.timed_out && !output.stopped) {
    // The record takes the outputs before any decoding, whatever `keep_bytes` says.
    adb::ProcessOutput recorded;
    recorded.status = output.status;
    recorded.out = result.out;
    recorded.err = result.err;
    adb::record_adb_command(request.args, recorded);
  }
  output.out = request.keep_bytes ? result.out : util::utf8_lossy(result.out);
  output.err = request.keep_bytes ? result.err : util::utf8_lossy(result.err);
  // Appended after the decoding, so adb's own error output stays in front of it.
  if (result.silent) output.err += adb::silence_error(request.ceilings.silence).what() + std::string("\n");
  return output;
}

namespace {

// A run of `adb [-s SERIAL] ARGS` for one headset under the call's limits:
// its stop, what is left of its deadline and its silence watch.
AdbRunRequest device_run_request(std::string_view log_target, const std::string& adb_path,
                                 const std::vector<std::string>& args,
                                 const std::optional<std::string>& device,
                                 const adb::CallLimits& limits, const adb::Ceilings& ceilings) {
  AdbRunRequest request;
  request.adb_path = adb_path;
  request.args = with_device_serial(device, args);
  request.stop = limits.stop;
  if (limits.deadline) {
    // Rounded up, so 1.2 ms left becomes 2 ms; a deadline already past gives 0, not a negative
    // limit.
    request.time_limit = std::max(std::chrono::milliseconds(0),
                                  std::chrono::ceil<std::chrono::milliseconds>(
                                      *limits.deadline - adb::CallLimits::Clock::now()));
  }
  request.on_silence = limits.on_silence;
  request.ceilings = ceilings;
  // Logged before the start, so a run that fails to launch still leaves its command line.
  log::debug(log_target, "Running ADB command: {} {}", adb_path, util::debug_list(request.args));
  return request;
}

}  // namespace

AdbRunResult run_adb_for_device(std::string_view log_target, const std::string& adb_path,
                                const std::vector<std::string>& args,
                                const std::optional<std::string>& device,
                                const adb::CallLimits& limits, const adb::Ceilings& ceilings,
                                bool keep_bytes, std::size_t capture_limit, bool server_checked) {
  AdbRunRequest request = device_run_request(log_target, adb_path, args, device, limits, ceilings);
  // adb's own progress lines: a transfer's.
  request.on_progress = limits.on_progress;
  request.keep_bytes = keep_bytes;
  request.server_checked = server_checked;
  request.capture_limit = capture_limit;
  auto output = run_adb_executable(request);
  // success() reads only the status and the two flags, so calling it after the strings were moved
  // out is sound.
  return {std::move(output.out), std::move(output.err), output.success(),
          output.timed_out || output.stopped};
}

adb::LineRunner executable_line_runner(std::string_view log_target, const std::string& adb_path,
                                       const std::optional<std::string>& device,
                                       const adb::CallLimits& limits, const adb::Ceilings& ceilings,
                                       RunExit* run_exit) {
  // The copies let the callable outlive this call, but `log_target` is a view and `run_exit` a
  // pointer: what they refer to must live as long as the callable. The copied deadline is a fixed
  // point in time, so repeated calls share it.
  return [=](const std::string& line, const adb::Input& input,
             const adb::OutputSinks& raw) -> std::optional<int> {
    AdbRunRequest request =
        device_run_request(log_target, adb_path, {"shell", line}, device, limits, ceilings);
    if (input.from == adb::Input::From::Bytes) request.input = input.bytes;
    request.passes_input = input.from == adb::Input::From::Ours;
    request.keep_bytes = true;
    const AdbRunOutput run = run_adb_executable(request);
    // Filled in before the early return below, so a cut run is reported too; a run that throws
    // leaves it untouched.
    if (run_exit) {
      *run_exit = RunExit{run.status, run.timed_out, run.stopped, std::nullopt};
      run_exit->device_error =
          adb::adb_device_error(adb::ProcessOutput{run.status, run.out, run.err}, device);
    }
    // Both sinks are fed before `marker_seen` is asked, so its answer can take this run's output
    // into account.
    if (raw.out) raw.out(run.out);
    if (raw.err) raw.err(run.err);
    // A run that failed without the marker and without a word (ended by a
    // stop or its time limit) has no status of the command's to report: it
    // was cut.
    const bool marker_seen = raw.marker_seen && raw.marker_seen();
    // Both sides use status 1, so only the texts decide: status 137 with empty outputs and no
    // marker gives no status, while with the marker seen 137 is returned.
    if (!run.success() && !marker_seen &&
        adb::failure_words(run.out, run.err, 1) == adb::failure_words("", "", 1)) {
      return std::nullopt;
    }
    return static_cast<int>(run.status);
  };
}

}  // namespace vorn::device
