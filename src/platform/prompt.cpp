#include "platform/prompt.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace vorn::platform {

namespace {

// Keys one at a time, unechoed; Ctrl-C is a key the prompt reads. The
// suspend key (Ctrl-Z) still stops vorn, as in line mode: the signal path
// gives the terminal its settings back meanwhile.
void make_raw(termios& mode) {
  mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  mode.c_cc[VINTR] = _POSIX_VDISABLE;
  mode.c_cc[VQUIT] = _POSIX_VDISABLE;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
}

// Redraw: vorn was stopped and continues, the prompt is drawn again below
// what the shell wrote meanwhile.
enum class Key { Up, Down, Space, Enter, Cancel, Yes, No, Redraw, Other };

void draw(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Drops the continues that came before this prompt.
void drain_continued() {
  const int notice = continued_notice();
  char buf[64];
  while (notice >= 0 && ::read(notice, buf, sizeof buf) > 0) {
  }
}

// One key press; an Escape alone (nothing follows at once) cancels.
Key read_key() {
  const int notice = continued_notice();
  while (true) {
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {notice, POLLIN, 0}};
    if (::poll(p, notice >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return Key::Cancel;
    }
    if (notice >= 0 && p[1].revents != 0) {
      drain_continued();
      return Key::Redraw;
    }
    if (p[0].revents != 0) break;
  }
  unsigned char c = 0;
  ssize_t got;
  do {
    got = ::read(STDIN_FILENO, &c, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) return Key::Cancel;
  switch (c) {
    case ' ':
      return Key::Space;
    case '\r':
    case '\n':
      return Key::Enter;
    case 3:  // Ctrl-C
    case 4:  // Ctrl-D
      return Key::Cancel;
    case 'k':
      return Key::Up;
    case 'j':
      return Key::Down;
    case 'y':
    case 'Y':
      return Key::Yes;
    case 'n':
    case 'N':
      return Key::No;
    case 0x1b: {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) return Key::Cancel;
      unsigned char seq[2] = {0, 0};
      if (::read(STDIN_FILENO, seq, 1) != 1) return Key::Cancel;
      if (seq[0] != '[' && seq[0] != 'O') return Key::Other;
      if (::read(STDIN_FILENO, seq + 1, 1) != 1) return Key::Cancel;
      if (seq[1] == 'A') return Key::Up;
      if (seq[1] == 'B') return Key::Down;
      return Key::Other;
    }
    default:
      return Key::Other;
  }
}

}  // namespace

TerminalMode::TerminalMode(void (*change)(termios&), int when) : when_(when) {
  if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
  termios changed = saved_;
  change(changed);
  // Known to the signal path before the terminal changes.
  live_ = LiveTerminalSettings(STDIN_FILENO, saved_, changed);
  active_ = ::tcsetattr(STDIN_FILENO, when, &changed) == 0;
  if (!active_) live_.release();
}

TerminalMode::~TerminalMode() {
  if (!active_) return;
  live_.leave();
  ::tcsetattr(STDIN_FILENO, when_, &saved_);
  live_.release();
}

void make_terminal_raw(termios& mode) {
  ::cfmakeraw(&mode);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
}

TerminalKept::TerminalKept() {
  if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
  live_ = LiveTerminalSettings(STDIN_FILENO, saved_);
  active_ = true;
}

TerminalKept::~TerminalKept() {
  if (!active_) return;
  // From the background the terminal is the shell's again by now; one
  // whose session has gone (the shell that started vorn ended first) has no
  // foreground to ask about and no one else to take it back.
  const pid_t front = ::tcgetpgrp(STDIN_FILENO);
  if (front == ::getpgrp() || (front < 0 && errno == ENOTTY)) {
    ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
  }
  live_.release();
}

std::optional<std::vector<std::size_t>> multi_select(const std::string& message,
                                                     const std::vector<std::string>& labels,
                                                     const std::vector<bool>& preselected,
                                                     const std::string& help) {
  TerminalMode raw(make_raw, TCSANOW);
  if (!raw.active()) return std::nullopt;
  drain_continued();
  std::vector<bool> chosen(labels.size(), false);
  for (std::size_t i = 0; i < labels.size() && i < preselected.size(); ++i) {
    chosen[i] = preselected[i];
  }
  std::size_t cursor = 0;
  bool first = true;
  auto render = [&] {
    std::string text;
    // Back to the prompt's first line, then draw it again from there.
    if (!first) text += fmt::format("\x1b[{}F", labels.size() + 1);
    first = false;
    text += fmt::format("\x1b[J? {}\n", message);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      text += fmt::format("{} [{}] {}\n", i == cursor ? ">" : " ", chosen[i] ? "x" : " ",
                          labels[i]);
    }
    text += fmt::format("[{}]", help);
    text += "\r";
    draw(text);
  };
  render();
  while (true) {
    switch (read_key()) {
      case Key::Up:
        cursor = cursor == 0 ? labels.size() - 1 : cursor - 1;
        break;
      case Key::Down:
        cursor = cursor + 1 >= labels.size() ? 0 : cursor + 1;
        break;
      case Key::Space:
        chosen[cursor] = !chosen[cursor];
        break;
      case Key::Enter: {
        std::vector<std::size_t> out;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < labels.size(); ++i) {
          if (chosen[i]) {
            out.push_back(i);
            names.push_back(labels[i]);
          }
        }
        draw(fmt::format("\x1b[{}F\x1b[J? {} {}\n", labels.size() + 1, message,
                         fmt::join(names, ", ")));
        return out;
      }
      case Key::Cancel:
        draw(fmt::format("\x1b[{}F\x1b[J? {} <canceled>\n", labels.size() + 1, message));
        return std::nullopt;
      case Key::Redraw:
        first = true;
        break;
      default:
        continue;
    }
    render();
  }
}

std::optional<bool> confirm(const std::string& message, const std::string& help, bool default_yes) {
  TerminalMode raw(make_raw, TCSANOW);
  if (!raw.active()) return std::nullopt;
  drain_continued();
  const std::string question =
      fmt::format("? {} ({}) [{}]", message, default_yes ? "Y/n" : "y/N", help);
  draw(question);
  while (true) {
    Key key = read_key();
    if (key == Key::Redraw) draw(question);
    std::optional<bool> answer;
    if (key == Key::Yes) answer = true;
    if (key == Key::No) answer = false;
    if (key == Key::Enter) answer = default_yes;
    if (key == Key::Cancel) {
      draw("\r\x1b[K? " + message + " <canceled>\n");
      return std::nullopt;
    }
    if (answer) {
      draw("\r\x1b[K? " + message + (*answer ? " Yes\n" : " No\n"));
      return answer;
    }
  }
}

}  // namespace vorn::platform
