#include "adb/backend.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "adb/answer_marker.hpp"
#include "adb/error.hpp"
#include "adb/pull.hpp"
#include "adb/wire/device.hpp"
#include "adb/wire/stream.hpp"
#include "platform/due_call.hpp"
#include "platform/env.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::adb {

namespace {

// The number of bytes at the end of `bytes` that begin a UTF-8 character
// without completing it (0 to 3); a piece cut before them keeps the character whole.
std::size_t incomplete_tail(std::string_view bytes) {
  std::size_t lead = bytes.size();
  while (lead > 0 && bytes.size() - lead < 3 &&
         (static_cast<unsigned char>(bytes[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead == 0) return 0;
  --lead;
  auto c = static_cast<unsigned char>(bytes[lead]);
  std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  std::size_t have = bytes.size() - lead;
  return have < length && lead > 0 ? have : 0;
}

// Writes `text`, which ends between characters, to `sink` with invalid UTF-8
// replaced.
void pass_on_whole(std::string_view text, const std::function<void(std::string_view)>& sink) {
  // Text that is already well-formed, as it nearly always is, is written
  // without being copied.
  if (util::is_valid_utf8(text)) {
    sink(text);
  } else {
    sink(util::utf8_lossy(text));
  }
}

}  // namespace

std::optional<std::string> environment_serial() {
  auto serial = platform::env_text("ANDROID_SERIAL");
  if (!serial || serial->empty()) return std::nullopt;
  return serial;
}

bool input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> terminal_type() {
  auto term = platform::env_text("TERM");
  if (!term || term->empty() || term->size() > kTerminalTypeMax) return std::nullopt;
  const bool named = std::all_of(term->begin(), term->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '+' || c == '-';
  });
  if (!named) return std::nullopt;
  return term;
}

void check_input_carried(const Input& input, bool shell_protocol) {
  if (shell_protocol || input.from == Input::From::Nothing) return;
  if (input.from == Input::From::Bytes && input.bytes.empty()) return;
  // What is typed goes as adb sends it to such a headset, key by key; a
  // person who sees the command wait for more ends it with Ctrl-C.
  if (input.from == Input::From::Ours && input_is_terminal()) return;
  if (input.from == Input::From::Ours) {
    // Input already at its end has nothing to lose. What is read here is
    // no loss either: the command is refused whatever came.
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    char byte;
    ssize_t n = -1;
    if (::poll(&ready, 1, 0) == 1) {
      while ((n = ::read(STDIN_FILENO, &byte, 1)) < 0 && errno == EINTR) {
      }
    }
    if (n == 0) return;
  }
  throw AdbError::command_failed(
      "the headset has no shell protocol (shell_v2), which alone carries a command's input and "
      "its end: pass -n to run the command without what is piped in");
}

void TextCarry::add(std::string_view bytes, const std::function<void(std::string_view)>& sink) {
  std::string_view text = bytes;
  if (!carry_.empty()) {
    carry_.append(bytes);
    text = carry_;
  }
  const std::size_t tail = incomplete_tail(text);
  const std::string_view whole = text.substr(0, text.size() - tail);
  if (!whole.empty()) pass_on_whole(whole, sink);
  carry_ = std::string(text.substr(text.size() - tail));
}

void TextCarry::finish(const std::function<void(std::string_view)>& sink) {
  if (!carry_.empty()) sink(util::utf8_lossy(std::exchange(carry_, {})));
}

void WholeLines::pass_on(std::size_t count) {
  pass_on_whole(std::string_view(pending_).substr(0, count), on_text_);
  pending_.erase(0, count);
}

void WholeLines::add(std::string_view bytes) {
  while (!bytes.empty()) {
    // Never more than one piece is pending, so erasing from its front stays cheap.
    std::size_t room = kMaxPiece - pending_.size();
    std::string_view part = bytes.substr(0, room);
    bytes.remove_prefix(part.size());
    // Only the new bytes are searched: the pending ones hold no line end.
    auto end = part.rfind('\n');
    if (end != std::string_view::npos && pending_.empty()) {
      // The whole lines are written straight from the read; only the unfinished one is kept.
      pass_on_whole(part.substr(0, end + 1), on_text_);
      pending_.assign(part.substr(end + 1));
      continue;
    }
    pending_.append(part);
    if (end != std::string_view::npos) {
      pass_on(pending_.size() - (part.size() - end - 1));
    } else if (pending_.size() == kMaxPiece) {
      pass_on(kMaxPiece - incomplete_tail(pending_));
    }
  }
}

void WholeLines::finish() {
  if (!pending_.empty()) pass_on(pending_.size());
}

MarkerScanner::MarkerScanner(const AnswerMarker& marker,
                             const std::function<void(std::string_view)>& on_output,
                             Decoding decoding)
    : marker_(marker), on_output_(on_output), decoding_(decoding) {}

void MarkerScanner::pass_on(std::string_view bytes) {
  if (bytes.empty()) return;
  if (decoding_ == Decoding::Bytes) {
    on_output_(bytes);
    return;
  }
  carry_.add(bytes, on_output_);
}

void MarkerScanner::take_marker(std::uint8_t status, std::string_view after) {
  status_ = status;
  keep_pending({}, {});
  after_marker_ += after.size();
  pass_on(after);
}

void MarkerScanner::keep_pending(std::string passed_early, std::string pending) {
  passed_early_ = std::move(passed_early);
  pending_ = std::move(pending);
}

bool MarkerScanner::line_end_pending() const {
  // Only a line end may be written before more bytes decide: what follows it
  // in the marker is vorn's token, which no command prints.
  return !pending_.empty() && pending_.find_first_not_of("\r\n") == std::string::npos;
}

void MarkerScanner::add(std::string_view bytes) {
  if (bytes.empty()) return;
  if (status_) {
    after_marker_ += bytes.size();
    pass_on(bytes);
    return;
  }
  using Kind = MarkerMatch::Kind;
  if (!passed_early_.empty() || !pending_.empty()) {
    // What is pending may be the start of the marker; the new bytes decide
    // whether it goes on into the marker. The marker is no longer than
    // span(), so that much of them is enough to decide.
    const std::string front = passed_early_ + pending_;
    const std::size_t shown = passed_early_.size();
    const std::string look = front + std::string(bytes.substr(0, marker_.span()));
    for (std::size_t at = 0; at < front.size(); ++at) {
      if (front[at] != '\n' && front[at] != '\r') continue;
      const MarkerMatch found = marker_.match(std::string_view(look).substr(at));
      if (found.kind == Kind::None) continue;
      // The pending bytes before it are output.
      if (at > shown) pass_on(std::string_view(front).substr(shown, at - shown));
      if (found.kind == Kind::Whole) {
        take_marker(found.status,
                    bytes.substr(std::min(bytes.size(), at + found.size - front.size())));
        return;
      }
      // Still only the start of a marker, now with all of the new bytes.
      keep_pending(at < shown ? front.substr(at, shown - at) : std::string(),
                   look.substr(std::max(at, shown)));
      return;
    }
    pass_on(std::string_view(front).substr(shown));
    keep_pending({}, {});
  }
  // The marker starts at a line end, and most pieces have only a few.
  for (auto at = bytes.find_first_of("\r\n"); at != std::string_view::npos;
       at = bytes.find_first_of("\r\n", at + 1)) {
    const MarkerMatch found = marker_.match(bytes.substr(at));
    if (found.kind == Kind::None) continue;
    pass_on(bytes.substr(0, at));
    if (found.kind == Kind::Whole) {
      take_marker(found.status, bytes.substr(at + found.size));
    } else {
      keep_pending({}, std::string(bytes.substr(at)));
    }
    return;
  }
  // Nothing pending: the piece is written straight from the read.
  pass_on(bytes);
}

void MarkerScanner::pass_line_end() {
  if (!line_end_pending()) return;
  pass_on(pending_);
  keep_pending(passed_early_ + pending_, {});
}

std::optional<std::uint8_t> MarkerScanner::finish() {
  // A cut answer passes on all the command printed: a line end it may have
  // printed last, but not the start of vorn's own marker.
  if (!status_ && line_end_pending()) pass_on(pending_);
  keep_pending({}, {});
  carry_.finish(on_output_);
  return status_;
}

EitherStop::EitherStop(const std::stop_token& first, const std::stop_token& second)
    : first_(first, [this] { source_.request_stop(); }),
      second_(second, [this] { source_.request_stop(); }) {}

namespace {

// Ends a streamed exchange once the marker has come and what follows it has
// been silent for kAfterMarkerSilence (see the clocks in backend.hpp): then
// `done` asks the line runner to end the line. A job that keeps writing is
// never cut while it writes; one that keeps the stream open and silent
// (`logcat > FILE &`) holds nothing up. The timer is a thread of its own,
// started when the marker comes and ended with the run.
class SilenceAfterMarker {
 public:
  SilenceAfterMarker() : due_(mutex_, [this] { done_.request_stop(); }) {}
  ~SilenceAfterMarker() { due_.stop(); }
  SilenceAfterMarker(const SilenceAfterMarker&) = delete;
  SilenceAfterMarker& operator=(const SilenceAfterMarker&) = delete;

  std::stop_token done() const { return done_.get_token(); }
  // The marker has come; `after` bytes came after it in the same piece.
  void marker_came(std::uint64_t after = 0) {
    std::lock_guard lock(mutex_);
    if (marker_came_) return;
    marker_came_ = true;
    after_marker_ += after;
    due_.set(platform::DueCall::Clock::now() + kAfterMarkerSilence);
  }
  // Bytes came on either output; once the marker has come, each piece starts
  // the silence afresh.
  void bytes_came(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (!marker_came_ || done_.stop_requested()) return;
    after_marker_ += bytes;
    due_.set(platform::DueCall::Clock::now() + kAfterMarkerSilence);
  }
  // Whether the silence ended a stream that had carried a job's output:
  // what the job writes later is lost, and the user is told so.
  bool cut_a_job() const {
    std::lock_guard lock(mutex_);
    return done_.stop_requested() && after_marker_ > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::stop_source done_;
  bool marker_came_ = false;
  std::uint64_t after_marker_ = 0;
  // Last: its thread ends before the members it calls on go.
  platform::DueCall due_;
};

// Both outputs of a streamed answer, written to their sinks as they come and
// in the order they come. What is pending on either side (a bare line end of
// the output, the start of an error line that may hold the eval's word) is
// written before the other side's next piece, or once it has waited
// kLineEndWait for more. The runner's thread gives the outputs in; a timer
// thread of its own (platform::DueCall), started when something first
// becomes pending, writes what waited too long. Every sink is called under
// one lock, so the two outputs never interleave within a piece; a sink's
// failure on the timer's thread is thrown on the runner's next call.
class LiveOutputs {
 public:
  // `err_shown`: standard error goes where the output goes (else it is
  // only kept for the failure's words, and the output need not give way).
  LiveOutputs(const AnswerMarker& marker, const std::function<void(std::string_view)>& out,
              const std::function<void(std::string_view)>& err, bool err_shown, Decoding decoding)
      : marker_span_(marker.span()),
        out_(marker, out, decoding),
        err_(err),
        err_shown_(err_shown),
        decoding_(decoding),
        err_sink_([this](std::string_view bytes) { pass_on_err(bytes); }),
        pending_timer_(mutex_, [this] {
          out_.pass_line_end();
          err_words_.pass_line_start(err_sink_);
        }) {}
  ~LiveOutputs() { pending_timer_.stop(); }
  LiveOutputs(const LiveOutputs&) = delete;
  LiveOutputs& operator=(const LiveOutputs&) = delete;

  void out(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    pending_timer_.rethrow();
    // The pending start of an error line came first.
    if (err_shown_) err_words_.pass_line_start(err_sink_);
    const bool marker_was_seen = out_.marker_seen();
    paced(bytes.size());
    out_.add(bytes);
    if (marker_was_seen) {
      after_marker_.bytes_came(bytes.size());
    } else if (out_.marker_seen()) {
      after_marker_.marker_came(out_.bytes_after_marker());
    }
    time_pending();
  }

  void err(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    pending_timer_.rethrow();
    // Standard error came after the pending line end: the command is still
    // running, so the line end was its own output, and is written first.
    if (err_shown_) out_.pass_line_end();
    after_marker_.bytes_came(bytes.size());
    err_words_.add(bytes, err_sink_);
    time_pending();
  }

  bool marker_seen() {
    std::unique_lock lock(mutex_);
    return out_.marker_seen();
  }

  std::stop_token done() const { return after_marker_.done(); }
  // Whether the silence after the marker ended a job's output
  // (SilenceAfterMarker::cut_a_job).
  bool cut_a_job() const { return after_marker_.cut_a_job(); }

  // Once the run is over: the status the marker carried, and everything
  // before it written.
  std::optional<std::uint8_t> finish() {
    pending_timer_.stop();
    pending_timer_.rethrow();
    err_words_.finish(err_sink_);
    err_carry_.finish(err_);
    return out_.finish();
  }

 private:
  void pass_on_err(std::string_view bytes) {
    if (decoding_ == Decoding::Bytes) {
      err_(bytes);
    } else {
      err_carry_.add(bytes, err_);
    }
  }
  // Starts the wait for what is pending (kLineEndWait, longer on a link
  // that trickles), and stops it when nothing is.
  void time_pending() {
    if (!out_.line_end_pending() && !err_words_.line_start_pending()) {
      pending_timer_.clear();
      return;
    }
    pending_timer_.set(platform::DueCall::Clock::now() + wait_);
  }
  // A piece of output of `size` bytes came: on a link that brings the output
  // in pieces shorter than the marker, close behind one another, the
  // marker's line end and its token come apart by about the time between
  // them, and a line end waits twice that (at most kTrickleWaitMost).
  void paced(std::size_t size) {
    const auto now = platform::DueCall::Clock::now();
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_piece_);
    last_piece_ = now;
    wait_ = size < marker_span_ && gap <= kTrickleGapMost
                ? std::clamp(2 * gap, kLineEndWait, kTrickleWaitMost)
                : kLineEndWait;
  }

  const std::size_t marker_span_;
  platform::DueCall::Clock::time_point last_piece_{};
  std::chrono::milliseconds wait_ = kLineEndWait;
  std::mutex mutex_;
  MarkerScanner out_;
  const std::function<void(std::string_view)>& err_;
  const bool err_shown_;
  const Decoding decoding_;
  EvalWords err_words_;
  const EvalWords::Sink err_sink_;
  TextCarry err_carry_;
  SilenceAfterMarker after_marker_;
  // Last: its thread ends before the members it calls on go.
  platform::DueCall pending_timer_;
};

// What vorn says on standard error when the silence after an answer's marker
// cut off the output of a job the command left running.
constexpr std::string_view kJobCutNote =
    "vorn: a job the command left running sent nothing for 2 s, so what it writes later is "
    "not shown (to keep a job's output: nohup COMMAND > FILE &)\n";

// What a marked line's run reported: the status its marker carried, if the
// marker came, and the transport's own status.
struct LineStatuses {
  std::optional<std::uint8_t> marker_status;
  std::optional<int> exit_status;
};

// The longest device line a shell request carries: a host request holds at
// most wire::kRequestMax bytes, the shell service's name and the line. The
// built-in client names wire::kShellV2Service; the adb executable puts the
// terminal type it was given in the name too ("shell,v2,TERM=xterm,raw:"),
// so the room left beside the longer name is the one that fits both.
std::size_t device_line_max() {
  std::size_t name = wire::kShellV2Service.size();
  if (const auto term = terminal_type()) {
    name += std::string_view("TERM=,").size() + term->size();
  }
  return wire::kRequestMax - std::min(name, wire::kRequestMax);
}

// `command` wrapped in `marker`, refused before anything is sent when it is
// longer than a shell request carries, in sizes the user can act on: the
// command once quoted, and the most of it that fits beside the marker.
std::string device_line(const AnswerMarker& marker, const std::string& command) {
  std::string line = marker.around(command);
  const std::size_t most = device_line_max();
  if (line.size() > most) {
    const std::size_t wrapper = line.size() - util::shell_quote(command).size();
    throw AdbError::line_too_long(line.size() - wrapper, most - std::min(most, wrapper));
  }
  return line;
}

}  // namespace

std::uint8_t ask_streamed_through(const LineRunner& run, const Request& request,
                                  const OutputSinks& sinks) {
  const std::function<void(std::string_view)> out_sink =
      sinks.out ? sinks.out : [](std::string_view) {};
  // Without a sink the start of standard error is kept, for the failure's words.
  std::string kept_err;
  const std::function<void(std::string_view)> err_sink =
      sinks.err ? sinks.err : [&kept_err](std::string_view text) {
        kept_err.append(
            text.substr(0, kKeptErrorOutput - std::min(kKeptErrorOutput, kept_err.size())));
      };
  const AnswerMarker marker;
  const std::string line = device_line(marker, request.command);
  LineStatuses ran;
  {
    LiveOutputs live(marker, out_sink, err_sink, static_cast<bool>(sinks.err), request.decoding);
    try {
      ran.exit_status = run(line, request.input,
                            {[&live](std::string_view bytes) { live.out(bytes); },
                             [&live](std::string_view bytes) { live.err(bytes); },
                             [&live] { return live.marker_seen(); }, live.done()});
    } catch (...) {
      // What came is written before the failure is reported.
      live.finish();
      throw;
    }
    ran.marker_status = live.finish();
    // After all of the job's output that was written, as its last line.
    if (sinks.err && live.cut_a_job()) sinks.err(kJobCutNote);
  }
  // The output was written as it came: only the error output can say more.
  const Outcome outcome = judge(ran.marker_status, ran.exit_status, "", kept_err, request.other);
  if (!outcome.whole) throw outcome.error();
  return *outcome.status;
}

PullSummary summary_of_pull(const std::function<Pulled()>& pull) {
  try {
    const Pulled pulled = pull();
    return {pulled.folder, pulled.files, pulled.skipped, pulled.path, pulled.bytes};
  } catch (const platform::FsError& e) {
    throw AdbError::io_error(e.what());
  } catch (const PullError& e) {
    throw AdbError::command_failed(fmt::format("pull failed: {}", e.what()));
  }
}

ShellAnswer ask_through(const LineRunner& run, const Request& request) {
  const AnswerMarker marker;
  // Both outputs kept whole up to kWholeReplyMax, and the marker besides.
  std::string out, err;
  auto keep = [](std::string& kept, std::size_t most) {
    return [&kept, most](std::string_view bytes) {
      if (bytes.size() > most - std::min(most, kept.size())) throw AdbError::reply_too_large(most);
      kept.append(bytes);
    };
  };
  const auto keep_out = keep(out, kWholeReplyMax + marker.span());
  const auto keep_err = keep(err, kWholeReplyMax);
  // Whether the marker has come: looked for in each new piece, together with
  // a marker's length before it, where a piece may have split the marker.
  bool marker_seen = false;
  SilenceAfterMarker after_marker;
  const std::optional<int> exit_status =
      run(device_line(marker, request.command), request.input,
          {[&](std::string_view bytes) {
             const std::size_t from = out.size() - std::min(out.size(), marker.span());
             keep_out(bytes);
             if (marker_seen) {
               after_marker.bytes_came(bytes.size());
               return;
             }
             if (out.find(marker.token(), from) == std::string::npos) return;
             marker_seen = marker.read(out).has_value();
             if (marker_seen) after_marker.marker_came();
           },
           [&](std::string_view bytes) {
             keep_err(bytes);
             after_marker.bytes_came(bytes.size());
           },
           [&marker_seen] { return marker_seen; }, after_marker.done()});
  const auto answer = marker.read(out);
  const std::string output = answer ? answer->output() : std::move(out);
  err = EvalWords::without(err);
  const Outcome outcome = judge(answer ? std::optional<std::uint8_t>(answer->status) : std::nullopt,
                                exit_status, output, err, request.other);
  if (!outcome.whole) throw outcome.error();
  if (request.decoding == Decoding::Bytes) {
    return ShellAnswer{output, std::move(err), *outcome.status};
  }
  return ShellAnswer{util::utf8_lossy(output), util::utf8_lossy(err), *outcome.status};
}

std::uint8_t AdbBackend::ask_streamed(const Request& request, const OutputSinks& sinks,
                                      CallLimits limits) {
  return ask_streamed_through(
      [&](const std::string& line, const Input& input, const OutputSinks& raw) {
        return run_line(line, input, raw, limits);
      },
      request, sinks);
}

ShellAnswer AdbBackend::ask(const Request& request, CallLimits limits) {
  return ask_through(
      [&](const std::string& line, const Input& input, const OutputSinks& raw) {
        return run_line(line, input, raw, limits);
      },
      request);
}

std::string AdbBackend::shell_answer(const std::string& command, CallLimits limits) {
  return ask(command, OtherStatus::Fails, limits).out;
}

std::string AdbBackend::getprop(const std::string& name, CallLimits limits) {
  return std::string(trim(shell_answer("getprop " + util::shell_quote(name), limits)));
}

void AdbBackend::setprop(const std::string& name, const std::string& value, CallLimits limits) {
  shell_answer("setprop " + util::shell_quote(name) + " " + util::shell_quote(value), limits);
}

void AdbBackend::uninstall(const std::string& package, CallLimits limits) {
  const ShellAnswer answer =
      ask("pm uninstall " + util::shell_word(package), OtherStatus::Answers, limits);
  if (answer.status == 0 && says_success(answer.out)) return;
  throw AdbError::device_command_failed(failure_words(answer.out, answer.err, answer.status),
                                        answer.status);
}

std::vector<DeviceInfo> AdbBackend::devices(CallLimits limits) {
  return parse_devices_output(execute_text({"devices", "-l"}, limits));
}

}  // namespace vorn::adb
