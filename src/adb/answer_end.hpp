// The end of a device command's answer: a line that only the device shell,
// once the command has ended, can print, carrying the command's exit status.
// adb ends a shell exchange that the headset's side cut short (its stream or
// its connection closed before the exit status) as if the command had
// succeeded, and a headset without the shell protocol sends no exit status
// at all; an answer is whole only when this line ended it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adb/wire/error.hpp"

namespace vorn::adb {

// What an answer held before its end line, and the command's exit status.
struct EndedAnswer {
  std::string_view output;
  std::uint8_t status = 0;

  bool operator==(const EndedAnswer&) const = default;
};

class AnswerEnd {
 public:
  // A fresh end: 32 hexadecimal digits from the kernel's random source, so
  // that no output (an app's log line, a file's name) can hold it.
  AnswerEnd();
  // An end with the given token, for tests.
  explicit AnswerEnd(std::string token) : token_(std::move(token)) {}

  const std::string& token() const { return token_; }

  // `command` followed by the line that prints the end: a line end (so the
  // end starts a line whether or not the output ended one), the token, ":"
  // and the command's exit status, then a line end. The device line then
  // exits with the command's status, so failures keep their words.
  std::string around(std::string_view command) const;

  // The answer `out` holds, when its last line is this end with a status of
  // 0 to 255 and the line end printed before it: the output without that
  // line end and the end line. Nothing for anything else (an answer cut
  // short, an end of another token, an end in the middle of a line or
  // without its status). Line ends may be "\n" or "\r\n" (a terminal's).
  std::optional<EndedAnswer> read(std::string_view out) const;

 private:
  std::string token_;
};

// The output of an answer whose status is not 0, as the text of its
// failure: without its final line end, which is no part of the message.
std::string failure_text(const EndedAnswer& answer);

// The words of an answer that ended without its end line, for an error: the
// built-in client's words for a shell stream cut before its exit status.
using wire::kAnswerCutText;

}  // namespace vorn::adb
