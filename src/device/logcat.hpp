// The values of a logcat run (buffers, output format and its modifiers, tag
// filters) with their word parsers, and LogcatOptions, which renders them as
// logcat's arguments. Nothing here talks to a device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/log_priority.hpp"
#include "util/error.hpp"

namespace vorn::device {

enum class LogBuffer { Main, System, Crash, Radio, Events, All, Default };
enum class LogFormat { Brief, Long, Process, Raw, Tag, Thread, ThreadTime, Time };
enum class LogFormatModifier {
  Color,
  Descriptive,
  Epoch,
  Monotonic,
  Printable,
  Uid,
  Usec,
  Utc,
  Year,
  Zone
};

// The argument word of each value, also the only word its parser accepts.
std::string_view log_buffer_word(LogBuffer b);
std::string_view log_format_word(LogFormat f);
std::string_view log_format_modifier_word(LogFormatModifier m);

// Lower-cased, then compared with the words; nothing is trimmed. No value
// when the text names none (the caller reports the text as typed).
std::optional<LogBuffer> parse_log_buffer(std::string_view text);
std::optional<LogFormat> parse_log_format(std::string_view text);

class LogcatFilterError : public Error {
 public:
  enum class Kind { InvalidPriority };

  explicit LogcatFilterError(InvalidLogPriority cause);
  Kind kind() const { return Kind::InvalidPriority; }
  const InvalidLogPriority& cause() const { return cause_; }

 private:
  InvalidLogPriority cause_;
};

// One tag filter of logcat's filter syntax.
struct LogcatFilter {
  std::string tag;  // "*" means every tag
  LogPriority priority = LogPriority::Verbose;

  static LogcatFilter all(LogPriority priority);
  // "tag" (priority V) or "tag:priority", split at the first colon. Throws
  // LogcatFilterError.
  static LogcatFilter parse(std::string_view text);
  // "tag:P".
  std::string text() const;

  bool operator==(const LogcatFilter&) const = default;
};

// The pieces of an expression separated by white space, in order; a piece
// that does not parse is left out after a warning on the log.
std::vector<LogcatFilter> parse_filter_list(std::string_view text);

struct LogcatOptions {
  std::vector<LogcatFilter> filters;
  std::vector<LogFormatModifier> format_modifiers;
  std::vector<LogBuffer> buffers;
  std::optional<std::string> regex;
  std::optional<std::string> start_time;  // -T
  std::optional<std::uint32_t> lines;     // -t
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> max_count;  // -g
  bool dump = false;
  std::optional<LogFormat> format;

  LogcatOptions& filter(LogcatFilter f);
  LogcatOptions& buffer(LogBuffer b);
  // Appends *:S, so that only the filters before it show anything.
  LogcatOptions& silence_all();
  LogcatOptions& with_regex(std::string pattern);

  // The argument words after "logcat", each flag and value its own word,
  // unquoted: -d, -t N, -v FORMAT, -v MODIFIER..., -b BUFFER..., --pid N,
  // -e PATTERN, -g N, -T TIME, then the filters.
  std::vector<std::string> args() const;
  // "logcat" and the words as one device shell command line. Every word that
  // a shell would read specially is single-quoted, so that a tag or pattern
  // stays one argument and can never run anything; the all-tags filters
  // ("*:E") are logcat's own syntax and stay as they are.
  std::string command_text() const;
};

}  // namespace vorn::device
