// How a download shows its progress: bars on standard error when the
// installer's output is a terminal, otherwise plain "[label] ..." lines on
// the installer's output at most once per report interval.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/progress_bar.hpp"
#include "util/byte_size.hpp"

namespace vorn::installer {

using util::format_bytes;

// The installer's own lines (its headers, progress and extraction lines) go
// to standard output, where they are the answer of `tools install`. A
// command that installs a tool on its way to another answer sends them to
// standard error while this object lives, so that its standard output (a
// JSON answer, the assistant server's protocol stream) holds its answer
// alone.
class InstallOutputToStderr {
 public:
  InstallOutputToStderr();
  ~InstallOutputToStderr();
  InstallOutputToStderr(const InstallOutputToStderr&) = delete;
  InstallOutputToStderr& operator=(const InstallOutputToStderr&) = delete;
};

// Whether the installer's output is a terminal.
bool install_output_is_terminal();

// Text on the installer's output, at once; its control characters and marks
// that reorder text shown as util::terminal_safe writes them, line ends kept.
void print_install_text(std::string_view text);

// One whole line (without its line break) on the installer's output.
void print_install_line(std::string_view line);

using ByteRange = std::pair<std::uint64_t, std::uint64_t>;  // first and last byte, inclusive

// The clock, the report interval and where lines go of a LogProgress; tests
// replace them. The defaults are the monotonic clock, standard output and 5 s.
struct LogProgressSetup {
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<void(std::string_view)> sink;
  std::chrono::nanoseconds report_interval = std::chrono::seconds(5);
};

// Plain progress lines.
class LogProgress {
 public:
  using Setup = LogProgressSetup;

  // Prints the start line.
  LogProgress(std::string label, std::optional<std::string> message,
              std::optional<std::uint64_t> total, Setup setup = {});

  void inc(std::uint64_t n);
  void set_position(std::uint64_t pos);
  // At most one line per interval; a caller that finds another one printing
  // goes on without waiting.
  void report();
  void finish_with_message(std::string_view msg);

 private:
  std::chrono::steady_clock::time_point now() const;

  std::optional<std::uint64_t> total_;
  std::string label_;
  Setup setup_;
  std::chrono::steady_clock::time_point started_at_;
  std::atomic<std::uint64_t> position_{0};
  std::mutex last_report_mutex_;
  std::chrono::steady_clock::time_point last_report_;
};

class DownloadProgress {
 public:
  explicit DownloadProgress(std::shared_ptr<platform::ProgressBar> bar) : bar_(std::move(bar)) {}
  explicit DownloadProgress(std::shared_ptr<LogProgress> log) : log_(std::move(log)) {}

  void inc(std::uint64_t n);
  void set_position(std::uint64_t pos);
  void finish_with_message(std::string msg);

  const std::shared_ptr<platform::ProgressBar>& bar() const { return bar_; }
  const std::shared_ptr<LogProgress>& log() const { return log_; }

 private:
  std::shared_ptr<platform::ProgressBar> bar_;
  std::shared_ptr<LogProgress> log_;
};

inline constexpr const char* kDownloadBarTemplate =
    "{msg}\n{wide_bar:.cyan/blue} {bytes}/{total_bytes} ({bytes_per_sec}, {eta})";
inline constexpr const char* kProgressChars = "=> ";

// `setup` applies to the plain-line form only.
DownloadProgress create_download_progress(std::optional<std::uint64_t> total,
                                          const std::string& name,
                                          const LogProgressSetup& setup = {});
DownloadProgress create_merge_progress(std::uint64_t total, const LogProgressSetup& setup = {});
std::vector<std::shared_ptr<platform::ProgressBar>> create_segment_bars(
    const std::vector<ByteRange>& ranges, platform::MultiProgress& display);

}  // namespace vorn::installer
