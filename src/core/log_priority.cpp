/*
 * Turns log priorities into the letters that logcat filters use.
 */
#include "core/log_priority.hpp"

namespace vorn::core {

char log_priority_letter(LogPriority p) {
  // Indexed by the enum's value, so keep LogPriority's order.
  static constexpr char kLetters[] = {'V', 'D', 'I', 'W', 'E', 'F', 'S'};
  return kLetters[static_cast<int>(p)];
}

std::string logcat_filter_text(std::string_view tag, LogPriority p) {
  std::string out(tag);
  out += ':';
  out += log_priority_letter(p);
  return out;
}

}  // namespace vorn::core
