// The progress of a transfer: how far it has come, on a terminal, and the
// line of one that waits on a headset which sends nothing (the silence
// ceiling ends it, and until then the user sees why nothing moves).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/streams.hpp"

namespace vorn::platform {
class ProgressBar;
}

namespace vorn::commands {

// "Waiting for the device: nothing received for 30 s (the transfer stops
// after 300 s without data)".
std::string transfer_waiting_line(std::chrono::milliseconds silent,
                                  std::chrono::milliseconds ceiling);

// The on_silence of a transfer's limits: writes that line to `io`'s err.
std::function<void(std::chrono::milliseconds, std::chrono::milliseconds)> show_transfer_waiting(
    Streams& io);

// The on_skipped of a folder push's limits: writes each line to `io`'s err.
std::function<void(std::string_view)> show_skipped(Streams& io);

enum class TransferDirection { ToHeadset, FromHeadset };

// The line of a transfer that has moved `moved` bytes in `elapsed`, in the
// units of the transfer's final line (device::format_file_size):
// "Pushing a.bin [ 45%] 28.8 MB of 64.0 MB (12.1 MB/s)" when the size is
// known, "Pulling /sdcard/a.bin 28.8 MB (12.1 MB/s)" when it is not. Once a
// known size has gone to the headset whole the rate stops and the line says
// that the headset has yet to confirm it: "Pushing a.bin [100%] 64.0 MB of
// 64.0 MB, finishing on the headset". A pull that has moved more than its
// size (the device's status holds 32 bits of it) shows no size.
std::string transfer_progress_line(std::string_view what, std::uint64_t moved,
                                   std::optional<std::uint64_t> total,
                                   std::chrono::duration<double> elapsed,
                                   TransferDirection direction = TransferDirection::ToHeadset);

// How far a transfer has come, for a user at a terminal: once it has taken
// more than a moment, the line above on standard error, for `what` of
// `total` bytes when the size is known, drawn again as it goes (also while
// nothing is reported: what a push sent may wait in the host's buffers)
// and taken away by done() (or at the end of the object). Nothing is drawn
// when standard error is no terminal, so a pipe gets nothing and standard
// output keeps the answer alone.
class TransferProgress {
 public:
  TransferProgress(std::string what, TransferDirection direction,
                   std::optional<std::uint64_t> total = std::nullopt);
  ~TransferProgress();
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

  // The on_progress of the transfer's limits, for the life of this object;
  // none when nothing is drawn.
  std::function<void(std::uint64_t)> callback();
  // The on_size of a pull's limits: the size, once the device has said it.
  std::function<void(std::uint64_t)> size_callback();
  // Takes the line away, before the transfer's answer is written.
  void done();

 private:
  std::shared_ptr<platform::ProgressBar> bar_;
  // The size; kUnknown until it is known.
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  std::shared_ptr<std::atomic<std::uint64_t>> total_;
  // Shows the line after the moment and draws it again now and then.
  std::jthread ticker_;
};

}  // namespace vorn::commands
