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

std::string AdbBackend::shell_answer(const std::string& command, CallLimits limits) {
  const AnswerEnd end;
  std::string out;
  try {
    out = shell(end.around(command), limits);
  } catch (const AdbError& e) {
    // A failed command's text is its error output, else its output, which
    // then ends with the end: the text is what the command printed.
    if (!e.is_device_answer()) throw;
    const auto failed = end.read(e.text());
    if (!failed) throw;
    throw AdbError::device_command_failed(std::string(failed->output), failed->status);
  }
  const auto answer = end.read(out);
  if (!answer) throw AdbError::command_failed(std::string(kAnswerCutText));
  // A device line exits with the command's status and fails in the backend;
  // only a headset without the shell protocol, which sends no status, has
  // its failure told here, its error output mixed into the output.
  if (answer->status != 0) {
    throw AdbError::device_command_failed(failure_text(*answer), answer->status);
  }
  return std::string(answer->output);
}

std::string AdbBackend::getprop(const std::string& name, CallLimits limits) {
  return std::string(trim(shell_answer("getprop " + util::shell_quote(name), limits)));
}

void AdbBackend::setprop(const std::string& name, const std::string& value, CallLimits limits) {
  shell("setprop " + util::shell_quote(name) + " " + util::shell_quote(value), limits);
}

void AdbBackend::shell_stream(const std::string& command,
                              const std::function<void(std::string_view)>& on_text,
                              CallLimits limits) {
  on_text(shell(command, limits));
}

std::vector<DeviceInfo> AdbBackend::devices(CallLimits limits) {
  return parse_devices_output(execute_text({"devices", "-l"}, limits));
}

void AdbBackend::logcat_stream(const std::vector<std::string>& args,
                               const std::function<void(std::string_view)>& on_text,
                               CallLimits limits) {
  on_text(logcat(args, limits));
}

}  // namespace vorn::adb
