#include "util/log.hpp"
#include "util/log_targets.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "util/debug_text.hpp"
#include "util/error.hpp"
#include "util/line_writer.hpp"
#include "util/text.hpp"

namespace vorn::log {

namespace {

struct State {
  std::mutex mutex;
  std::atomic<bool> installed{false};
  Filter filter;
  bool color = false;
  std::atomic<bool> show_targets{false};
  std::shared_ptr<spdlog::logger> logger;
};

State& state() {
  static State s;
  return s;
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Off:
      return "OFF";
  }
  return "";
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
    case Level::Off:
      return "";
  }
  return "";
}

// Where the log says something of its own (that it dropped lines).
constexpr std::string_view kLogTarget = "vorn_lib::log";

std::string dropped_lines_text(std::uint64_t count) {
  return count == 1 ? std::string("1 log line was dropped while the log could not take it")
                    : fmt::format("{} log lines were dropped while the log could not take them",
                                  count);
}

long long now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string compose(std::string_view target, Level level, std::string_view message,
                    std::string_view own_lines, bool color);

// The log file, opened by the caller (which knows how to open it without
// waiting): each line goes out whole as it happens, or, when the file would
// make its writer wait (a FIFO whose reader stalls), is dropped and counted;
// the count is told in the log before the next line it takes.
class DescriptorSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DescriptorSink(int fd) : writer_(fd) {}
  // Lines dropped and not yet told of are told at the end: in the log when it
  // takes the line now, else on standard error.
  ~DescriptorSink() override {
    std::lock_guard lock(mutex_);
    try {
      // A line whose rest the log never took is not whole: lost as well.
      if (!writer_.settle()) ++dropped_;
    } catch (const std::system_error&) {
      ++dropped_;
    }
    if (dropped_ == 0) return;
    const std::string notice = dropped_notice();
    try {
      if (writer_.put(notice) && !writer_.owes()) return;
    } catch (const std::system_error&) {
    }
    std::fwrite(notice.data(), 1, notice.size(), stderr);
    std::fflush(stderr);
  }
  DescriptorSink(const DescriptorSink&) = delete;
  DescriptorSink& operator=(const DescriptorSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    try {
      if (dropped_ > 0) {
        if (!writer_.put(dropped_notice())) {
          ++dropped_;
          return;
        }
        dropped_ = 0;
      }
      if (!writer_.put(std::string_view(line.data(), line.size()))) ++dropped_;
    } catch (const std::system_error& e) {
      // The logger reports the lost line on standard error and goes on.
      throw spdlog::spdlog_ex("failed to write to the log file", e.code().value());
    }
  }
  void flush_() override {}

 private:
  std::string dropped_notice() const {
    return compose(kLogTarget, Level::Warn, dropped_lines_text(dropped_), {}, false) + "\n";
  }

  util::LineWriter writer_;
  std::uint64_t dropped_ = 0;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Level level_for_offset(int offset) {
  if (offset <= -2) return Level::Off;
  switch (offset) {
    case -1:
      return Level::Error;
    case 0:
      return Level::Warn;
    case 1:
      return Level::Info;
    case 2:
      return Level::Debug;
    default:
      return Level::Trace;
  }
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error" || lower == "err") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

Filter Filter::parse(std::string_view directives, int* valid) {
  Filter f;
  int accepted = 0;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view d = trim(directives.substr(0, comma));
    directives =
        comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (d.empty()) continue;
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(d)) {
        f.default_level = *l;
        ++accepted;
      }
      continue;
    }
    std::string_view target = trim(d.substr(0, eq));
    auto l = parse_level(trim(d.substr(eq + 1)));
    if (target.empty() || !l) continue;
    f.targets[std::string(target)] = *l;
    ++accepted;
  }
  if (valid) *valid = accepted;
  return f;
}

Level Filter::level_for(std::string_view target) const {
  // The most specific directive wins: "adb" also covers "adb::wire".
  Level level = default_level;
  std::size_t best = 0;
  for (const auto& [t, l] : targets) {
    bool covers =
        target == t || (target.starts_with(t) && target.substr(t.size()).starts_with("::"));
    if (covers && t.size() >= best) {
      best = t.size();
      level = l;
    }
  }
  return level;
}

void install(const Config& config) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.installed) throw Error("Unable to install global subscriber");
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (config.destination == Destination::File) {
    sink = std::make_shared<DescriptorSink>(config.file_descriptor);
  } else if (config.destination == Destination::Stderr) {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  }
  if (sink) {
    s.logger = std::make_shared<spdlog::logger>("vorn", sink);
    s.logger->set_pattern("%v", spdlog::pattern_time_type::utc);
    s.logger->set_level(spdlog::level::trace);
    s.logger->flush_on(spdlog::level::trace);
  }
  s.filter = config.filter;
  // Colour is for a reader at a terminal; a file or a pipe gets the codes as
  // text.
  s.color =
      config.color && config.destination == Destination::Stderr && ::isatty(STDERR_FILENO) == 1;
  s.installed = true;
}

bool installed() {
  return state().installed;
}

void show_targets() {
  state().show_targets = true;
}

bool shows_targets() {
  return state().show_targets;
}

bool enabled(std::string_view target, Level level) {
  State& s = state();
  if (!s.installed || !s.logger || level == Level::Off) return false;
  return level >= s.filter.level_for(target);
}

std::string format_line(Level level, std::string_view message, bool color, long long unix_micros,
                        std::string_view own_lines) {
  std::time_t secs = static_cast<std::time_t>(unix_micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string level_text = fmt::format("{:>5}", level_name(level));
  std::string out = fmt::format("{}.{:06}Z ", stamp, unix_micros % 1000000);
  if (color) {
    out = "\x1b[2m" + out.substr(0, out.size() - 1) + "\x1b[0m ";
    out += std::string(level_colour(level)) + level_text + "\x1b[0m";
  } else {
    out += level_text;
  }
  out += ' ';
  // A message that quotes a reply whole ends with the reply's line end, which
  // ends the log's line anyway: it is no part of what is shown.
  if (message.ends_with("\r\n")) {
    message.remove_suffix(2);
  } else if (message.ends_with('\n')) {
    message.remove_suffix(1);
  }
  // A message may quote what a headset or a server sent: shown, never
  // obeyed by the terminal it is written on, and kept on its line, so that
  // no text it quotes reads in a log file as a line of the log's own.
  out += util::terminal_safe_message(message);
  for (std::string_view line : split_lines(own_lines)) {
    out += '\n';
    out += util::terminal_safe_message(line);
  }
  return out;
}

namespace {

std::string compose(std::string_view target, Level level, std::string_view message,
                    std::string_view own_lines, bool color) {
  const long long now = now_micros();
  return state().show_targets
             ? format_line(level, fmt::format("{}: {}", target, message), color, now, own_lines)
             : format_line(level, message, color, now, own_lines);
}

}  // namespace

void write(std::string_view target, Level level, std::string_view message) {
  State& s = state();
  s.logger->log(spdlog::level::info, "{}", compose(target, level, message, {}, s.color));
}

void write_lines(std::string_view target, Level level, std::string_view first,
                 std::string_view own_lines) {
  if (first.empty()) {
    // The text's own first line opens the message.
    const auto nl = own_lines.find('\n');
    first = own_lines.substr(0, nl);
    own_lines = nl == std::string_view::npos ? std::string_view() : own_lines.substr(nl + 1);
  }
  State& s = state();
  s.logger->log(spdlog::level::info, "{}", compose(target, level, first, own_lines, s.color));
}

}  // namespace vorn::log
