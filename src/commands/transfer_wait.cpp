#include "commands/transfer_wait.hpp"

#include <fmt/format.h>

namespace vorn::commands {

namespace {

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

}  // namespace vorn::commands
