/*
 * Words the lines a user sees while a transfer runs, and keeps the live one up to date. The
 * transfer reports bytes and size through the callbacks of TransferProgress, which store them in
 * shared objects; a ticker thread reads these and redraws the line. The thread starts only where
 * progress is drawn, and done() must stop it before the line is cleared.
 */
#include "commands/transfer_wait.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "device/files.hpp"
#include "platform/progress_bar.hpp"

namespace vorn::commands {

namespace {

// A transfer shorter than this shows no progress; a shown one is drawn
// again at least this often.
constexpr auto kMoment = std::chrono::seconds(1);
constexpr auto kTick = std::chrono::milliseconds(200);

// `{:g}` drops trailing zeros: 30000 ms gives "30 s" and 1500 ms gives "1.5 s".
std::string seconds(std::chrono::milliseconds time) {
  return fmt::format("{:g} s", std::chrono::duration<double>(time).count());
}

}  // namespace

std::string transfer_waiting_line(std::chrono::milliseconds silent,
                                  std::chrono::milliseconds ceiling) {
  return fmt::format(
      "Waiting for the device: nothing received for {} (the transfer stops after {} without "
      "data)",
      seconds(silent), seconds(ceiling));
}

// The returned function holds `io` by reference, so `io` must outlive the transfer that calls it.
// The same goes for show_skipped().
std::function<void(std::chrono::milliseconds, std::chrono::milliseconds)> show_transfer_waiting(
    Streams& io) {
  return [&io](std::chrono::milliseconds silent, std::chrono::milliseconds ceiling) {
    io.err(transfer_waiting_line(silent, ceiling) + "\n");
  };
}

std::function<void(std::string_view)> show_skipped(Streams& io) {
  return [&io](std::string_view line) { io.err(std::string(line) + "\n"); };
}

std::string transfer_progress_line(std::string_view what, std::uint64_t moved,
                                   std::optional<std::uint64_t> total,
                                   std::chrono::duration<double> elapsed,
                                   TransferDirection direction) {
  const double secs = elapsed.count();
  // The average since the start, not the current speed. With no time elapsed it is 0, which avoids
  // dividing by zero.
  const std::string rate = fmt::format(
      "({}/s)", device::format_file_size(
                    secs > 0 ? static_cast<std::uint64_t>(static_cast<double>(moved) / secs) : 0));
  const bool pull = direction == TransferDirection::FromHeadset;
  if (!total || (pull && moved > *total)) {
    return fmt::format("{} {} {}", what, device::format_file_size(moved), rate);
  }
  // A pull that has its full size is complete on this side, so it keeps its rate; a push in the
  // same position goes to the branch below.
  if (pull && moved == *total) {
    return fmt::format("{} [100%] {} of {} {}", what, device::format_file_size(moved),
                       device::format_file_size(*total), rate);
  }
  // Only a push gets here with `moved` at or past the size, and the size is printed twice so that
  // an excess never shows. Beyond this point `moved` is less than `*total`, so the size is not
  // zero. The product `moved * 100` fits whenever the size is at most a hundredth of the range;
  // larger sizes divide first, and since that rounding can reach 100, the result is capped at 99.
  if (moved >= *total) {
    return fmt::format("{} [100%] {} of {}, finishing on the headset", what,
                       device::format_file_size(*total), device::format_file_size(*total));
  }
  // Whole percents, as adb shows them: 100 only once every byte has gone.
  const std::uint64_t percent = *total <= std::numeric_limits<std::uint64_t>::max() / 100
                                    ? moved * 100 / *total
                                    : std::min<std::uint64_t>(moved / (*total / 100), 99);
  return fmt::format("{} [{:3}%] {} of {} {}", what, percent, device::format_file_size(moved),
                     device::format_file_size(*total), rate);
}

TransferProgress::TransferProgress(std::string what, TransferDirection direction,
                                   std::optional<std::uint64_t> total)
    : bar_(platform::ProgressBar::create(std::nullopt)),
      total_(std::make_shared<std::atomic<std::uint64_t>>(total.value_or(kUnknown))) {
  bar_->set_style("{msg}", "");
  // The rate counts from here, the start of the transfer.
  const auto started = std::chrono::steady_clock::now();
  // Captures shared pointers and copies, never `this`, so the thread can use it without touching
  // the object's members.
  auto line = [bar = bar_, what = std::move(what), direction, total = total_, started] {
    const std::uint64_t size = total->load();
    return transfer_progress_line(what, bar->position(),
                                  size == kUnknown ? std::nullopt : std::optional(size),
                                  std::chrono::steady_clock::now() - started, direction);
  };
  bar_->set_message(line());
  // Nothing is drawn, so nothing needs to wake: a short pull in a script or
  // an assistant's call starts no thread.
  if (!platform::MultiProgress::draws()) return;
  ticker_ = std::jthread([bar = bar_, line = std::move(line)](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // True when the time has passed, false when a stop was requested. The predicate never holds
    // and nobody notifies, so the stop token alone can cut the wait short.
    auto wait = [&](auto time) {
      return !never.wait_for(lock, stop, time, [] { return false; }) && !stop.stop_requested();
    };
    // A transfer that ends within the first moment leaves here, before the bar is added to the
    // display.
    if (!wait(kMoment)) return;
    bar->set_message(line());
    platform::MultiProgress::create()->add(bar);
    while (wait(kTick)) bar->set_message(line());
  });
}

TransferProgress::~TransferProgress() {
  done();
}

std::function<void(std::uint64_t)> TransferProgress::callback() {
  // None where nothing is drawn: the transfer then counts nothing for it (a
  // pull through adb would read adb's counters five times a second).
  if (!ticker_.joinable()) return {};
  // Shares the bar instead of pointing at this object. After done() the thread is no longer
  // joinable, so a callback asked for then is empty as well.
  return [bar = bar_](std::uint64_t bytes) { bar->set_position(bytes); };
}

std::function<void(std::uint64_t)> TransferProgress::size_callback() {
  if (!ticker_.joinable()) return {};
  // The size is atomic because the ticker may read it while the transfer stores it.
  return [total = total_](std::uint64_t size) { total->store(size); };
}

// Joining comes first: a ticker still running could set the message or add the bar after it was
// cleared. The destructor calls this again after an explicit call, and the joinable check then
// skips the thread.
void TransferProgress::done() {
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
  bar_->finish_and_clear();
}

}  // namespace vorn::commands
