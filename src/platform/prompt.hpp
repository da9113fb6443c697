// Small interactive prompts on the terminal: drawn on standard error, keys
// read from standard input in raw mode (the terminal's settings come back
// afterwards). Escape or Ctrl-C cancels; the caller decides what that means.
#pragma once

#include <termios.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/signals.hpp"

namespace vorn::platform {

// Standard input's terminal settings, changed by `change` and applied as
// `when` says (TCSANOW, TCSAFLUSH), for as long as the object lives. The
// saved settings come back when it goes, and also when a signal ends vorn
// meanwhile: a terminal is never left without echo. Not active when standard
// input is no terminal or the change fails.
class TerminalMode {
 public:
  TerminalMode(void (*change)(termios&), int when);
  ~TerminalMode();
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;
  bool active() const { return active_; }

 private:
  termios saved_{};
  int when_;
  bool active_ = false;
  LiveTerminalSettings live_;
};

// A terminal that another program's terminal drives (a headset's shell on a
// pty): every key goes on as it is typed, nothing is echoed or turned into a
// signal here (Ctrl-C and Ctrl-Z reach that program), output goes unchanged.
void make_terminal_raw(termios& mode);

// Standard input's terminal settings as they are, put back when this goes,
// and by the signal path when vorn is ended meanwhile, whatever a child that
// runs on the terminal (adb's interactive shell) does to them. Not active
// when standard input is no terminal.
class TerminalKept {
 public:
  TerminalKept();
  ~TerminalKept();
  TerminalKept(const TerminalKept&) = delete;
  TerminalKept& operator=(const TerminalKept&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
  LiveTerminalSettings live_;
};

// Arrows (or j/k) move, space toggles, enter confirms. The chosen positions
// in list order, or nothing when cancelled or the terminal fails.
std::optional<std::vector<std::size_t>> multi_select(const std::string& message,
                                                     const std::vector<std::string>& labels,
                                                     const std::vector<bool>& preselected,
                                                     const std::string& help);

// y or n (enter takes the default). Nothing when cancelled.
std::optional<bool> confirm(const std::string& message, const std::string& help, bool default_yes);

}  // namespace vorn::platform
