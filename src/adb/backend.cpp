#include "adb/backend.hpp"

#include <algorithm>

#include "adb/answer_end.hpp"
#include "adb/error.hpp"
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

}  // namespace

std::optional<std::string> environment_serial() {
  auto serial = platform::env_text("ANDROID_SERIAL");
  if (!serial || serial->empty()) return std::nullopt;
  return serial;
}

void WholeLines::hand_on_text(std::string_view bytes) {
  // Text that is already well-formed, as logs nearly always are, goes on
  // without being copied.
  if (util::is_valid_utf8(bytes)) {
    on_text_(bytes);
  } else {
    on_text_(util::utf8_lossy(bytes));
  }
}

void WholeLines::hand_on(std::size_t count) {
  hand_on_text(std::string_view(pending_).substr(0, count));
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
      hand_on_text(part.substr(0, end + 1));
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

void EndedStream::release(std::size_t count) {
  if (count == 0) return;
  // A character split between two pieces is decoded once it is whole.
  carry_.append(held_, 0, count);
  held_.erase(0, count);
  last_line_ -= std::min(last_line_, count);
  const std::size_t tail = incomplete_tail(carry_);
  const std::string_view text = std::string_view(carry_).substr(0, carry_.size() - tail);
  if (!text.empty()) {
    if (util::is_valid_utf8(text)) {
      on_text_(text);
    } else {
      on_text_(util::utf8_lossy(text));
    }
  }
  carry_.erase(0, carry_.size() - tail);
}

bool EndedStream::may_be_end_line(std::string_view line, bool complete) const {
  const std::string_view token = end_.token();
  if (!complete && line.size() <= token.size()) return token.starts_with(line);
  if (!line.starts_with(token)) return false;
  std::string_view rest = line.substr(token.size());
  if (rest.empty()) return !complete;
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  // The "\r" of a terminal's line end that has not come whole.
  if (!complete && rest.ends_with('\r')) rest.remove_suffix(1);
  if (rest.size() > 3) return false;
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return !complete || !rest.empty();
}

void EndedStream::add(std::string_view bytes) {
  const std::size_t old = held_.size();
  held_.append(bytes);
  const bool complete = held_.ends_with('\n');
  std::size_t body_end = complete ? held_.size() - 1 : held_.size();
  if (complete && body_end > 0 && held_[body_end - 1] == '\r') --body_end;
  // Where the last line starts: only the new bytes, and a line end that was
  // last before them, can hold a later line end than the one known.
  const std::size_t from = old == 0 ? 0 : old - 1;
  if (body_end > from) {
    const auto found = std::string_view(held_).substr(from, body_end - from).rfind('\n');
    if (found != std::string_view::npos) last_line_ = from + found + 1;
  }
  const std::string_view line =
      std::string_view(held_).substr(last_line_, body_end - std::min(body_end, last_line_));
  std::size_t keep_from;
  if (last_line_ > 0 && may_be_end_line(line, complete)) {
    // The line end before the last line, the line, and its own line end
    // may be the end.
    keep_from = last_line_ - 1;
    if (keep_from > 0 && held_[keep_from - 1] == '\r') --keep_from;
  } else if (complete) {
    // A line that is no end: only its line end may still begin the end.
    keep_from = body_end;
  } else {
    // Half a line waits for its line end, which tells that it was whole;
    // one longer than an end line can be goes on in pieces that keep their
    // characters whole, so that memory stays bounded.
    keep_from = last_line_;
    if (held_.size() - keep_from > WholeLines::kMaxPiece) {
      keep_from = held_.ends_with('\r') ? held_.size() - 1 : held_.size();
    }
  }
  release(keep_from);
}

std::optional<std::uint8_t> EndedStream::finish() {
  std::optional<std::uint8_t> status;
  if (const auto ended = end_.read(held_)) {
    status = ended->status;
    release(ended->output.size());
  } else if (held_.ends_with('\n')) {
    // A whole line that was not the end.
    release(held_.size());
  } else {
    // Half a line of an answer cut short is no line of it; its line end is.
    release(last_line_);
  }
  held_.clear();
  last_line_ = 0;
  if (!carry_.empty()) on_text_(util::utf8_lossy(carry_));
  carry_.clear();
  return status;
}

namespace {

// Both outputs kept whole up to kWholeReplyMax.
struct KeptOutputs {
  std::string out;
  std::string err;

  static std::function<void(std::string_view)> into(std::string& kept) {
    return [&kept](std::string_view text) {
      if (text.size() > kWholeReplyMax - std::min(kWholeReplyMax, kept.size())) {
        throw AdbError::reply_too_large();
      }
      kept.append(text);
    };
  }
};

}  // namespace

namespace {

// What a line run inside an end gave: the status its end carried, if it
// came, and the transport's.
struct EndedRun {
  std::optional<std::uint8_t> ended;
  std::optional<int> exit_status;
};

// `command` run inside a fresh end, its output handed to `out_sink` up to
// the end and its error output to `err_sink`, in whole lines. What was whole
// is handed on before a failure of the run is told.
EndedRun run_ended(const LineRunner& run, const std::string& command,
                   const std::function<void(std::string_view)>& out_sink,
                   const std::function<void(std::string_view)>& err_sink) {
  const AnswerEnd end;
  EndedStream out(end, out_sink);
  WholeLines err(err_sink);
  std::optional<int> exit_status;
  try {
    exit_status = run(end.around(command), {[&out](std::string_view bytes) { out.add(bytes); },
                                            [&err](std::string_view bytes) { err.add(bytes); },
                                            [&out] { return out.ended(); }});
  } catch (...) {
    out.finish();
    err.finish();
    throw;
  }
  const auto ended = out.finish();
  err.finish();
  return {ended, exit_status};
}

}  // namespace

std::uint8_t ask_streamed_through(const LineRunner& run, const std::string& command,
                                  const OutputSinks& sinks, OtherStatus other) {
  const std::function<void(std::string_view)> out_sink =
      sinks.out ? sinks.out : [](std::string_view) {};
  // Standard error is handed on in lines; without a sink its start is kept.
  std::string kept_err;
  const std::function<void(std::string_view)> err_sink =
      sinks.err ? sinks.err : [&kept_err](std::string_view text) {
        kept_err.append(
            text.substr(0, kKeptErrorOutput - std::min(kKeptErrorOutput, kept_err.size())));
      };
  const EndedRun ran = run_ended(run, command, out_sink, err_sink);
  // The output went on as it came: only the error output can say more.
  const Outcome outcome = judge(ran.ended, ran.exit_status, "", kept_err, other);
  if (!outcome.whole) throw outcome.error();
  return *outcome.status;
}

ShellAnswer ask_through(const LineRunner& run, const std::string& command, OtherStatus other) {
  KeptOutputs kept;
  const EndedRun ran =
      run_ended(run, command, KeptOutputs::into(kept.out), KeptOutputs::into(kept.err));
  const Outcome outcome = judge(ran.ended, ran.exit_status, kept.out, kept.err, other);
  if (!outcome.whole) throw outcome.error();
  return ShellAnswer{std::move(kept.out), std::move(kept.err), *outcome.status};
}

std::uint8_t AdbBackend::ask_streamed(const std::string& command, const OutputSinks& sinks,
                                      OtherStatus other, CallLimits limits) {
  return ask_streamed_through(
      [&](const std::string& line, const OutputSinks& raw) { return run_line(line, raw, limits); },
      command, sinks, other);
}

ShellAnswer AdbBackend::ask(const std::string& command, OtherStatus other, CallLimits limits) {
  return ask_through(
      [&](const std::string& line, const OutputSinks& raw) { return run_line(line, raw, limits); },
      command, other);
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
