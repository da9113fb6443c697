#include "adb/cli_backend.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "adb/adb_process.hpp"
#include "adb/client.hpp"
#include "adb/connection_end.hpp"
#include "adb/device.hpp"
#include "adb/path.hpp"
#include "adb/pull.hpp"
#include "adb/push.hpp"
#include "adb/recorder.hpp"
#include "adb/wire/device.hpp"
#include "platform/due_call.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/prompt.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::adb {

namespace {

// adb's own error lines begin with one of these; everything else on its
// standard error or output may come from the device command.
constexpr std::string_view kAdbErrorPrefix = "adb: error: ";
constexpr std::string_view kAdbErrorShortPrefix = "error: ";

bool is_adb_error_line(std::string_view line) {
  return line.starts_with(kAdbErrorPrefix) || line.starts_with(kAdbErrorShortPrefix);
}

// `text` with adb's "adb: error: " left out in front of each line.
std::string without_adb_prefix(std::string_view text) {
  std::string kept;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    if (line.starts_with(kAdbErrorPrefix)) line.remove_prefix(kAdbErrorPrefix.size());
    kept += line;
  }
  return kept;
}

std::optional<AdbError> device_error_in_line(std::string_view line,
                                             const std::optional<std::string>& id) {
  if (line.find("device not found") != std::string_view::npos || names_unknown_serial(line)) {
    return AdbError::device_not_found(id.value_or(""));
  }
  if (line.find("no devices/emulators found") != std::string_view::npos) {
    return AdbError::no_devices();
  }
  if (line.find("more than one device") != std::string_view::npos) {
    return AdbError::multiple_devices();
  }
  if (line.find("device unauthorized") != std::string_view::npos) return AdbError::unauthorized();
  if (line.find("device offline") != std::string_view::npos) return AdbError::offline();
  return std::nullopt;
}

// The error output of `adb shell` as it comes, with adb's own error lines
// told apart from the command's. adb writes error lines of its own only
// before the shell service is open (a device it cannot reach, a request
// refused, "error: closed"), and exits at once after them; once the service
// is open it writes nothing of its own, ending even a cut exchange without a
// word. So a line is written as it comes, unless it comes before the service
// is known to be open and reads like adb's own error ("error: …", "adb:
// error: …", or the start of such a line). Then it, and what follows it
// (adb's error may span lines), is kept back (pending) until one of three
// things happens:
// - the command's output comes: the service is open, so the lines were the
//   command's, and they are written before that output;
// - adb exits: how the run ended tells whose they were;
// - kAdbErrorWait passes with adb still running (see the clocks in
//   backend.hpp): they were the command's, and the service is open.
// What is pending is bounded: adb's error is a few lines. `add` and
// `service_open` are called on the run's thread; a timer (platform::DueCall),
// whose thread starts when something first becomes pending, writes what
// waited too long, and a failure of the sink there is thrown on the run's
// thread.
class ShellErrorOutput {
 public:
  explicit ShellErrorOutput(const std::function<void(std::string_view)>& sink)
      : sink_(sink), timer_(mutex_, [this] { pass_all_from_now(); }) {}
  ShellErrorOutput(const ShellErrorOutput&) = delete;
  ShellErrorOutput& operator=(const ShellErrorOutput&) = delete;

  void add(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    timer_.rethrow();
    while (!bytes.empty()) {
      if (open_) {
        sink_(bytes);
        return;
      }
      const auto end = bytes.find('\n');
      const std::string_view piece =
          bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
      bytes.remove_prefix(piece.size());
      const bool whole = piece.ends_with('\n');
      if (adb_words_) {
        pending_.append(piece);
        if (pending_.size() > kKeptErrorOutput) pass_all_from_now();
        continue;
      }
      if (passing_) {
        sink_(piece);
        passing_ = !whole;
        continue;
      }
      pending_.append(piece);
      if (is_adb_error_line(pending_)) {
        if (whole || pending_.size() > kKeptErrorOutput) adb_words_ = true;
        wait_for_adb_exit();
        continue;
      }
      if (!whole &&
          (kAdbErrorPrefix.starts_with(pending_) || kAdbErrorShortPrefix.starts_with(pending_))) {
        wait_for_adb_exit();
        continue;
      }
      // The line cannot be adb's: it is written, and nothing is pending.
      timer_.clear();
      sink_(std::exchange(pending_, {}));
      passing_ = !whole;
    }
  }

