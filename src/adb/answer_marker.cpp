#include "adb/answer_marker.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "adb/error.hpp"
#include "util/shell_quote.hpp"
#include "util/debug_text.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace vorn::adb {

namespace {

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

AnswerMarker::AnswerMarker() {
  token_ = util::new_uuid_v4();
  std::erase(token_, '-');
}

std::string AnswerMarker::around(std::string_view command) const {
  // The command is one quoted word, which eval reads as the shell would
  // read the line alone: nothing in it (a ")") can close the subshell and
  // leave the rest to run outside it, and a text the shell refuses runs
  // not a word of it.
  return fmt::format("( eval {} ); s=$?; printf '\\n{}:%s\\n' \"$s\"; exit \"$s\"",
                     util::shell_quote(command), token_);
}

MarkerMatch AnswerMarker::match(std::string_view text) const {
  using Kind = MarkerMatch::Kind;
  std::string_view line_end;
  if (text.starts_with("\r\n")) {
    line_end = "\r\n";
  } else if (text.starts_with('\n')) {
    line_end = "\n";
  } else {
    // The first half of a terminal's line end.
    return {text == "\r" ? Kind::Partial : Kind::None};
  }
  std::string_view rest = text.substr(line_end.size());
  if (rest.size() <= token_.size()) return {token_.starts_with(rest) ? Kind::Partial : Kind::None};
  if (!rest.starts_with(token_) || rest[token_.size()] != ':') return {};
  rest.remove_prefix(token_.size() + 1);
  std::size_t digits = 0;
  while (digits < rest.size() && digits <= 3 && rest[digits] >= '0' && rest[digits] <= '9') {
    ++digits;
  }
  const std::string_view after = rest.substr(digits);
  const auto status = exit_status(rest.substr(0, digits));
  if (digits > 0 && !status) return {};
  if (after.empty()) return {Kind::Partial};
  if (!status) return {};
  // Both line ends the headset printed have the same form: a terminal on
  // the headset turns each "\n" into "\r\n".
  if (after.starts_with(line_end)) {
    return {Kind::Whole, text.size() - after.size() + line_end.size(), *status};
  }
  return {line_end.starts_with(after) ? Kind::Partial : Kind::None};
}

std::optional<MarkedAnswer> AnswerMarker::read(std::string_view out) const {
  for (auto at = out.find(token_); at != std::string_view::npos; at = out.find(token_, at + 1)) {
    // Its line end comes right before the token, in either form.
    for (const std::size_t back : {std::size_t{2}, std::size_t{1}}) {
      if (at < back) continue;
      const MarkerMatch found = match(out.substr(at - back));
      if (found.kind != MarkerMatch::Kind::Whole) continue;
      return MarkedAnswer{out.substr(0, at - back), out.substr(at - back + found.size),
                         found.status};
    }
  }
  return std::nullopt;
}

namespace {

// How the beginning of a line stands to dash's place of an error in an
// eval'd text, "NAME: LINE: eval: ": not it, not known yet, or it, with
// "eval: " at `at`.
struct EvalPlace {
  enum class Kind { None, Undecided, Found };
  Kind kind = Kind::None;
  std::size_t at = 0;
};

constexpr std::string_view kEvalWord = "eval: ";
// The longest shell name and line number looked at.
constexpr std::size_t kShellNameMax = 256;
constexpr std::size_t kLineDigitsMax = 9;

EvalPlace eval_place(std::string_view text) {
  using Kind = EvalPlace::Kind;
  std::size_t i = 0;
  while (i < text.size() && i < kShellNameMax && text[i] != ':') {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return {};
    ++i;
  }
  if (i == 0 || i == kShellNameMax) return {};
  // The rest, byte by byte: ": ", digits, ": ", "eval: ".
  auto expect = [&text, &i](std::string_view word) -> std::optional<Kind> {
    for (char c : word) {
      if (i == text.size()) return Kind::Undecided;
      if (text[i] != c) return Kind::None;
      ++i;
    }
    return std::nullopt;
  };
  if (i == text.size()) return {Kind::Undecided};
  if (auto k = expect(": ")) return {*k};
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits < kLineDigitsMax) ++i;
  if (i == text.size()) return {Kind::Undecided};
  if (i == digits) return {};
  if (auto k = expect(": ")) return {*k};
  const std::size_t at = i;
  if (auto k = expect(kEvalWord)) return {*k};
  return {Kind::Found, at};
}

}  // namespace

void EvalWords::add(std::string_view bytes, const Sink& sink) {
  if (bytes.empty()) return;
  std::string joined;
  std::string_view text = bytes;
  if (!pending_.empty()) {
    joined = std::exchange(pending_, {}) + std::string(bytes);
    text = joined;
  }
  std::size_t from = 0;  // the first byte not yet written to the sink
  std::size_t at = 0;
  while (at < text.size()) {
    if (!at_line_start_) {
      const std::size_t line_end = text.find('\n', at);
      if (line_end == std::string_view::npos) break;
      at = line_end + 1;
      at_line_start_ = true;
      continue;
    }
    const EvalPlace place = eval_place(text.substr(at));
    if (place.kind == EvalPlace::Kind::Undecided) {
      if (at > from) sink(text.substr(from, at - from));
      pending_ = std::string(text.substr(at));
      return;
    }
    at_line_start_ = false;
    if (place.kind == EvalPlace::Kind::Found) {
      sink(text.substr(from, at + place.at - from));
      at += place.at + kEvalWord.size();
      from = at;
    }
  }
  if (text.size() > from) sink(text.substr(from));
}

void EvalWords::pass_line_start(const Sink& sink) {
  if (pending_.empty()) return;
  // The pending bytes are the start of a line, without its line end.
  at_line_start_ = false;
  sink(std::exchange(pending_, {}));
}

std::string EvalWords::without(std::string_view err) {
  std::string out;
  const Sink keep = [&out](std::string_view piece) { out.append(piece); };
  EvalWords words;
  words.add(err, keep);
  words.finish(keep);
  return out;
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

Outcome judge(std::optional<std::uint8_t> marker_status, std::optional<int> exit_status,
              std::string_view out, std::string_view err, OtherStatus other) {
  Outcome outcome;
  const int transport = exit_status.value_or(0);
  if (!marker_status) {
    // A line that could not run, or a shell that was killed (a signal's
    // 128+N), fails with its status, unless the caller takes every status
    // as part of the answer (a user's shell line, whose status becomes
    // vorn's exit status); an exchange that ended quietly without its
    // marker was cut.
    if (transport != 0) {
      outcome.status = static_cast<std::uint8_t>(transport & 0xFF);
      if (other == OtherStatus::Answers) {
        outcome.whole = true;
        return outcome;
      }
      outcome.failure = failure_words(out, err, transport);
    } else {
      outcome.cut = true;
      outcome.failure = std::string(kAnswerCutText);
    }
    return outcome;
  }
  const int status = *marker_status != 0 ? *marker_status : transport;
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
