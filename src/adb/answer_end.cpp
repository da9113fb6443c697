#include "adb/answer_end.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "adb/error.hpp"
#include "util/shell_quote.hpp"
#include "util/debug_text.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace vorn::adb {

namespace {

// The line end at the back of `text` ("\r\n" or "\n"), or nothing.
std::string_view line_end_of(std::string_view text) {
  if (text.ends_with("\r\n")) return "\r\n";
  if (text.ends_with('\n')) return "\n";
  return {};
}

std::optional<std::uint8_t> exit_status(std::string_view digits) {
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

AnswerEnd::AnswerEnd() {
  token_ = util::new_uuid_v4();
  std::erase(token_, '-');
}

std::string AnswerEnd::around(std::string_view command) const {
  // The command is one quoted word, which eval reads as the shell would
  // read the line alone: nothing in it (a ")") can close the subshell and
  // leave the rest to run outside it, and a text the shell refuses runs
  // not a word of it.
  return fmt::format("( eval {} ); s=$?; printf '\\n{}:%s\\n' \"$s\"; exit \"$s\"",
                     util::shell_quote(command), token_);
}

std::optional<EndedAnswer> AnswerEnd::read(std::string_view out) const {
  // Both line ends the device printed have the same form: a terminal's
  // turns each "\n" into "\r\n".
  const std::string_view line_end = line_end_of(out);
  if (line_end.empty()) return std::nullopt;
  const std::string_view rest = out.substr(0, out.size() - line_end.size());
  const auto start = rest.rfind('\n');
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(start + 1);
  if (!line.starts_with(token_) || line.size() <= token_.size() || line[token_.size()] != ':') {
    return std::nullopt;
  }
  auto status = exit_status(line.substr(token_.size() + 1));
  if (!status) return std::nullopt;
  // The line end printed before the token belongs to the end, not to the output.
  const std::string_view before = rest.substr(0, start + 1);
  if (!before.ends_with(line_end)) return std::nullopt;
  return EndedAnswer{before.substr(0, before.size() - line_end.size()), *status};
}

std::string failure_words(std::string_view out, std::string_view err, int status) {
  auto words = [](std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
  };
  auto said = [](std::string_view text) { return text.find_first_not_of(" \t") != std::string_view::npos; };
  const std::string_view chosen = said(words(err)) ? words(err) : words(out);
  if (!said(chosen)) return fmt::format("command exited with status {}", status);
  // A few lines of them: a dump that failed is not quoted whole.
  std::string text = util::text_excerpt(chosen);
  if (status != 0) text += fmt::format(" (exit status {})", status);
  return text;
}

bool says_success(std::string_view output) {
  const auto lines = split_lines(output);
  return std::ranges::find(lines, std::string_view("Success")) != lines.end();
}

std::string found_lines(const ShellAnswer& answer) {
  if (answer.status == 0) return answer.out;
  if (answer.status == 1 && trim(answer.out + answer.err).empty()) return {};
  throw AdbError::device_command_failed(failure_words(answer.out, answer.err, answer.status),
                                        answer.status);
}

Outcome judge(std::optional<std::uint8_t> ended, std::optional<int> exit_status,
              std::string_view out, std::string_view err, OtherStatus other) {
  Outcome outcome;
  const int transport = exit_status.value_or(0);
  if (!ended) {
    // A line that could not run, or a shell that was ended, fails with its
    // status; an exchange that ended quietly without its end was cut.
    if (transport != 0) {
      outcome.status = static_cast<std::uint8_t>(transport & 0xFF);
      outcome.failure = failure_words(out, err, transport);
    } else {
      outcome.cut = true;
      outcome.failure = std::string(kAnswerCutText);
    }
    return outcome;
  }
  const int status = *ended != 0 ? *ended : transport;
  outcome.status = static_cast<std::uint8_t>(status & 0xFF);
  if (status == 0 || other == OtherStatus::Answers) {
    outcome.whole = true;
    return outcome;
  }
  outcome.failure = failure_words(out, err, status);
  return outcome;
}

AdbError Outcome::error() const {
  if (cut) return AdbError::command_failed(failure);
  return AdbError::device_command_failed(failure, status ? std::optional<int>(*status) : std::nullopt);
}

}  // namespace vorn::adb
