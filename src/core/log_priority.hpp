// Logcat priorities and the one-letter form that filters and logcat
// arguments use.
#pragma once

#include <string>
#include <string_view>

namespace vorn::core {

enum class LogPriority { Verbose, Debug, Info, Warn, Error, Fatal, Silent };

// V, D, I, W, E, F, S.
char log_priority_letter(LogPriority p);

// "tag:P", the form of one logcat filter expression.
std::string logcat_filter_text(std::string_view tag, LogPriority p);

}  // namespace vorn::core
