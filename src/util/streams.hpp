// The three streams of a command, made once by start-up and handed through
// the dispatcher to every handler, as a shell hands its builtins theirs: the
// answer goes to `out`, notes, hints and progress to `err`, replies to
// questions come from `in`. A handler never writes to the process's standard
// output by itself, so every answer fails the same way when it cannot be
// written, and a test runs a handler against MemoryStreams.
#pragma once

#include <iosfwd>
#include <sstream>
#include <string>
#include <string_view>

namespace vorn {

// Whether text for a stream may carry colour codes: the stream is a terminal
// and NO_COLOR is not set.
bool colour_allowed(bool terminal);

// The text of a command's answer that could not be written, "failed to write
// to standard output: " and the system's reason.
std::string output_failure_text(int error);

class Streams {
 public:
  virtual ~Streams() = default;

  // Writes the text whole at once (no buffer holds it back), so that a
  // streamed answer arrives as it comes and keeps its order with the notes.
  // Throws vorn::Error with output_failure_text when standard output cannot
  // take it. A reader that went away ends the process quietly instead.
  virtual void out(std::string_view text) = 0;

  // A note on standard error, after everything written to `out`. A note that
  // cannot be written is dropped: there is nowhere left to tell it.
  virtual void err(std::string_view text) = 0;

  // The same streams for dialogues that speak iostreams (prompts, the
  // headset set-up). What they hold is flushed by `finish` and `exit`.
  virtual std::ostream& out_stream() = 0;
  virtual std::ostream& err_stream() = 0;
  virtual std::istream& in() = 0;

  // True when `out` reaches a terminal.
  virtual bool out_is_terminal() const = 0;

  // The command's end: flushes what `out_stream` still holds and gives
  // `status` back, or 1 after telling on `err` that the answer could not be
  // written.
  int finish(int status);

  // Ends the command with `status` at once, without an error line and without
  // the steps that follow a command, after `finish`.
  [[noreturn]] void exit(int status);

 protected:
  // Flushes `out_stream`; false with errno set when it could not be written.
  virtual bool flush_out() = 0;
  // What `exit` does; never returns.
  virtual void end_command(int status) = 0;
};

// Standard output, standard error and standard input of this process. An
// answer that standard input cannot give (a folder, a descriptor not open for
// reading, a failing device) leaves `in` bad, not at its end: a question whose
// answer was never read is never taken as answered with its default.
Streams& process_streams();

// Why reading `in` failed once it is bad: the system's error when `in` is the
// process's standard input, else EIO.
int input_error(const std::istream& in);

// What `exit` throws on MemoryStreams: the status a handler ended its command with.
struct CommandExit {
  int status;
};

// In-memory streams for tests: `out` and `err` collect text, `in` reads the
// text given; `fail_out_with` makes every later answer fail with that
// system error, as a full disk would.
class MemoryStreams final : public Streams {
 public:
  explicit MemoryStreams(std::string input = {});

  void out(std::string_view text) override;
  void err(std::string_view text) override;
  std::ostream& out_stream() override;
  std::ostream& err_stream() override;
  std::istream& in() override;
  bool out_is_terminal() const override { return false; }

  // Everything written to `out` and `out_stream`, and to `err` and
  // `err_stream`, in order.
  std::string out_text() const { return out_stream_.str(); }
  std::string err_text() const { return err_stream_.str(); }

  void fail_out_with(int error) { out_error_ = error; }

 protected:
  bool flush_out() override;
  void end_command(int status) override;

 private:
  std::ostringstream out_stream_;
  std::ostringstream err_stream_;
  std::istringstream in_;
  int out_error_ = 0;
};

}  // namespace vorn
