/*
 * Asks questions on the output stream and reads the answers from the input stream. Each prompt
 * ends in one of two readers, plain or secret, which flush the question first and then check what
 * was read. Yes/no and choice questions skip the reading when there is no terminal.
 */
#include "commands/setup_prompts.hpp"

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include "platform/prompt.hpp"
#include "util/decimal.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::commands {

namespace {

// Clears echo alone; line editing stays on, so the terminal still delivers whole lines.
void echo_off(termios& mode) { mode.c_lflag &= ~static_cast<tcflag_t>(ECHO); }

void flush(std::ostream& out) {
  // The question has no newline at its end, so without this it might stay unseen while the read
  // blocks.
  out.flush();
  if (!out) {
    try {
      // Thrown and caught at once so that `throw_with_nested` has a cause to attach.
      throw Error("the output stream failed");
    } catch (...) {
      std::throw_with_nested(Error("Failed to flush stdout"));
    }
  }
}

}  // namespace

std::string SetupConsole::read_answer() {
  flush(out_);
  std::string line;
  // End of input leaves the line empty and is no error, so it counts as an empty answer.
  std::getline(in_, line);
  check_answer(line);
  return std::string(trim(line));
}

util::SecretText SetupConsole::read_secret_answer() {
  flush(out_);
  // A character at a time straight into the secret: no buffer of the line's
  // own, nor a trimmed copy of it, is ever freed with the secret in it.
  util::SecretText line;
  line.reserve(64);
  for (char c; in_.get(c) && c != '\n';) line.append(std::string_view(&c, 1));
  check_answer(line.view());
  return util::SecretText(trim(line.view()));
}

void SetupConsole::check_answer(std::string_view line) const {
  if (in_.bad() || !util::is_valid_utf8(line)) {
    try {
      throw Error(in_.bad() ? "the input stream failed" : "stream did not contain valid UTF-8");
    } catch (...) {
      std::throw_with_nested(Error("Failed to read stdin"));
    }
  }
}

std::string SetupConsole::prompt_line(std::string_view prompt) {
  out_ << prompt << ": ";
  return read_answer();
}

util::SecretText SetupConsole::prompt_secret(std::string_view prompt) {
  out_ << prompt << ": ";
  if (!terminal_ || !echo_control_) return read_secret_answer();
  util::SecretText answer;
  {
    // The inner block ends this guard's life before the newline is printed.
    platform::TerminalMode quiet(echo_off, TCSAFLUSH);
    answer = read_secret_answer();
  }
  // The user's Enter was not echoed, so the line is ended here.
  out_ << "\n";
  return answer;
}

bool SetupConsole::prompt_yes_no(std::string_view prompt, bool default_yes) {
  if (!terminal_) return default_yes;
  std::string answer = prompt_line(fmt::format("{} {}", prompt, default_yes ? "[Y/n]" : "[y/N]"));
  if (answer.empty()) return default_yes;
  std::string lower = unicode_lower(answer);
  // Anything else counts as no, even where the default is yes.
  return lower == "y" || lower == "yes";
}

std::size_t SetupConsole::prompt_choice(std::string_view prompt,
                                        const std::vector<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i)
    out_ << fmt::format("  [{}] {}\n", i + 1, items[i]);
  out_ << "\n";
  // The list is still shown, and its first item is taken. Callers index with the result, so
  // `items` must not be empty.
  if (!terminal_) return 0;
  while (true) {
    std::string answer = prompt_line(fmt::format("{} [1-{}] (default: 1)", prompt, items.size()));
    if (answer.empty()) return 0;
    auto n = util::parse_u64(answer);  // digits, an optional "+"
    // With 3 items, "3" returns 2, while "0", "4" and "x" ask again.
    if (n && *n >= 1 && *n <= items.size()) return static_cast<std::size_t>(*n - 1);
    out_ << fmt::format("Please enter a number between 1 and {}.\n", items.size());
  }
}

}  // namespace vorn::commands