  // The command's output came: the shell service is open.
  void service_open() {
    std::unique_lock lock(mutex_);
    timer_.rethrow();
    if (!open_) pass_all_from_now();
  }

  // adb has exited: nothing waits for it any longer.
  void adb_exited() {
    timer_.stop();
    timer_.rethrow();
  }

  // Whether the pending bytes start with a whole line that reads like adb's
  // own error.
  bool pending_adb_words() const { return adb_words_ && !pending_.empty(); }

  // Writes the pending bytes: they were the command's.
  void pass_pending() {
    if (!pending_.empty()) sink_(std::exchange(pending_, {}));
  }

 private:
  // Writes the pending bytes, and from now on everything as it comes.
  void pass_all_from_now() {
    open_ = true;
    timer_.clear();
    if (!pending_.empty()) sink_(std::exchange(pending_, {}));
  }

  void wait_for_adb_exit() {
    if (!timer_.is_set()) timer_.set(std::chrono::steady_clock::now() + kAdbErrorWait);
  }

  const std::function<void(std::string_view)>& sink_;
  std::mutex mutex_;
  std::string pending_;
  bool adb_words_ = false;  // pending_ starts with a whole line that reads like adb's error
  bool passing_ = false;    // the line begun is the command's: its rest is written as it comes
  bool open_ = false;       // the shell service is open: nothing is kept back any more
  platform::DueCall timer_;  // last, so that it ends before what it calls on
};

// An unsigned 32-bit number in `base` with one optional leading "+"; the
// failure's text is the reason shown to the user.
std::uint32_t parse_u32(std::string_view word, int base, std::string_view what) {
  std::string_view digits = word;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::string reason;
  if (word.empty()) {
    reason = "cannot parse integer from empty string";
  } else {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) return value;
    // from_chars stops at the first bad character; a run of good digits that
    // overflows is the "too large" case.
    bool all_digits = !digits.empty();
    for (char c : digits) all_digits = all_digits && c >= '0' && c < '0' + base;
    reason =
        all_digits ? "number too large to fit in target type" : "invalid digit found in string";
  }
  throw AdbError::parse_error(fmt::format("Failed to parse {}: {}", what, reason));
}

}  // namespace

std::optional<AdbError> adb_device_error(const ProcessOutput& output,
                                         const std::optional<std::string>& serial) {
  if (output.status == 0) return std::nullopt;
  for (const std::string* stream : {&output.err, &output.out}) {
    for (auto line : split_lines(*stream)) {
      if (!is_adb_error_line(line)) continue;
      if (auto error = device_error_in_line(line, serial)) return error;
    }
  }
  return std::nullopt;
}

std::string without_progress_lines(std::string_view text) {
  auto number = [](std::string_view digits) {
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // adb's line: "[", the percentage right-aligned in three places, "%] ",
  // the path.
  auto progress = [&](std::string_view line) {
    if (line.size() < 7 || line[0] != '[' || line.substr(4, 3) != "%] ") return false;
    return number(trim(line.substr(1, 3)));
  };
  std::string kept;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    // adb's note of a special file it passes over is no cause of a
    // failure: vorn says each such file in a line of its own as it walks.
    if (!progress(line) && !transfer_tally(line) &&
        !line.starts_with("adb: warning: skipping special file ")) {
      kept += line;
    }
  }
  return kept;
}

