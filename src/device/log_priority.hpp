// Logcat priorities: the one-letter form that filters and logcat arguments
// use, and the reading of a priority the user typed.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vorn::device {

enum class LogPriority { Verbose, Debug, Info, Warn, Error, Fatal, Silent };

// V, D, I, W, E, F, S.
char log_priority_letter(LogPriority p);

// "tag:P", the form of one logcat filter expression.
std::string logcat_filter_text(std::string_view tag, LogPriority p);

// A text that names no priority; text() is the text as the caller passed it.
class InvalidLogPriority : public Error {
 public:
  explicit InvalidLogPriority(std::string text);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The letter or the word (VERBOSE, DEBUG, INFO, WARN, WARNING, ERROR, FATAL,
// SILENT) in any letter case; nothing is trimmed. Throws InvalidLogPriority.
LogPriority parse_log_priority(std::string_view text);

}  // namespace vorn::device
