#include "commands/transfer_wait.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/progress_bar.hpp"

namespace vorn::commands {

namespace {

// A transfer shorter than this shows no progress; a shown one is drawn
// again at least this often.
constexpr auto kMoment = std::chrono::seconds(1);
constexpr auto kTick = std::chrono::milliseconds(200);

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

std::function<void(std::chrono::milliseconds, std::chrono::milliseconds)> show_transfer_waiting(
    Streams& io) {
  return [&io](std::chrono::milliseconds silent, std::chrono::milliseconds ceiling) {
    io.err(transfer_waiting_line(silent, ceiling) + "\n");
  };
}

TransferProgress::TransferProgress(std::string what)
    : bar_(platform::ProgressBar::create(std::nullopt)) {
  // The bar's rate counts from its making, the start of the transfer.
  bar_->set_style("{msg} {spinner} {bytes} ({bytes_per_sec})", "");
  bar_->set_message(std::move(what));
  // Nothing is drawn, so nothing needs to wake: a short pull in a script or
  // an assistant's call starts no thread.
  if (!platform::MultiProgress::draws()) return;
  ticker_ = std::jthread([bar = bar_](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    auto wait = [&](auto time) {
      return !never.wait_for(lock, stop, time, [] { return false; }) && !stop.stop_requested();
    };
    if (!wait(kMoment)) return;
    platform::MultiProgress::create()->add(bar);
    while (wait(kTick)) bar->inc(0);
  });
}

TransferProgress::~TransferProgress() {
  done();
}

std::function<void(std::uint64_t)> TransferProgress::callback() {
  // None where nothing is drawn: the transfer then counts nothing for it (a
  // pull through adb would read adb's counters five times a second).
  if (!ticker_.joinable()) return {};
  return [bar = bar_](std::uint64_t bytes) { bar->set_position(bytes); };
}

void TransferProgress::done() {
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
  bar_->finish_and_clear();
}

}  // namespace vorn::commands
