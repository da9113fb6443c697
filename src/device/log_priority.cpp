#include "device/log_priority.hpp"

#include <fmt/format.h>

namespace vorn::device {

namespace {

// Upper-cases the text for comparison with ASCII words. Besides ASCII only two
// characters have an ASCII capital (dotless i and long s); every other
// character stays as it is, which can never match a word.
std::string upper_for_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (c == 0xC4 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0xB1) {
      out += 'I';  // U+0131 LATIN SMALL LETTER DOTLESS I
      ++i;
    } else if (c == 0xC5 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0xBF) {
      out += 'S';  // U+017F LATIN SMALL LETTER LONG S
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

char log_priority_letter(LogPriority p) {
  static constexpr char kLetters[] = {'V', 'D', 'I', 'W', 'E', 'F', 'S'};
  return kLetters[static_cast<int>(p)];
}

std::string logcat_filter_text(std::string_view tag, LogPriority p) {
  std::string out(tag);
  out += ':';
  out += log_priority_letter(p);
  return out;
}

InvalidLogPriority::InvalidLogPriority(std::string text)
    : Error(fmt::format("Invalid log priority '{}'. Valid values: V, D, I, W, E, F, S (or verbose, "
                        "debug, info, warning, error, fatal, silent)",
                        text)),
      text_(std::move(text)) {}

LogPriority parse_log_priority(std::string_view text) {
  struct Word {
    std::string_view word;
    LogPriority priority;
  };
  static constexpr Word kWords[] = {
      {"V", LogPriority::Verbose},     {"VERBOSE", LogPriority::Verbose},
      {"D", LogPriority::Debug},       {"DEBUG", LogPriority::Debug},
      {"I", LogPriority::Info},        {"INFO", LogPriority::Info},
      {"W", LogPriority::Warn},        {"WARN", LogPriority::Warn},
      {"WARNING", LogPriority::Warn},  {"E", LogPriority::Error},
      {"ERROR", LogPriority::Error},   {"F", LogPriority::Fatal},
      {"FATAL", LogPriority::Fatal},   {"S", LogPriority::Silent},
      {"SILENT", LogPriority::Silent},
  };
  const std::string upper = upper_for_words(text);
  for (const auto& w : kWords) {
    if (upper == w.word) return w.priority;
  }
  throw InvalidLogPriority(std::string(text));
}

}  // namespace vorn::device
