// The end of a device command's answer: a line that only the device shell,
// once the command has ended, can print, carrying the command's exit status.
// adb ends a shell exchange that the headset's side cut short (its stream or
// its connection closed before the exit status) as if the command had
// succeeded, and a headset without the shell protocol sends no exit status
// at all; an answer is whole only when this line ended it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "adb/wire/error.hpp"

namespace vorn::adb {

class AdbError;

// What an answer held around its end line, and the command's exit status:
// the output before the end, and what came after it (the output of a job
// the command left running, which a device passes on until every writer of
// the output has gone).
struct EndedAnswer {
  std::string_view before;
  std::string_view after;
  std::uint8_t status = 0;

  // The command's output: all of it but the end.
  std::string output() const { return std::string(before) + std::string(after); }
  bool operator==(const EndedAnswer&) const = default;
};

// How text, from a given byte on, stands to an end: it is not the end, it
// begins as the end does and more bytes may make it one, or it is the whole
// end (`size` bytes of it, carrying `status`).
struct EndMatch {
  enum class Kind { None, Begun, Whole };
  Kind kind = Kind::None;
  std::size_t size = 0;
  std::uint8_t status = 0;
};

// What a command run on the headset answered, read whole: its two outputs
// (the end taken off; standard error empty where the headset sends it with
// the output) and its exit status.
struct ShellAnswer {
  std::string out;
  std::string err;
  std::uint8_t status = 0;

  bool operator==(const ShellAnswer&) const = default;
};

class AnswerEnd {
 public:
  // A fresh end: 32 hexadecimal digits from the kernel's random source, so
  // that no output (an app's log line, a file's name) can hold it.
  AnswerEnd();
  // An end with the given token, for tests.
  explicit AnswerEnd(std::string token) : token_(std::move(token)) {}

  const std::string& token() const { return token_; }

  // The device line that runs `command` and then prints the end: a line end
  // (so that the end starts a line whether or not the output ended one), the
  // token, ":" and the command's exit status, then a line end; the line then
  // exits with that status, so failures keep their words. The command
  // reaches the shell as one quoted word that `eval` reads in a subshell, so
  // that any text stays the command it is: one that ends in ";", "&", a
  // comment, a line end, a backslash or a here-text, or that is empty; one
  // whose `exit N` or `exec` ends only the subshell, whose status N the end
  // then carries, as adb reports it; and one the shell refuses (a stray
  // ")"), of which nothing runs and whose status is the shell's.
  std::string around(std::string_view command) const;

  // How `text`, from its first byte on, stands to this end: a line end
  // ("\n", or a terminal's "\r\n"), the token, ":", a status of 0 to 255 and
  // a line end of the same form. A beginning is what the end's first bytes
  // are (a lone "\r" included); anything else (another token, a status no
  // shell gives, line ends of two forms) is none.
  EndMatch match(std::string_view text) const;

  // The answer `out` holds, when this end is in it, wherever it comes: the
  // output before the end and after it, and the status it carries. The end
  // starts a line of its own (its line end is the one printed before the
  // token, and belongs to the end). Nothing when `out` holds no whole end
  // (an answer cut short, an end of another token, one in the middle of a
  // line or without its status). The one reader of an end read whole;
  // EndedStream finds it by the same `match` as the output streams in.
  std::optional<EndedAnswer> read(std::string_view out) const;

  // The longest an end can be: its two line ends, the token, ":" and three
  // digits.
  std::size_t span() const { return token_.size() + 8; }

 private:
  std::string token_;
};

// The error output of a line run inside an end, with the "eval: " taken out
// that dash writes after its place in each error of a text run through eval
// ("sh: 1: eval: Syntax error: \")\" unexpected"), so that the user reads the
// words the shell gives for the line alone ("sh: 1: Syntax error: …"). Only
// the beginning of a line that may still turn out to be such a place waits:
// for the bytes that tell, or until the caller releases it (a prompt).
class EvalWords {
 public:
  using Sink = std::function<void(std::string_view)>;
  void add(std::string_view bytes, const Sink& sink);
  // Whether the beginning of a line waits.
  bool holds() const { return !pending_.empty(); }
  // Hands on what waits, as it came.
  void release(const Sink& sink);
  void finish(const Sink& sink) { release(sink); }
  // All of `err` so.
  static std::string without(std::string_view err);

 private:
  std::string pending_;
  bool at_line_start_ = true;
};

// How a caller takes an exit status other than 0: as the command's failure
// (the rule), or as part of its answer, which the caller then reads itself
// (grep and pidof exit 1 when they find nothing).
enum class OtherStatus { Fails, Answers };

// How one exchange came out, judged once for every way a headset is asked:
// `whole` when the answer ended with its end and its status is one the
// caller takes (`status`); else `failure` says why, in the one set of words:
// the command's error output, else its output, else "command exited with
// status N", else kAnswerCutText for an answer that ended without its end
// while nothing said it failed (adb 29 ends such an exchange as a success).
// No line end of the headset's ends the words. `status` is the command's,
// when it is known.
struct Outcome {
  bool whole = false;
  std::optional<std::uint8_t> status;
  std::string failure;
  bool cut = false;

  // The failure as the error of a device operation: the cut is
  // CommandFailed(kAnswerCutText), a command's failure is the device's answer
  // (AdbError::device_command_failed) carrying its status.
  AdbError error() const;
};

// The judgement: `ended` is the status of the end the output held (AnswerEnd::read,
// EndedStream::finish), `exit_status` the transport's own word (adb's exit
// status, the shell protocol's; none where it carries none). A transport
// status other than 0 without an end is the line's status (a shell that
// could not run it, one that was killed: 128+N), a failure unless `other`
// takes it; with an end, the end's status counts unless it is 0 and the
// transport's is not. `out` and `err` are the
// outputs before the end, as bytes or text.
Outcome judge(std::optional<std::uint8_t> ended, std::optional<int> exit_status,
              std::string_view out, std::string_view err, OtherStatus other = OtherStatus::Fails);

// The words of a failed command: its error output, else its output (a few
// lines of it, binary data only named: util::text_excerpt), then " (exit
// status N)" when N is not 0; else "command exited with status N". Without
// the final line end of the command's.
std::string failure_words(std::string_view out, std::string_view err, int status);

// The lines grep found, from its answer asked with OtherStatus::Answers: its
// output with status 0, none with status 1 and not a word (it found none).
// A status of 1 with words is a failure that told its cause (the command
// before the pipe could not run), not an empty find, and so is every other
// status: AdbError DeviceCommandFailed with the words. pidof and which
// answer the same way.
std::string found_lines(const ShellAnswer& answer);

// Whether the package manager said its request succeeded: a line of
// `output` is "Success" alone (its line end "\n" or "\r\n"), as adb reads an
// install's answer. A refusal that names the word ("Failure [...: Success
// flag missing]") is none.
bool says_success(std::string_view output);

// The words of an answer that ended without its end line, for an error: the
// built-in client's words for a shell stream cut before its exit status.
using wire::kAnswerCutText;

}  // namespace vorn::adb
