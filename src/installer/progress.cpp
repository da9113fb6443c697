/*
 * Sends the installer's text to standard output, or to standard error while a process-wide counter
 * is above zero, and shows transfers as terminal bars or plain lines. The download and merge
 * factories pick the form once, by asking whether the stream in use is a terminal, and the
 * returned handle forwards calls to the form it holds. Plain lines keep the position in an atomic
 * and throttle themselves under a mutex, so several threads can add bytes. Unless a sink is given,
 * they end in the same print functions as the other installer text.
 */
#include "installer/progress.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/debug_text.hpp"
#include "util/output.hpp"

namespace vorn::installer {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Rates enter the size text as whole bytes: fractions dropped, nonsense 0,
// anything past the 64-bit range the largest value.
std::uint64_t rate_bytes(double rate) {
  // Written as a negation so that NaN is caught too; `rate <= 0` would let it through to the cast.
  if (!(rate > 0)) return 0;
  // As a double this literal rounds to 2^64, the first value that no longer fits, and casting that
  // would be undefined.
  if (rate >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

}  // namespace

namespace {
// How many installs on the way to another answer run now.
std::atomic<int> g_installs_to_stderr{0};
}  // namespace

InstallOutputToStderr::InstallOutputToStderr() {
  // A count rather than a flag, so overlapping objects work: output returns to standard output
  // when the last one is gone.
  ++g_installs_to_stderr;
}

InstallOutputToStderr::~InstallOutputToStderr() {
  --g_installs_to_stderr;
}

bool install_output_is_terminal() {
  return ::isatty(g_installs_to_stderr.load() > 0 ? STDERR_FILENO : STDOUT_FILENO) == 1;
}

void print_install_text(std::string_view text) {
  // An install tells what a release service or a download server named (a
  // version, a file): shown, never obeyed by the terminal.
  const std::string shown = util::terminal_safe_message(text, true);
  if (g_installs_to_stderr.load() > 0) {
    platform::write_stderr(shown);
  } else {
    write_stdout(shown);
  }
}

void print_install_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  print_install_text(text);
}

LogProgress::LogProgress(std::string label, std::optional<std::string> message,
                         std::optional<std::uint64_t> total, Setup setup)
    : total_(total), label_(std::move(label)), setup_(std::move(setup)) {
  // Empty functions are filled in before the first now() or sink call, since calling an empty
  // std::function throws.
  if (!setup_.clock) setup_.clock = [] { return SteadyClock::now(); };
  if (!setup_.sink) setup_.sink = print_install_line;
  started_at_ = now();
  // The start line counts as a report, so the first progress line comes one full interval later at
  // the earliest.
  last_report_ = started_at_;
  if (message && total) {
    setup_.sink(fmt::format("[{}] Starting {} ({})", label_, *message, format_bytes(*total)));
  } else if (message) {
    setup_.sink(fmt::format("[{}] Starting {}", label_, *message));
  } else if (total) {
    setup_.sink(fmt::format("[{}] Starting ({})", label_, format_bytes(*total)));
  } else {
    setup_.sink(fmt::format("[{}] Starting", label_));
  }
}

SteadyClock::time_point LogProgress::now() const {
  return setup_.clock();
}

void LogProgress::inc(std::uint64_t n) {
  position_.fetch_add(n, std::memory_order_relaxed);
  report();
}

void LogProgress::set_position(std::uint64_t pos) {
  position_.store(pos, std::memory_order_relaxed);
  report();
}

void LogProgress::report() {
  const auto t = now();
  {
    // A thread that finds the lock taken loses nothing: its bytes are already in position_ and
    // show in a later line.
    std::unique_lock lock(last_report_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // `t` was read before the lock and may be older than last_report_; the negative difference
    // also returns here.
    if (t - last_report_ < setup_.report_interval) return;
    last_report_ = t;
  }
  const std::uint64_t done = position_.load(std::memory_order_relaxed);
  const double elapsed = std::chrono::duration<double>(t - started_at_).count();
  // The average since construction, not the current speed. With 300 of 1200 bytes done after 6 s
  // it is 50 bytes/s, which gives 25% and 900 / 50 = 18 s remaining.
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
  if (total_) {
    const std::uint64_t total = *total_;
    const std::uint64_t pct =
        total == 0 ? 0
                   : static_cast<std::uint64_t>(static_cast<double>(done) /
                                                static_cast<double>(total) * 100.0);
    std::string eta;
    if (rate > 0) {
      // The subtraction is unsigned and would wrap if more than the announced total arrived.
      const double left = total > done ? static_cast<double>(total - done) : 0.0;
      eta = fmt::format(", {:.0f}s remaining", left / rate);
    }
    setup_.sink(fmt::format("[{}] {}% {}/{} ({}/s{})", label_, pct, format_bytes(done),
                            format_bytes(total), format_bytes(rate_bytes(rate)), eta));
  } else {
    setup_.sink(
        fmt::format("[{}] {} ({}/s)", label_, format_bytes(done), format_bytes(rate_bytes(rate))));
  }
}

void LogProgress::finish_with_message(std::string_view msg) {
  setup_.sink(fmt::format("[{}] {}", label_, msg));
}

void DownloadProgress::inc(std::uint64_t n) {
  if (bar_) bar_->inc(n);
  if (log_) log_->inc(n);
}

void DownloadProgress::set_position(std::uint64_t pos) {
  if (bar_) bar_->set_position(pos);
  if (log_) log_->set_position(pos);
}

void DownloadProgress::finish_with_message(std::string msg) {
  // The log only views the text, so it must run before the bar takes the string by move.
  if (log_) log_->finish_with_message(msg);
  if (bar_) bar_->finish_with_message(std::move(msg));
}

DownloadProgress create_download_progress(std::optional<std::uint64_t> total,
                                          const std::string& name,
                                          const LogProgress::Setup& setup) {
  if (install_output_is_terminal()) {
    auto bar = platform::ProgressBar::create(total);
    if (total) {
      bar->set_style(kDownloadBarTemplate, kProgressChars);
    } else {
      bar->set_style("{msg} {spinner} {bytes} ({bytes_per_sec})", "");
    }
    bar->set_message(fmt::format("Downloading {}", name));
    platform::MultiProgress::create()->add(bar);
    return DownloadProgress(bar);
  }
  return DownloadProgress(std::make_shared<LogProgress>("download", name, total, setup));
}

DownloadProgress create_merge_progress(std::uint64_t total, const LogProgress::Setup& setup) {
  if (install_output_is_terminal()) {
    auto bar = platform::ProgressBar::create(total);
    bar->set_style("{msg}\n{wide_bar:.green/dark_gray} {bytes}/{total_bytes} ({bytes_per_sec})",
                   kProgressChars);
    bar->set_message("Merging segments...");
    platform::MultiProgress::create()->add(bar);
    return DownloadProgress(bar);
  }
  return DownloadProgress(std::make_shared<LogProgress>("merge", std::nullopt, total, setup));
}

std::vector<std::shared_ptr<platform::ProgressBar>> create_segment_bars(
    const std::vector<ByteRange>& ranges, platform::MultiProgress& display) {
  std::vector<std::shared_ptr<platform::ProgressBar>> bars;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Both ends are inclusive: bytes 0 to 99 are 100 bytes. The last byte must not lie before the
    // first.
    auto bar = platform::ProgressBar::create(ranges[i].second - ranges[i].first + 1);
    // Doubled braces come out of fmt as single ones, so only the segment number is filled in here
    // and the rest stays a template for the bar.
    bar->set_style(fmt::format("  segment {} {{wide_bar:.magenta/dark_gray}} "
                               "{{bytes}}/{{total_bytes}} ({{bytes_per_sec}})",
                               i),
                   kProgressChars);
    display.add(bar);
    bars.push_back(std::move(bar));
  }
  return bars;
}

}  // namespace vorn::installer
