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

#include "adb/answer_end.hpp"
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

// Hands on `text`, which ends between characters, with invalid UTF-8 replaced.
void hand_on_whole(std::string_view text, const std::function<void(std::string_view)>& sink) {
  // Text that is already well-formed, as it nearly always is, goes on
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

void check_input_carried(const Input& input, bool shell_protocol) {
  if (shell_protocol || input.from == Input::From::Nothing) return;
  if (input.from == Input::From::Bytes && input.bytes.empty()) return;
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
  if (!whole.empty()) hand_on_whole(whole, sink);
  carry_ = std::string(text.substr(text.size() - tail));
}

void TextCarry::finish(const std::function<void(std::string_view)>& sink) {
  if (!carry_.empty()) sink(util::utf8_lossy(std::exchange(carry_, {})));
}

void WholeLines::hand_on(std::size_t count) {
  hand_on_whole(std::string_view(pending_).substr(0, count), on_text_);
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
      // The lines go on straight from the read; only the unfinished one waits.
      hand_on_whole(part.substr(0, end + 1), on_text_);
      pending_.assign(part.substr(end + 1));
      continue;
    }
    pending_.append(part);
    if (end != std::string_view::npos) {
      hand_on(pending_.size() - (part.size() - end - 1));
    } else if (pending_.size() == kMaxPiece) {
      hand_on(kMaxPiece - incomplete_tail(pending_));
    }
  }
}

void WholeLines::finish() {
  if (!pending_.empty()) hand_on(pending_.size());
}

EndedStream::EndedStream(const AnswerEnd& end,
                         const std::function<void(std::string_view)>& on_output,
                         Decoding decoding)
    : end_(end), on_output_(on_output), decoding_(decoding) {}

void EndedStream::hand_on(std::string_view bytes) {
  if (bytes.empty()) return;
  if (decoding_ == Decoding::Bytes) {
    on_output_(bytes);
    return;
  }
  carry_.add(bytes, on_output_);
}

void EndedStream::take_end(std::uint8_t status, std::string_view after) {
  status_ = status;
  wait_with({}, {});
  after_end_ += after.size();
  hand_on(after);
}

void EndedStream::wait_with(std::string released, std::string held) {
  released_ = std::move(released);
  held_ = std::move(held);
}

bool EndedStream::holds() const {
  // Only a line end may go on before more bytes tell: what follows it in
  // the end is vorn's token, which no command prints.
  return !held_.empty() && held_.find_first_not_of("\r\n") == std::string::npos;
}

void EndedStream::add(std::string_view bytes) {
  if (bytes.empty()) return;
  if (status_) {
    after_end_ += bytes.size();
    hand_on(bytes);
    return;
  }
  using Kind = EndMatch::Kind;
  if (!released_.empty() || !held_.empty()) {
    // What waits is an end's beginning; the new bytes tell whether it goes
    // on into the end. An end is no longer than span(): so much of them is
    // enough to tell.
    const std::string front = released_ + held_;
    const std::size_t shown = released_.size();
    const std::string look = front + std::string(bytes.substr(0, end_.span()));
    for (std::size_t at = 0; at < front.size(); ++at) {
      if (front[at] != '\n' && front[at] != '\r') continue;
      const EndMatch found = end_.match(std::string_view(look).substr(at));
      if (found.kind == Kind::None) continue;
      // What waited before it is output.
      if (at > shown) hand_on(std::string_view(front).substr(shown, at - shown));
      if (found.kind == Kind::Whole) {
        take_end(found.status, bytes.substr(std::min(bytes.size(), at + found.size - front.size())));
        return;
      }
      // Still a beginning (all of the new bytes with it).
      wait_with(at < shown ? front.substr(at, shown - at) : std::string(),
                look.substr(std::max(at, shown)));
      return;
    }
    hand_on(std::string_view(front).substr(shown));
    wait_with({}, {});
  }
  // The end begins at a line end, which nearly every piece has only a few of.
  for (auto at = bytes.find_first_of("\r\n"); at != std::string_view::npos;
       at = bytes.find_first_of("\r\n", at + 1)) {
    const EndMatch found = end_.match(bytes.substr(at));
    if (found.kind == Kind::None) continue;
    hand_on(bytes.substr(0, at));
    if (found.kind == Kind::Whole) {
      take_end(found.status, bytes.substr(at + found.size));
    } else {
      wait_with({}, std::string(bytes.substr(at)));
    }
    return;
  }
  // What nothing holds goes on straight from the read.
  hand_on(bytes);
}

void EndedStream::release() {
  if (!holds()) return;
  hand_on(held_);
  wait_with(released_ + held_, {});
}

