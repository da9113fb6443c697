#include "adb/backend.hpp"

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
  lines_.add(std::string_view(held_).substr(0, count));
  held_.erase(0, count);
}

void EndedStream::add(std::string_view bytes) {
  const std::size_t old = held_.size();
  held_.append(bytes);
  // The line that may yet be the end is the last one, complete or not; the
  // line end before it is the end's own until more follows. Only the new
  // bytes, and a line end that was last before them, can hold a later one.
  const std::size_t last = held_.ends_with('\n') ? held_.size() - 1 : held_.size();
  const std::size_t from = old == 0 ? 0 : old - 1;
  if (last > from) {
    const auto found = std::string_view(held_).substr(from, last - from).rfind('\n');
    if (found != std::string_view::npos) {
      const std::size_t before = from + found;
      release(before > 0 && held_[before - 1] == '\r' ? before - 1 : before);
    }
  }
  // An end line is short: a longer last line is output, handed on in pieces
  // that keep their characters whole (WholeLines); a line end after it may
  // still be the end's.
  if (held_.size() > WholeLines::kMaxPiece) {
    const std::size_t keep = held_.ends_with("\r\n") ? 2 : held_.ends_with('\n') || held_.ends_with('\r') ? 1 : 0;
    release(held_.size() - keep);
  }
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
    const auto end = held_.rfind('\n');
    if (end != std::string::npos) release(end + 1);
  }
  held_.clear();
  lines_.finish();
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

// The most of a streamed command's error output kept for its failure's words.
constexpr std::size_t kKeptErrorOutput = 64 * 1024;

}  // namespace

std::uint8_t ask_streamed_through(const LineRunner& run, const std::string& command,
                                  const OutputSinks& sinks, OtherStatus other) {
  const AnswerEnd end;
  const std::function<void(std::string_view)> out_sink =
      sinks.out ? sinks.out : [](std::string_view) {};
  EndedStream out(end, out_sink);
  // Standard error is handed on in lines; without a sink its start is kept.
  std::string kept_err;
  const std::function<void(std::string_view)> err_sink =
      sinks.err ? sinks.err : [&kept_err](std::string_view text) {
        kept_err.append(
            text.substr(0, kKeptErrorOutput - std::min(kKeptErrorOutput, kept_err.size())));
      };
  WholeLines err(err_sink);
  std::optional<int> exit_status;
  try {
    exit_status = run(end.around(command), {[&out](std::string_view bytes) { out.add(bytes); },
                                            [&err](std::string_view bytes) { err.add(bytes); }});
  } catch (...) {
    // What was whole is handed on before the failure is told.
    out.finish();
    err.finish();
    throw;
  }
  const auto ended = out.finish();
  err.finish();
  // The output went on as it came: only the error output can say more.
  const Outcome outcome = judge(ended, exit_status, "", kept_err, other);
  if (!outcome.whole) throw outcome.error();
  return *outcome.status;
}

ShellAnswer ask_through(const LineRunner& run, const std::string& command, OtherStatus other) {
  KeptOutputs kept;
  const AnswerEnd end;
  const auto out_sink = KeptOutputs::into(kept.out);
  const auto err_sink = KeptOutputs::into(kept.err);
  EndedStream out(end, out_sink);
  WholeLines err(err_sink);
  const auto exit_status = run(end.around(command), {[&out](std::string_view bytes) { out.add(bytes); },
                                                     [&err](std::string_view bytes) { err.add(bytes); }});
  const auto ended = out.finish();
  err.finish();
  const Outcome outcome = judge(ended, exit_status, kept.out, kept.err, other);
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
  if (answer.status == 0 && answer.out.find("Success") != std::string::npos) return;
  throw AdbError::device_command_failed(failure_words(answer.out, answer.err, answer.status),
                                        answer.status);
}

std::vector<DeviceInfo> AdbBackend::devices(CallLimits limits) {
  return parse_devices_output(execute_text({"devices", "-l"}, limits));
}

}  // namespace vorn::adb
