/*
 * Turns typed buffer, format and filter words into values and renders a LogcatOptions as logcat's
 * arguments. An unknown buffer or format word comes back as an empty optional, while a bad filter
 * throws LogcatFilterError. The builder methods collect values and return the same object so that
 * calls chain. args() then lays the values out in a fixed order, and command_text() joins them
 * into one shell line, adding the quoting there.
 */
#include "device/logcat.hpp"

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"

namespace vorn::device {

namespace {

// Each table is indexed by its enum's numeric value, so its words must stay in the enum's order
// with one for each enumerator: LogBuffer::Crash is 2 and picks "crash".
constexpr std::string_view kBufferWords[] = {"main",   "system", "crash",  "radio",
                                             "events", "all",    "default"};
constexpr std::string_view kFormatWords[] = {"brief", "long",   "process",    "raw",
                                             "tag",   "thread", "threadtime", "time"};
// No parser reads this table, so "UTC" can stand in capitals here; find_word compares lower-cased
// text and could not match it.
constexpr std::string_view kModifierWords[] = {"color",     "descriptive", "epoch", "monotonic",
                                               "printable", "uid",         "usec",  "UTC",
                                               "year",      "zone"};

template <typename E, std::size_t N>
std::optional<E> find_word(const std::string_view (&words)[N], std::string_view text) {
  const std::string lower = unicode_lower(text);
  for (std::size_t i = 0; i < N; ++i) {
    // The position found is the enum value, the reverse of the word lookups below: "RADIO" is
    // lowered to "radio", matches index 3 and yields LogBuffer::Radio.
    if (lower == words[i]) return static_cast<E>(i);
  }
  return std::nullopt;
}

bool is_all_tags_filter(std::string_view word) {
  return word.size() == 3 && word.starts_with("*:") &&
         std::string_view("VDIWEFS").find(word[2]) != std::string_view::npos;
}

}  // namespace

std::string_view log_buffer_word(LogBuffer b) {
  return kBufferWords[static_cast<int>(b)];
}
std::string_view log_format_word(LogFormat f) {
  return kFormatWords[static_cast<int>(f)];
}
std::string_view log_format_modifier_word(LogFormatModifier m) {
  return kModifierWords[static_cast<int>(m)];
}

std::optional<LogBuffer> parse_log_buffer(std::string_view text) {
  return find_word<LogBuffer>(kBufferWords, text);
}

std::optional<LogFormat> parse_log_format(std::string_view text) {
  return find_word<LogFormat>(kFormatWords, text);
}

// The Error base is initialised before cause_, so the message reads cause.what() before cause is
// moved from.
LogcatFilterError::LogcatFilterError(InvalidLogPriority cause)
    : Error(fmt::format("Invalid priority in filter: {}", cause.what())),
      cause_(std::move(cause)) {}

LogcatFilter LogcatFilter::all(LogPriority priority) {
  return {"*", priority};
}

// Text without a colon is all tag, so "MyTag" gives MyTag at Verbose. "a:b:W" gives tag "a" and
// the priority text "b:W", which is refused.
LogcatFilter LogcatFilter::parse(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return {std::string(text), LogPriority::Verbose};
  try {
    return {std::string(text.substr(0, colon)), parse_log_priority(text.substr(colon + 1))};
  } catch (InvalidLogPriority& e) {
    throw LogcatFilterError(std::move(e));
  }
}

std::string LogcatFilter::text() const {
  return logcat_filter_text(tag, priority);
}

std::vector<LogcatFilter> parse_filter_list(std::string_view text) {
  std::vector<LogcatFilter> filters;
  for (auto piece : split_white_space(text)) {
    // The try sits inside the loop so that a bad piece costs only itself: "Foo:I Bar:Q *:S" warns
    // about Bar:Q and returns the other two in order.
    try {
      filters.push_back(LogcatFilter::parse(piece));
    } catch (const LogcatFilterError& e) {
      log::warn("logcat", "Skipping invalid filter '{}': {}", piece, e.what());
    }
  }
  return filters;
}

LogcatOptions& LogcatOptions::filter(LogcatFilter f) {
  filters.push_back(std::move(f));
  return *this;
}

LogcatOptions& LogcatOptions::buffer(LogBuffer b) {
  buffers.push_back(b);
  return *this;
}

LogcatOptions& LogcatOptions::silence_all() {
  return filter(LogcatFilter::all(LogPriority::Silent));
}

LogcatOptions& LogcatOptions::with_regex(std::string pattern) {
  regex = std::move(pattern);
  return *this;
}

std::vector<std::string> LogcatOptions::args() const {
  std::vector<std::string> out;
  auto add = [&out](std::string_view flag, std::string value) {
    out.emplace_back(flag);
    out.push_back(std::move(value));
  };
  if (dump) out.emplace_back("-d");
  if (lines) add("-t", std::to_string(*lines));
  if (format) add("-v", std::string(log_format_word(*format)));
  for (auto m : format_modifiers) add("-v", std::string(log_format_modifier_word(m)));
  for (auto b : buffers) add("-b", std::string(log_buffer_word(b)));
  if (pid) add("--pid", std::to_string(*pid));
  if (regex) add("-e", *regex);
  if (max_count) add("-g", std::to_string(*max_count));
  if (start_time) add("-T", *start_time);
  for (const auto& f : filters) out.push_back(f.text());
  return out;
}

std::string LogcatOptions::command_text() const {
  std::string line = "logcat";
  for (const auto& word : args()) {
    line += ' ';
    // The exemption is tested on the finished word and admits seven exact spellings, one for each
    // priority letter; a named filter such as Foo:E goes through shell_word.
    line += is_all_tags_filter(word) ? word : util::shell_word(word);
  }
  return line;
}

}  // namespace vorn::device