std::optional<std::uint8_t> EndedStream::finish() {
  // A cut answer passes all the command printed: a line end it may have
  // printed last, not the beginning of vorn's own end.
  if (!status_ && holds()) hand_on(held_);
  wait_with({}, {});
  carry_.finish(on_output_);
  return status_;
}

EitherStop::EitherStop(const std::stop_token& first, const std::stop_token& second)
    : first_(first, [this] { source_.request_stop(); }),
      second_(second, [this] { source_.request_stop(); }) {}

namespace {

// How long a line end that may begin the answer's end waits for the token
// that would make it the end before it goes on as output. The end's line end
// and token come in one write on the headset, so they arrive apart only
// where a transport splits a piece, and then moments apart.
constexpr std::chrono::milliseconds kEndHold{50};

// Once an answer's end has come, what follows it goes on until kAfterEnd
// passes without a byte: then `done` asks the way of running the line to end
// it. A job that keeps writing is never cut while it writes; one that keeps
// the stream open and silent (`logcat > FILE &`) holds nothing up. The timer
// is a thread of its own, started when the end comes, ended with the run.
class AfterEnd {
 public:
  AfterEnd() : due_(mutex_, [this] { done_.request_stop(); }) {}
  ~AfterEnd() { due_.stop(); }
  AfterEnd(const AfterEnd&) = delete;
  AfterEnd& operator=(const AfterEnd&) = delete;

  std::stop_token done() const { return done_.get_token(); }
  // The end has come; `after` bytes came with it.
  void came(std::uint64_t after = 0) {
    std::lock_guard lock(mutex_);
    if (came_) return;
    came_ = true;
    sent_ += after;
    due_.set(platform::DueCall::Clock::now() + kAfterEnd);
  }
  // Bytes came (of either output); counted once the end has come, each
  // putting off the end of what follows it.
  void moved(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (!came_ || done_.stop_requested()) return;
    sent_ += bytes;
    due_.set(platform::DueCall::Clock::now() + kAfterEnd);
  }
  // The silence ended a stream that had carried a job's output: what the
  // job writes later is lost, which the user is told.
  bool cut_a_job() const {
    std::lock_guard lock(mutex_);
    return done_.stop_requested() && sent_ > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::stop_source done_;
  bool came_ = false;
  std::uint64_t sent_ = 0;
  // Last: its thread ends before the members it calls on go.
  platform::DueCall due_;
};

// Both outputs of a streamed answer, handed on as they come and in the order
// they come: what is held of either (a bare line end of the output, the
// beginning of an error line that may hold the eval's word) goes on before
// the other's next piece, and once it has waited kEndHold for more. The
// runner's thread hands the outputs in; a timer thread of its own
// (platform::DueCall), started when something is first held, hands on what
// waited. Every sink is called under one lock, so the two outputs never
// interleave within a piece; a sink's failure on the timer's thread is thrown
// on the runner's next call.
class LiveOutputs {
 public:
  // `err_shown`: standard error goes where the output goes (else it is
  // only kept for the failure's words, and the output need not give way).
  LiveOutputs(const AnswerEnd& end, const std::function<void(std::string_view)>& out,
              const std::function<void(std::string_view)>& err, bool err_shown, Decoding decoding)
      : out_(end, out, decoding),
        err_(err),
        err_shown_(err_shown),
        decoding_(decoding),
        err_sink_([this](std::string_view bytes) { hand_on_err(bytes); }),
        release_(mutex_, [this] {
          out_.release();
          err_words_.release(err_sink_);
        }) {}
  ~LiveOutputs() { release_.stop(); }
  LiveOutputs(const LiveOutputs&) = delete;
  LiveOutputs& operator=(const LiveOutputs&) = delete;

  void out(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    release_.rethrow();
    // The error line that waited came first.
    if (err_shown_) err_words_.release(err_sink_);
    const bool was_ended = out_.ended();
    out_.add(bytes);
    if (was_ended) {
      after_end_.moved(bytes.size());
    } else if (out_.ended()) {
      after_end_.came(out_.after_end());
    }
    hold_while_held();
  }

  void err(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    release_.rethrow();
    // Standard error came after what is held: the command is still running,
    // and what is held is its own output, which the error output follows.
    if (err_shown_) out_.release();
    after_end_.moved(bytes.size());
    err_words_.add(bytes, err_sink_);
    hold_while_held();
  }

  bool ended() {
    std::unique_lock lock(mutex_);
    return out_.ended();
  }

  std::stop_token done() const { return after_end_.done(); }
  // Whether the wait after the end ended a job's output (AfterEnd::cut_a_job).
  bool cut_a_job() const { return after_end_.cut_a_job(); }

