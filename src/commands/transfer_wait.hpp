// The progress line of a transfer that waits on a headset which sends
// nothing: the silence ceiling ends it, and until then the user sees why
// nothing moves.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "util/streams.hpp"

namespace vorn::commands {

// "Waiting for the device: nothing received for 30 s (the transfer stops
// after 300 s without data)".
std::string transfer_waiting_line(std::chrono::milliseconds silent,
                                  std::chrono::milliseconds ceiling);

// The on_silence of a transfer's limits: writes that line to `io`'s err.
std::function<void(std::chrono::milliseconds, std::chrono::milliseconds)> show_transfer_waiting(
    Streams& io);

}  // namespace vorn::commands
