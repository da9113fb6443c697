#include "commands/transfer_wait.hpp"

#include <cstdio>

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

void show_transfer_waiting(std::chrono::milliseconds silent, std::chrono::milliseconds ceiling) {
  std::string line = transfer_waiting_line(silent, ceiling) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vorn::commands
