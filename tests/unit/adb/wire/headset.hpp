// The project's headset simulator as a child process for one test, attached
// to a private adb server when the test wants it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "adb/wire/net.hpp"
#include "platform/process.hpp"

namespace vorn::adb::wire::testing {

class Headset {
 public:
  // Starts the simulator with extra arguments (--mode, --authorized-key, ...);
  // its files go into `dir`.
  Headset(const std::filesystem::path& dir, std::vector<std::string> args = {});
  ~Headset();
  std::uint16_t port() const { return port_; }
  SocketAddressV4 address() const { return SocketAddressV4{{127, 0, 0, 1}, port_}; }
  std::string serial() const { return address().to_string(); }
  // The lines of the simulator's event log so far.
  std::vector<std::string> log_lines() const;

 private:
  std::filesystem::path log_;
  std::uint16_t port_ = 0;
  platform::Child child_;
};

}  // namespace vorn::adb::wire::testing
