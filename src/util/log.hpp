// Logging: one process-wide writer, levels filtered per module target.
// Call sites name their module ("adb", "telemetry", ...); the target is used
// for filtering and never shown. spdlog stays behind this header.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vorn::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// The level for a verbosity offset (-v count minus -q count): -2 or less off,
// -1 ERROR, 0 WARN, 1 INFO, 2 DEBUG, 3 or more TRACE.
Level level_for_offset(int offset);

std::optional<Level> parse_level(std::string_view text);

struct Filter {
  Level default_level = Level::Error;
  std::map<std::string, Level, std::less<>> targets;  // module → level

  // Directives "level" or "target=level", comma-separated; invalid ones are
  // skipped. `valid` counts the accepted directives.
  static Filter parse(std::string_view directives, int* valid = nullptr);
  Level level_for(std::string_view target) const;
};

enum class Destination { None, Stderr, File };

struct Config {
  Filter filter;
  Destination destination = Destination::Stderr;
  // For Destination::File: the open file the lines are appended to. The
  // writer takes it over (and closes it) when installed and never waits for
  // it: a line the file cannot take at once (a FIFO whose reader stalls) is
  // dropped, and how many were is told in the log once it takes lines again,
  // or on standard error at the end.
  int file_descriptor = -1;
  // Level and time in colour; taken only when standard error is a terminal.
  bool color = true;
};

// Installs the process-wide writer. Throws vorn::Error "Unable to install
// global subscriber" when one is installed already.
void install(const Config& config);
bool installed();

bool enabled(std::string_view target, Level level);
// One message, one line: a line end in it (and in what it quotes) is escaped;
// one at its very end is left out.
void write(std::string_view target, Level level, std::string_view message);
// A message meant as several lines, such as a help text: `first` is written
// as any message is, then each line of `own_lines`, the program's own text of
// several lines, on a line of its own. With `first` empty the text's first
// line opens the message.
void write_lines(std::string_view target, Level level, std::string_view first,
                 std::string_view own_lines);
// Formats a message as the writer does, for tests.
std::string format_line(Level level, std::string_view message, bool color, long long unix_micros,
                        std::string_view own_lines = {});

template <typename... A>
void log(std::string_view target, Level level, fmt::format_string<A...> f, A&&... args) {
  if (enabled(target, level)) write(target, level, fmt::format(f, std::forward<A>(args)...));
}
inline void log_lines(std::string_view target, Level level, std::string_view first,
                      std::string_view own_lines) {
  if (enabled(target, level)) write_lines(target, level, first, own_lines);
}
template <typename... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  log(t, Level::Error, f, std::forward<A>(a)...);
}
template <typename... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  log(t, Level::Warn, f, std::forward<A>(a)...);
}
template <typename... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  log(t, Level::Info, f, std::forward<A>(a)...);
}
template <typename... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  log(t, Level::Debug, f, std::forward<A>(a)...);
}
template <typename... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  log(t, Level::Trace, f, std::forward<A>(a)...);
}

}  // namespace vorn::log