  // Once the run is over: the status the end carried, everything before it
  // handed on.
  std::optional<std::uint8_t> finish() {
    release_.stop();
    release_.rethrow();
    err_words_.finish(err_sink_);
    err_carry_.finish(err_);
    return out_.finish();
  }

 private:
  void hand_on_err(std::string_view bytes) {
    if (decoding_ == Decoding::Bytes) {
      err_(bytes);
    } else {
      err_carry_.add(bytes, err_);
    }
  }
  void hold_while_held() {
    if (!out_.holds() && !err_words_.holds()) {
      release_.clear();
      return;
    }
    release_.set(platform::DueCall::Clock::now() + kEndHold);
  }

  std::mutex mutex_;
  EndedStream out_;
  const std::function<void(std::string_view)>& err_;
  const bool err_shown_;
  const Decoding decoding_;
  EvalWords err_words_;
  const EvalWords::Sink err_sink_;
  TextCarry err_carry_;
  AfterEnd after_end_;
  // Last: its thread ends before the members it calls on go.
  platform::DueCall release_;
};

// What vorn says on standard error when the wait after an answer's end cut
// the output of a job the command left running.
constexpr std::string_view kJobCutNote =
    "vorn: a job the command left running sent nothing for 2 s, so what it writes later is "
    "not shown (to keep a job's output: nohup COMMAND > FILE &)\n";

// What a line run inside an end gave: the status its end carried, if it
// came, and the transport's.
struct EndedRun {
  std::optional<std::uint8_t> ended;
  std::optional<int> exit_status;
};

// The longest device line a shell request carries: a host request holds at
// most wire::kRequestMax bytes, the shell service's name and the line. The
// built-in client names wire::kShellV2Service; the adb executable puts the
// terminal type it was given in the name too ("shell,v2,TERM=xterm,raw:"),
// so the room left beside the longer name is the one that fits both.
std::size_t device_line_max() {
  std::size_t name = wire::kShellV2Service.size();
  if (const auto term = platform::env_text("TERM")) {
    name += std::string_view("TERM=,").size() + term->size();
  }
  return wire::kRequestMax - std::min(name, wire::kRequestMax);
}

// `command` inside `end`, refused before anything is sent when it is longer
// than a shell request carries, in the sizes the user can act on: the
// command once quoted, and the most of it that fits beside the end.
std::string device_line(const AnswerEnd& end, const std::string& command) {
  std::string line = end.around(command);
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
  const AnswerEnd end;
  const std::string line = device_line(end, request.command);
  EndedRun ran;
  {
    LiveOutputs live(end, out_sink, err_sink, static_cast<bool>(sinks.err), request.decoding);
    try {
      ran.exit_status = run(line, request.input,
                            {[&live](std::string_view bytes) { live.out(bytes); },
                             [&live](std::string_view bytes) { live.err(bytes); },
                             [&live] { return live.ended(); }, live.done()});
    } catch (...) {
      // What came goes on before the failure is told.
      live.finish();
      throw;
    }
    ran.ended = live.finish();
    // After all the job's output that went on, as its last line.
    if (sinks.err && live.cut_a_job()) sinks.err(kJobCutNote);
  }
  // The output went on as it came: only the error output can say more.
  const Outcome outcome = judge(ran.ended, ran.exit_status, "", kept_err, request.other);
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
  const AnswerEnd end;
  // Both outputs kept whole up to kWholeReplyMax, the end besides.
  std::string out, err;
  auto keep = [](std::string& kept, std::size_t most) {
    return [&kept, most](std::string_view bytes) {
      if (bytes.size() > most - std::min(most, kept.size())) throw AdbError::reply_too_large(most);
      kept.append(bytes);
    };
  };
  const auto keep_out = keep(out, kWholeReplyMax + end.span());
  const auto keep_err = keep(err, kWholeReplyMax);
  // Whether the end has come, looked for in what is new (and the end's
  // length before it, where a piece may have cut it).
  bool ended = false;
  AfterEnd after_end;
  const std::optional<int> exit_status =
      run(device_line(end, request.command), request.input,
          {[&](std::string_view bytes) {
             const std::size_t from = out.size() - std::min(out.size(), end.span());
             keep_out(bytes);
             if (ended) {
               after_end.moved(bytes.size());
               return;
             }
             if (out.find(end.token(), from) == std::string::npos) return;
             ended = end.read(out).has_value();
             if (ended) after_end.came();
           },
           [&](std::string_view bytes) {
             keep_err(bytes);
             after_end.moved(bytes.size());
           },
           [&ended] { return ended; }, after_end.done()});
  const auto answer = end.read(out);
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
