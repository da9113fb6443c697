// A program run on a pseudo-terminal, as a person at a terminal runs it: it
// is the session leader of the terminal, the keys it reads are typed, the
// window can be resized, and what it writes is read back as the screen got
// it. For the tests of what vorn does with a terminal (an interactive shell,
// its raw mode and its giving back).
//
//   PtySession s({VORN_BINARY, "shell"}, env);
//   s.type("stty size\r");
//   EXPECT_TRUE(s.wait_for("24 80"));
//   EXPECT_EQ(s.wait_exit(), 0);
//
// The program is ended by its pid when the session goes.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::test {

// Where a program on a terminal reads its standard input: the terminal
// (typed into with PtySession::type), a pipe that gives `bytes` and then its
// end, or /dev/null.
struct PtyStdin {
  enum class From { Terminal, Pipe, Null };
  From from = From::Terminal;
  std::string bytes;
};

class PtySession {
 public:
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Starts argv[0] (a path) with the caller's environment changed by `env`
  // (a value to set, or nothing to remove), in `cwd` when given, on a new
  // terminal of `rows` x `cols` in the terminal's usual line mode, its
  // standard input as `input` says.
  PtySession(const std::vector<std::string>& argv, const Env& env, unsigned short rows = 24,
             unsigned short cols = 80, const std::optional<std::string>& cwd = std::nullopt,
             const PtyStdin& input = {});
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  pid_t pid() const { return pid_; }

  // Keys as a person types them ("\r" is Enter, "\x03" Ctrl-C).
  void type(std::string_view keys);
  // Reads what the program writes until `text` has come after the place of
  // the last wait that found its text, or the time is up; whether it came.
  bool wait_for(std::string_view text,
                std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The window's new size, which sends the program SIGWINCH.
  void resize(unsigned short rows, unsigned short cols);
  // The terminal's settings as they are now.
  termios mode() const;
  // Its settings before the program started: what it must give back (read
  // after the start, they may already be the program's).
  const termios& first_mode() const { return first_mode_; }
  // The terminal's foreground process group (-1 when it has none).
  pid_t foreground_group() const;
  // Waits for the program to end, reading what it writes meanwhile: its
  // exit status (128+N for a signal), or nothing when the time is up.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Reads what is written until every holder of the terminal's other side
  // has closed it (the program, and what it started on the terminal, have
  // ended): whether that came within `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // All the program wrote so far.
  const std::string& screen() const { return screen_; }

 private:
  // Reads what is there within `timeout`; false once the program's side closed.
  bool read_some(std::chrono::milliseconds timeout);

  int master_ = -1;
  pid_t pid_ = -1;
  termios first_mode_{};
  std::optional<int> status_;
  std::string screen_;
  std::size_t seen_ = 0;
};

// Whether two terminal settings are the same in every field a program sets.
bool same_mode(const termios& a, const termios& b);

}  // namespace vorn::test