std::string transfer_failure(std::string_view said,
                             const std::function<HeadsetState()>& ask_state) {
  // adb's words when the link to the headset broke under a push, whenever
  // it broke (before the first piece, in the middle, after the last).
  constexpr std::string_view kLinkBroken = "couldn't read from device";
  const std::string cause = without_adb_prefix(without_progress_lines(said));
  std::string_view words = trim(cause);
  // An install's word on how adb sends the package goes before the failure
  // of that push (or before nothing); before the package manager's refusal
  // it stays, and the refusal keeps a line of its own.
  for (std::string_view how : {"Performing Push Install", "Performing Streamed Install"}) {
    if (!words.starts_with(how) || (words.size() > how.size() && words[how.size()] != '\n')) {
      continue;
    }
    const std::string_view rest = trim(words.substr(how.size()));
    if (rest.empty() || rest.starts_with("failed to copy '")) words = rest;
  }
  if (!words.empty() && !words.ends_with(kLinkBroken)) return std::string(words);
  const HeadsetState state = ask_state();
  if (!words.empty() && state.status == 0 && trim(state.out) == "device") {
    return std::string(words);
  }
  return silent_transfer_failure(state.status, state.out, state.err);
}

std::string refused_push(std::string_view local, std::string_view remote, std::string_view reason) {
  return fmt::format("failed to copy '{}' to '{}': remote {}", local, remote, trim(reason));
}

std::string silent_transfer_failure(int state_status, std::string_view state_out,
                                    std::string_view state_err) {
  if (state_status == 0 && trim(state_out) == "device") {
    return "adb ended the transfer without giving a reason";
  }
  // adb's first line on the state ("error: device offline"), its prefix
  // left out.
  std::string_view said = trim(state_err.empty() ? state_out : state_err);
  said = trim(said.substr(0, std::min(said.find('\n'), said.size())));
  for (std::string_view prefix : {kAdbErrorPrefix, kAdbErrorShortPrefix}) {
    // The prefix's blank may be all that followed it.
    if (said.starts_with(prefix) || said == trim(prefix)) {
      said = trim(said.substr(std::min(prefix.size(), said.size())));
    }
  }
  if (said.empty()) return "the headset went away during the transfer";
  return fmt::format("the headset went away during the transfer ({})", util::utf8_lossy(said));
}

std::string adb_failure_text(const ProcessOutput& output) {
  // pull, push and uninstall report on standard output and leave standard
  // error empty.
  return util::utf8_lossy(
      without_adb_prefix(without_progress_lines(output.err.empty() ? output.out : output.err)));
}

CliBackend::CliBackend(std::filesystem::path adb_path, std::optional<std::string> device_id)
    : adb_path_(std::move(adb_path)), device_id_(std::move(device_id)) {}

std::string CliBackend::debug_text() const {
  return fmt::format("CliBackend {{ adb_path: {}, device_id: {} }}",
                     util::debug_quote(util::utf8_lossy(adb_path_.string())),
                     device_id_ ? util::debug_quote(*device_id_) : "none");
}

ProcessOutput CliBackend::execute(const std::vector<std::string>& args, CallLimits limits) {
  if (args.empty()) throw AdbError::empty_command();
  // The device's shell is reached through the runner alone (ask), whose
  // answers are whole. No command of vorn's gives these words here; the
  // refusal keeps it so.
  for (std::string_view shell : {"shell", "exec-out", "logcat", "uninstall"}) {
    if (args.front() == shell) {
      std::string line;
      for (const auto& word : args) line += (line.empty() ? "" : " ") + word;
      throw AdbError::not_run_directly(line);
    }
  }
  // A wait-for command waits as long as it is let; everything else is a
  // request to the device.
  bool wait = !args.empty() && args.front().starts_with("wait-for-");
  return run(args, limits, wait ? Ceiling::None : Ceiling::Silence);
}

