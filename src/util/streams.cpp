#include "util/streams.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>
#include <streambuf>
#include <system_error>

#include <ext/stdio_sync_filebuf.h>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/output.hpp"

namespace vorn {

bool colour_allowed(bool terminal) {
  const char* no_color = std::getenv("NO_COLOR");
  return terminal && !(no_color && *no_color);
}

std::string output_failure_text(int error) {
  return fmt::format("failed to write to standard output: {}", std::strerror(error));
}

int Streams::finish(int status) {
  if (flush_out()) return status;
  const int error = errno;
  err(format_error_report({output_failure_text(error)}));
  return 1;
}

void Streams::exit(int status) {
  end_command(status);
  std::abort();  // end_command does not come back
}

namespace {

// Standard input a character at a time through stdio's buffer, as std::cin
// reads it (so the two never split the input between them), except that a
// failed read throws, which the reading stream takes for an error (badbit),
// where std::cin would take it for the end of input.
class StandardInput final : public std::streambuf {
 public:
  int error() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    int c = EOF;
    for (;;) {
      errno = 0;
      c = std::getc(stdin);
      if (c != EOF || !std::ferror(stdin)) break;
      const int error = errno != 0 ? errno : EIO;
      std::clearerr(stdin);
      // A signal handled meanwhile (the terminal resized, the run resumed
      // after Ctrl-Z) is no answer either way: the read goes on.
      if (error == EINTR) continue;
      error_ = error;
      throw std::system_error(error_, std::generic_category());
    }
    if (c == EOF) return traits_type::eof();
    held_ = static_cast<char>(c);
    setg(&held_, &held_, &held_ + 1);
    return traits_type::to_int_type(held_);
  }

 private:
  char held_ = 0;
  int error_ = 0;
};

StandardInput& standard_input() {
  static StandardInput input;
  return input;
}

// The iostreams of dialogues, over stdio as the standard streams are when
// synchronised with it (every character goes straight to stdio's buffer):
// output tied to input and error as std::cin and std::cerr are, error
// unbuffered. They are made when a dialogue first asks for them, as making a
// stream sets up the C++ locales, which a command that only answers never
// needs.
struct DialogueStreams {
  __gnu_cxx::stdio_sync_filebuf<char> out_buffer{stdout};
  __gnu_cxx::stdio_sync_filebuf<char> err_buffer{stderr};
  std::ostream out{&out_buffer};
  std::ostream err{&err_buffer};
  std::istream in{&standard_input()};

  DialogueStreams() {
    err.setf(std::ios_base::unitbuf);
    err.tie(&out);
    in.tie(&out);
  }
};

class ProcessStreams final : public Streams {
 public:
  void out(std::string_view text) override { write_stdout(text); }

  void err(std::string_view text) override {
    // Whatever stdio still holds for standard output goes first, so that the
    // two streams read in the order they were written.
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

  std::ostream& out_stream() override { return dialogue().out; }
  std::ostream& err_stream() override { return dialogue().err; }
  std::istream& in() override { return dialogue().in; }
  bool out_is_terminal() const override { return ::isatty(STDOUT_FILENO) == 1; }

 protected:
  void end_command(int status) override {
    const int code = finish(status);
    std::fflush(stderr);
    // At once: neither the objects of this thread's callers nor those of the
    // whole program are torn down, while other threads may still use them.
    std::_Exit(code);
  }

  bool flush_out() override {
    errno = 0;
    bool bad = false;
    if (dialogue_made_) {
      dialogue().out.flush();
      bad = dialogue().out.bad();
    }
    // A stdio error seen earlier counts too: a write whose failure its writer
    // did not look at has still lost part of the answer.
    const bool ok = !bad && std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!ok && errno == 0) errno = EIO;
    return ok;
  }

 private:
  DialogueStreams& dialogue() {
    static DialogueStreams streams;
    dialogue_made_ = true;
    return streams;
  }

  std::atomic<bool> dialogue_made_{false};
};

}  // namespace

Streams& process_streams() {
  static ProcessStreams streams;
  return streams;
}

int input_error(const std::istream& in) {
  const int error = in.rdbuf() == &standard_input() ? standard_input().error() : 0;
  return error != 0 ? error : EIO;
}

MemoryStreams::MemoryStreams(std::string input) : in_(std::move(input)) {}

void MemoryStreams::out(std::string_view text) {
  if (out_error_ != 0) throw Error(output_failure_text(out_error_));
  out_stream_ << text;
}

void MemoryStreams::err(std::string_view text) {
  err_stream_ << text;
}

std::ostream& MemoryStreams::out_stream() {
  return out_stream_;
}
std::ostream& MemoryStreams::err_stream() {
  return err_stream_;
}
std::istream& MemoryStreams::in() {
  return in_;
}

void MemoryStreams::end_command(int status) {
  throw CommandExit{finish(status)};
}

bool MemoryStreams::flush_out() {
  if (out_error_ == 0) return true;
  errno = out_error_;
  return false;
}

}  // namespace vorn
