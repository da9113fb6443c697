// The console questions of the setup commands: a line, yes/no, and a choice
// from a numbered list. Without a terminal on standard input the questions
// take their defaults, so the setup can run unattended.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/secret_text.hpp"

namespace vorn::commands {

class SetupConsole {
 public:
  // `echo_control`: `in` is the process's standard input, whose echo can be
  // switched off for secrets.
  SetupConsole(std::istream& in, std::ostream& out, bool input_is_terminal,
               bool echo_control = false)
      : in_(in), out_(out), terminal_(input_is_terminal), echo_control_(echo_control) {}

  // Throws vorn::Error "Failed to flush stdout" or "Failed to read stdin".
  std::string prompt_line(std::string_view prompt);
  // prompt_line without echo when standard input is a terminal; the answer
  // is a secret and leaves no copy behind.
  util::SecretText prompt_secret(std::string_view prompt);
  bool prompt_yes_no(std::string_view prompt, bool default_yes);
  std::size_t prompt_choice(std::string_view prompt, const std::vector<std::string>& items);

  bool input_is_terminal() const { return terminal_; }

 private:
  std::string read_answer();
  util::SecretText read_secret_answer();
  void check_answer(std::string_view line) const;

  std::istream& in_;
  std::ostream& out_;
  bool terminal_;
  bool echo_control_;
};

}  // namespace vorn::commands
