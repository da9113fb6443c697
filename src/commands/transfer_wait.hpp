// The progress line of a transfer that waits on a headset which sends
// nothing: the silence ceiling ends it, and until then the user sees why
// nothing moves.
#pragma once

#include <chrono>
#include <string>

namespace vorn::commands {

// "Waiting for the device: nothing received for 30 s (the transfer stops
// after 300 s without data)".
std::string transfer_waiting_line(std::chrono::milliseconds silent,
                                  std::chrono::milliseconds ceiling);

// Writes that line to standard error: the on_silence of a transfer's limits.
void show_transfer_waiting(std::chrono::milliseconds silent, std::chrono::milliseconds ceiling);

}  // namespace vorn::commands