std::vector<std::string> CliBackend::argv_of(const std::vector<std::string>& words) const {
  std::vector<std::string> argv = {program_for(adb_path_)};
  if (device_id_) {
    argv.push_back("-s");
    argv.push_back(*device_id_);
  }
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

AdbProcessResult CliBackend::launch(const AdbProcessRequest& request,
                                    const std::vector<std::string>& words) const {
  log::debug("adb", "Executing ADB command: {} {}", util::utf8_lossy(adb_path_.string()),
             util::debug_list(words));
  if (auto problem = launch_problem(adb_path_)) {
    throw AdbError::io_error(cannot_run_text(adb_path_, *problem));
  }
  AdbProcessResult ran;
  try {
    ran = run_adb_process(request);
  } catch (const platform::ProcessError& e) {
    throw AdbError::io_error(with_choice_note(e.what()));
  }
  if (ran.server_silent) throw *ran.server_silent;
  return ran;
}

ProcessOutput CliBackend::run(const std::vector<std::string>& args, const CallLimits& limits,
                              Ceiling ceiling, std::function<void(std::string_view)> on_stdout,
                              std::size_t capture_limit, bool server_checked, bool device_errors,
                              std::function<void(std::string_view)> on_stderr, const Input& input) {
  AdbProcessRequest request;
  request.argv = argv_of(args);
  request.limits = limits;
  request.ceiling = ceiling;
  request.ceilings = ceilings_;
  // adb passes its own standard input on to the headset's command.
  if (input.from == Input::From::Bytes) request.input = input.bytes;
  request.passes_input = input.from == Input::From::Ours;
  // An answer passed on as it comes is kept nowhere else: the record keeps
  // its own copy of what the headset said, as much as a reply read whole.
  std::string streamed;
  const bool recorded_as_it_comes = on_stdout && recording_adb_commands();
  if (recorded_as_it_comes) {
    on_stdout = [pass_on = std::move(on_stdout), &streamed](std::string_view bytes) {
      streamed.append(bytes.substr(0, kWholeReplyMax - std::min(kWholeReplyMax, streamed.size())));
      pass_on(bytes);
    };
  }
  request.on_stdout = std::move(on_stdout);
  // The error output of a run whose output is passed on as it comes (a
  // streamed answer, a followed log) is kept only for adb's failure words,
  // which come first: its beginning is enough, and a command that writes
  // without end goes on, as it does on the built-in client.
  if (request.on_stdout || on_stderr) request.keep_limit = kKeptErrorOutput;
  request.on_stderr = std::move(on_stderr);
  request.waits_for_device = !args.empty() && args.front().starts_with("wait-for-");
  request.capture_limit = capture_limit;
  request.server_checked = server_checked;

  AdbProcessResult run = launch(request, args);
  // adb takes ANDROID_SERIAL itself when no serial is given; its errors name
  // the serial it took.
  const auto serial = device_id_ ? device_id_ : environment_serial();
  if (run.waited_for_device) throw waiting_device_error(serial);
  if (run.reply_too_large) throw AdbError::reply_too_large(request.capture_limit);
  platform::ProcessResult& result = run.process;
  // A run ended on request or at its time limit did not end on its own: it
  // has no outcome to record.
  if (result.timed_out) {
    throw AdbError::timed_out(fmt::format("adb {} did not finish in time",
                                          args.empty() ? std::string() : args.front()));
  }
  if (result.silent) throw silence_error(ceilings_.silence);
  if (result.stopped) throw AdbError::io_error(std::strerror(ECANCELED));

  ProcessOutput output;
  // A child killed by a signal has no exit code; report it the way shells do.
  output.status = result.signal ? 128u + static_cast<std::uint32_t>(*result.signal)
                                : static_cast<std::uint32_t>(result.exit_code);
  output.out = std::move(result.out);
  output.err = std::move(result.err);
  if (recorded_as_it_comes) {
    record_adb_command(args, ProcessOutput{output.status, std::move(streamed), output.err});
  } else {
    record_adb_command(args, output);
  }

  if (!device_errors) return output;
  if (auto error = adb_device_error(output, serial)) throw *error;
  return output;
}

namespace {

// adb_failure_text, or the exit status when adb said nothing: a failure is
// never told without a cause.
std::string stated_failure(const ProcessOutput& output) {
  std::string text = adb_failure_text(output);
  if (trim(text).empty()) return fmt::format("adb exited with status {}", output.status);
  return text;
}

std::string succeeded_text(const ProcessOutput& output) {
  if (output.status != 0) throw AdbError::command_failed(stated_failure(output));
  return util::utf8_lossy(output.out);
}

}  // namespace

std::string CliBackend::execute_text(const std::vector<std::string>& args, CallLimits limits) {
  return succeeded_text(execute(args, limits));
}

void CliBackend::strict_run(const std::vector<std::string>& args, std::string_view name,
                            const CallLimits& limits, Ceiling ceiling) {
  ProcessOutput output = run(args, limits, ceiling);
  if (output.status != 0) {
    throw AdbError::command_failed(fmt::format("{} failed: {}", name, stated_failure(output)));
  }
}

std::optional<int> CliBackend::run_line(const std::string& line, const Input& input,
                                        const OutputSinks& raw, const CallLimits& limits) {
  const auto serial = device_id_ ? device_id_ : environment_serial();
  // A terminal's keys go to any headset as adb sends them
  // (check_input_carried), so only other input asks the server anything.
  const bool typed = input.from == Input::From::Ours && input_is_terminal();
  if (input.from != Input::From::Nothing && !typed) {
    // adb passes its input on to a headset without the shell protocol as
    // far as it can, but never the end of the input: the built-in client's
    // refusal holds here too.
    if (const auto features = server_device_features(serial, limits)) {
      check_input_carried(input, wire::offers_shell_protocol(*features));
    }
  }
  ShellErrorOutput errors(raw.err);
  // The runner's `done` ends adb once the answer is whole and what followed
  // its marker has had its time (kAfterMarkerSilence).
  const EitherStop stop(limits.stop, raw.done);
  CallLimits until_done = limits;
  until_done.stop = stop.token();
  ProcessOutput output;
  try {
    output = run(
        {"shell", line}, until_done, Ceiling::Silence,
        [&](std::string_view bytes) {
          errors.service_open();
          raw.out(bytes);
        },
        kWholeReplyMax, false, false, [&](std::string_view bytes) { errors.add(bytes); }, input);
  } catch (const AdbError&) {
    if (!raw.done.stop_requested() || limits.stop.stop_requested()) throw;
    // The command ran to its end: what it said is its own.
    errors.adb_exited();
    errors.pass_pending();
    return std::nullopt;
  }
  errors.adb_exited();
  // A run that failed without the marker failed in adb when adb's own error
  // lines were the last it wrote.
  if (output.status != 0 && !(raw.marker_seen && raw.marker_seen())) {
    if (auto error = adb_device_error(output, serial)) throw *error;
    if (errors.pending_adb_words()) throw AdbError::command_failed(adb_failure_text(output));
  }
  errors.pass_pending();
  return static_cast<int>(output.status);
}

std::vector<DeviceInfo> CliBackend::devices(CallLimits limits) {
  return parse_devices_output(succeeded_text(run({"devices", "-l"}, limits, Ceiling::Request)));
}

PullSummary CliBackend::pull(const std::string& remote, const std::string& local,
                             CallLimits limits) {
  // adb writes each file as it goes and leaves what it has when it is ended:
  // it copies a file under a temporary's name, or a file or folder into a
  // working folder, from which each file is moved into place once adb is
  // done (see adb/pull.hpp).
  bool checked = false;
  ExecutableSource source(
      [&](const std::vector<std::string>& args) {
        ProcessOutput output =
            run(args, limits, Ceiling::Silence, nullptr, kWholeReplyMax, checked);
        std::string failure;
        if (output.status != 0) {
          failure = transfer_failure(adb_failure_text(output),
                                     [&] { return headset_state(limits); });
        }
        return ExecutableRun{output.status == 0, std::move(output.out), std::move(output.err),
                             std::move(failure)};
      },
      [](const std::string& text) {
        throw AdbError::command_failed(fmt::format("pull failed: {}", text));
      },
      [&](const std::string& path) -> std::function<bool()> {
        auto check = PullCheck::take_offered(path, device_id_);
        if (!check) check = std::make_shared<PullCheck>(path, device_id_, limits);
        if (check->server_silent()) throw *check->server_silent();
        checked = true;
        return [check, &limits] { return check->plain_file(limits.on_size); };
      });
  return summary_of_pull([&] { return pull_from_device(source, remote, local); });
}

HeadsetState CliBackend::headset_state(const CallLimits& limits) {
  try {
    // adb's own word on the state ("error: device offline"), kept as adb
    // prints it: the built-in client says it in the server's same words.
    const ProcessOutput state =
        run({"get-state"}, limits, Ceiling::Request, nullptr, kWholeReplyMax, false, false);
    return {static_cast<int>(state.status), state.out, state.err};
  } catch (const AdbError& e) {
    return {1, "", e.what()};
  }
}

ProcessOutput CliBackend::transfer_run(const std::vector<std::string>& args,
                                       std::string_view name, const CallLimits& limits) {
  ProcessOutput output = run(args, limits, Ceiling::Silence);
  if (output.status == 0) return output;
  throw AdbError::command_failed(fmt::format(
      "{} failed: {}", name,
      transfer_failure(adb_failure_text(output), [&] { return headset_state(limits); })));
}

PushSummary CliBackend::push(const std::string& local, const std::string& remote,
                             CallLimits limits) {
  struct ::stat local_status {};
  const bool folder = ::stat(local.c_str(), &local_status) == 0 && S_ISDIR(local_status.st_mode);
  PushSummary summary;
  if (!folder) {
    transfer_run({"push", local, remote}, "push", limits);
    summary.files = 1;
    return summary;
  }
  // adb 29 makes no empty folder of a pushed one on a headset that makes a
  // file's folders itself (fixed_push_mkdir): vorn makes them after it, where
  // adb put the folder.
  const ExecutableFolderPush around(local, remote, device_id_, limits, [&] {
    return ask("[ -d " + util::shell_word(remote) + " ]", OtherStatus::Answers, limits).status == 0;
  });
  ProcessOutput output = run({"push", local, remote}, limits, Ceiling::Silence);
  if (output.status != 0) {
    const std::string cause =
        transfer_failure(adb_failure_text(output), [&] { return headset_state(limits); });
    throw AdbError::command_failed(
        fmt::format("push failed: {}{}", around.so_far(cause, limits), cause));
  }
  for (const auto& line : around.folder_lines()) {
    try {
      shell_answer(line, limits);
    } catch (const AdbError& e) {
      throw AdbError::command_failed(fmt::format("push failed: {}", e.what()));
    }
  }
  // What adb counted, as it says it.
  const auto tally = pushed_tally(util::utf8_lossy(output.out));
  summary.folder = true;
  summary.path = around.destination();
  summary.files = tally ? tally->files : 0;
  summary.skipped = tally ? tally->skipped : around.tree().skipped;
  summary.bytes = around.bytes();
  return summary;
}

void CliBackend::install(const std::string& apk, const InstallOptions& options,
                         CallLimits limits) {
  std::vector<std::string> args = {"install"};
  if (options.replace) args.push_back("-r");
  if (options.grant_permissions) args.push_back("-g");
  if (options.downgrade) args.push_back("-d");
  if (options.allow_test) args.push_back("-t");
  args.push_back(apk);
  // adb pushes the package first: its failure is told as a push's is.
  const ProcessOutput output = transfer_run(args, "install", limits);
  // adb takes the status of the package manager, which may refuse with 0,
  // for the install's: its answer decides, as on the built-in client.
  if (!says_success(output.out)) {
    const std::string said = adb_failure_text(output);
    throw AdbError::command_failed(fmt::format(
        "install failed: {}", trim(said).empty() ? "adb did not say \"Success\"" : trim(said)));
  }
}

std::optional<std::uint16_t> CliBackend::forward(const std::string& local,
                                                 const std::string& remote, CallLimits limits) {
  ProcessOutput output = run({"forward", local, remote}, limits, Ceiling::Request);
  if (output.status != 0) {
    throw AdbError::command_failed(fmt::format("forward failed: {}", stated_failure(output)));
  }
  if (local != "tcp:0") return std::nullopt;
  // adb prints the port the server took.
  const std::uint32_t port = parse_u32(trim(util::utf8_lossy(output.out)), 10, "forwarded port");
  if (port == 0 || port > 0xFFFF) {
    throw AdbError::parse_error(fmt::format("Failed to parse forwarded port: {} is no port", port));
  }
  return static_cast<std::uint16_t>(port);
}

void CliBackend::reverse(const std::string& remote, const std::string& local, CallLimits limits) {
  strict_run({"reverse", remote, local}, "reverse", limits);
}

void CliBackend::reboot(const std::optional<std::string>& mode, CallLimits limits) {
  std::vector<std::string> args = {"reboot"};
  if (mode) args.push_back(*mode);
  // adb may exit non-zero while the device goes down; only device errors count.
  const ProcessOutput output = run(args, limits, Ceiling::Request);
  // A headset that reboots goes down without a word; one that cannot says
  // why and stays up, while adb exits 0 all the same.
  if (const auto said = trim(output.out); !said.empty()) {
    throw AdbError::command_failed(util::utf8_lossy(said));
  }
}

std::string CliBackend::connect(const std::string& address, CallLimits limits) {
  return succeeded_text(run({"connect", address}, limits, Ceiling::Request));
}

std::string CliBackend::disconnect(const std::optional<std::string>& address, CallLimits limits) {
  std::vector<std::string> args = {"disconnect"};
  if (address) args.push_back(*address);
  return succeeded_text(run(args, limits, Ceiling::Request));
}

void CliBackend::forward_remove_all(CallLimits limits) {
  strict_run({"forward", "--remove-all"}, "forward --remove-all", limits);
}

void CliBackend::reverse_remove_all(CallLimits limits) {
  strict_run({"reverse", "--remove-all"}, "reverse --remove-all", limits);
}

void CliBackend::pair(const std::string& address, const std::string& code, CallLimits limits) {
  strict_run({"pair", address, code}, "pair", limits);
}

void CliBackend::tcpip(std::uint16_t port, CallLimits limits) {
  strict_run({"tcpip", std::to_string(port)}, "tcpip", limits);
}

void CliBackend::usb_mode(CallLimits limits) {
  strict_run({"usb"}, "usb", limits);
}

void CliBackend::kill_server(CallLimits limits) {
  strict_run({"kill-server"}, "kill-server", limits);
}

void CliBackend::reconnect(CallLimits limits) {
  strict_run({"reconnect"}, "reconnect", limits);
}

std::string CliBackend::root(CallLimits limits) {
  // adb prints adbd's answer and waits for a daemon that restarts.
  const ProcessOutput output = run({"root"}, limits, Ceiling::Request);
  if (output.status != 0) throw AdbError::command_failed(stated_failure(output));
  return util::utf8_lossy(output.out);
}

void CliBackend::wait_for_device(const std::string& state, CallLimits limits) {
  strict_run({"wait-for-" + state}, "wait-for-device", limits, Ceiling::None);
}

FileStatus CliBackend::stat(const std::string& path, CallLimits limits) {
  if (!limits.deadline) limits.deadline = CallLimits::Clock::now() + ceilings_.request;
  return parse_stat_output(shell_answer("stat -c '%a %s %Y' " + util::shell_quote(path), limits));
}

void CliBackend::logcat_stream(const std::vector<std::string>& args,
                               const std::function<void(std::string_view)>& on_text,
                               CallLimits limits) {
  std::vector<std::string> words = {"logcat"};
  words.insert(words.end(), args.begin(), args.end());
  WholeLines lines(on_text);
  // adb ends a followed log whose headset went away as a success, as it ends
  // one that the log itself ended, and a headset reset meanwhile may be back
  // by then: the server's list, watched while the log runs, tells them apart.
  HeadsetWatch watch(executable_server_address(), device_id_ ? device_id_ : environment_serial());
  // The run's output is unbounded, so it is passed on and never kept (the
  // record of the run holds no standard output).
  ProcessOutput output =
      run(words, limits, Ceiling::None, [&lines](std::string_view chunk) { lines.add(chunk); });
  lines.finish();
  if (output.status != 0) {
    // The headset's logcat ended with its status, which adb passes on.
    throw AdbError::device_command_failed(
        failure_words("", util::utf8_lossy(output.err), static_cast<int>(output.status)),
        static_cast<int>(output.status));
  }
  session_end(watch, limits);
}

void CliBackend::session_end(const HeadsetWatch& watch, const CallLimits& limits) {
  if (auto ended = watch.ended({limits.stop, std::nullopt})) throw AdbError::command_failed(*ended);
  // A server adb reaches other than over TCP is not watched: adb's own word
  // on the headset's state, asked now, tells a headset that went away.
  if (executable_server_address()) return;
  const HeadsetState state = headset_state(limits);
  if (state.status != 0 || trim(state.out) != "device") {
    throw AdbError::command_failed(std::string(kAnswerCutText));
  }
}

std::uint8_t CliBackend::terminal_shell(const TerminalShellRequest& request, const OutputSinks&,
                                        CallLimits limits) {
  std::vector<std::string> words = {"shell"};
  switch (request.pty) {
    case Pty::Auto:
      break;
    case Pty::Wanted:
      words.emplace_back("-t");
      break;
    case Pty::Forced:
      words.emplace_back("-tt");
      break;
    case Pty::Refused:
      words.emplace_back("-T");
      break;
  }
  if (request.no_stdin) words.emplace_back("-n");
  if (!request.command.empty()) words.push_back(request.command);
  AdbProcessRequest run;
  run.argv = argv_of(words);
  run.limits = limits;
  run.ceiling = Ceiling::None;
  run.ceilings = ceilings_;
  run.on_terminal = true;
  // adb 29 ends a session whose headset went away as a success, as it ends
  // one the user ended, and a headset reset meanwhile may be back by then:
  // the server's list, watched while the session runs, tells them apart.
  HeadsetWatch watch(executable_server_address(), device_id_ ? device_id_ : environment_serial());
  std::uint32_t status = 0;
  {
    // adb sets the terminal raw itself, and gives it back when it ends as it
    // should; when it is killed, or vorn is, the settings come back all the
    // same.
    const platform::TerminalKept kept;
    const AdbProcessResult ran = launch(run, words);
    const platform::ProcessResult& result = ran.process;
    if (result.stopped) throw AdbError::io_error(std::strerror(ECANCELED));
    status = result.signal ? 128u + static_cast<std::uint32_t>(*result.signal)
                           : static_cast<std::uint32_t>(result.exit_code);
  }
  record_adb_command(words, ProcessOutput{status, {}, {}});
  if (status == 0) session_end(watch, limits);
  return static_cast<std::uint8_t>(status & 0xFF);
}

std::unique_ptr<AdbBackend> CliBackend::with_device(const std::string& serial) const {
  auto bound = std::make_unique<CliBackend>(adb_path_, serial);
  bound->ceilings_ = ceilings_;
  return bound;
}

FileStatus parse_stat_output(std::string_view text) {
  auto words = split_white_space(text);
  if (words.size() < 3) {
    throw AdbError::parse_error(fmt::format("Unexpected stat output: {}", text));
  }
  FileStatus status;
  status.mode = parse_u32(words[0], 8, "file permissions");
  status.size = parse_u32(words[1], 10, "file size");
  status.mtime = parse_u32(words[2], 10, "mod time");
  return status;
}

}  // namespace vorn::adb
