// The answer marker: the line the runner has the headset's shell print after
// a device command, carrying a fresh random token and the command's exit
// status. Why it is needed: adb ends a shell exchange that the headset's side
// cut short (its stream or its connection closed before the exit status) as
// if the command had succeeded, and a headset without the shell protocol
// sends no exit status at all. So an answer counts as whole only when its
// marker came.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "adb/wire/error.hpp"

namespace vorn::adb {

class AdbError;

// An answer read whole, split at its marker: the output before the marker,
// the output after it (from a job the command left running: the headset
// keeps the stream open until every writer of it has gone), and the exit
// status the marker carried.
struct MarkedAnswer {
  std::string_view before;
  std::string_view after;
  std::uint8_t status = 0;

  // The command's output: everything but the marker line.
  std::string output() const { return std::string(before) + std::string(after); }
  bool operator==(const MarkedAnswer&) const = default;
};

// Whether text, from a given byte on, is the marker: not the marker
// (None); the start of one, which more bytes may complete (Partial); or the
// whole marker, `size` bytes long and carrying `status` (Whole).
struct MarkerMatch {
  enum class Kind { None, Partial, Whole };
  Kind kind = Kind::None;
  std::size_t size = 0;
  std::uint8_t status = 0;
};

// What a command run on the headset answered, read whole: its two outputs
// (without the marker; standard error is empty where the headset sends it
// mixed into the output) and its exit status.
struct ShellAnswer {
  std::string out;
  std::string err;
  std::uint8_t status = 0;

  bool operator==(const ShellAnswer&) const = default;
};

class AnswerMarker {
 public:
  // A marker with a fresh token: 32 hexadecimal digits from the kernel's
  // random source, so that no output (an app's log line, a file's name) can
  // contain it by chance.
  AnswerMarker();
  // A marker with the given token, for tests.
  explicit AnswerMarker(std::string token) : token_(std::move(token)) {}

  const std::string& token() const { return token_; }

  // The device line that runs `command` and then prints the marker: a line
  // end (so that the marker starts a line whether or not the output ended
  // one), the token, ":" and the command's exit status, then a line end. The
  // line then exits with that status, so failures keep their words. The
  // command reaches the shell as one quoted word that `eval` reads in a
  // subshell, so that any text runs exactly as the shell would run it alone:
  // one that ends in ";", "&", a comment, a line end, a backslash or a
  // here-text, or that is empty; one whose `exit N` or `exec` ends only the
  // subshell, whose status N the marker then carries, as adb reports it; and
  // one the shell refuses (a stray ")"), of which nothing runs and whose
  // status is the shell's.
  std::string around(std::string_view command) const;

  // Whether `text`, from its first byte on, is this marker: a line end ("\n",
  // or a terminal's "\r\n"), the token, ":", a status of 0 to 255 and a line
  // end of the same form. Partial when `text` is the marker's first bytes (a
  // lone "\r" included); anything else (another token, a status no shell
  // gives, line ends of two forms) is None.
  MarkerMatch match(std::string_view text) const;

  // The answer in `out`, split at this marker wherever it comes: the output
  // before and after it, and the status it carries. The marker starts a line
  // of its own (the line end printed before the token belongs to the
  // marker). Nothing when `out` has no whole marker (an answer cut short, a
  // marker with another token, one in the middle of a line or without its
  // status). This reads answers kept whole; MarkerScanner finds the marker
  // with the same `match` while the output streams in.
  std::optional<MarkedAnswer> read(std::string_view out) const;

  // The longest the marker can be: its two line ends, the token, ":" and
  // three digits.
  std::size_t span() const { return token_.size() + 8; }

 private:
  std::string token_;
};

// Removes the "eval: " that dash writes into each error about a text run
// through eval ("sh: 1: eval: Syntax error: \")\" unexpected") from the error
// output of a marked line, so that the user reads what the shell says of the
// line alone ("sh: 1: Syntax error: …"). Only the start of a line that may
// still turn out to be such an error is kept back (pending): until the bytes
// that decide it come, or until the caller passes it on (it may be a prompt
// that waits for input).
class EvalWords {
 public:
  using Sink = std::function<void(std::string_view)>;
  void add(std::string_view bytes, const Sink& sink);
  // Whether the start of a line is pending.
  bool line_start_pending() const { return !pending_.empty(); }
  // Writes the pending start of a line to `sink`, unchanged.
  void pass_line_start(const Sink& sink);
  void finish(const Sink& sink) { pass_line_start(sink); }
  // `err` with every such "eval: " removed.
  static std::string without(std::string_view err);

 private:
  std::string pending_;
  bool at_line_start_ = true;
};

// How a caller takes an exit status other than 0: as the command's failure
// (the rule), or as part of its answer, which the caller then reads itself
// (grep and pidof exit 1 when they find nothing).
enum class OtherStatus { Fails, Answers };

// How one exchange came out, judged the same way whichever way the headset
// was asked: `whole` when the answer had its marker and its status is one
// the caller takes (`status`); else `failure` says why, always in the same
// words: the command's error output, else its output, else "command exited
// with status N", else kAnswerCutText for an answer that ended without its
// marker while nothing said it failed (adb 29 ends such an exchange as a
// success).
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

// Judges one exchange. `marker_status` is the status the marker carried, if
// one came (AnswerMarker::read, MarkerScanner::finish); `exit_status` is what
// the transport itself reported (adb's exit status, the shell protocol's; none
// where it reports none). Without a marker, a transport status other than 0
// is the line's status (a shell that could not run it, or one that was
// killed: 128+N), a failure unless `other` takes it; with a marker, the
// marker's status counts unless it is 0 and the transport's is not. `out` and
// `err` are the outputs without the marker, as bytes or text.
Outcome judge(std::optional<std::uint8_t> marker_status, std::optional<int> exit_status,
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

// The error text of an answer that ended without its marker: the built-in
// client's words for a shell stream cut before its exit status.
using wire::kAnswerCutText;

}  // namespace vorn::adb
