// A TCP listener on the loopback address, for the small local servers that
// answer a browser on this machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "platform/fs.hpp"

namespace vorn::platform {

class LoopbackListener {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) and listens. Throws
  // std::system_error with the system's reason.
  explicit LoopbackListener(std::uint16_t port);

  std::uint16_t port() const { return port_; }

  // The next connection, with `io_limit` as its read and write time-out, so
  // that a peer that goes silent cannot hold its server for ever. A signal or
  // a connection that went away before it was taken is retried; other failures
  // throw std::system_error.
  FileHandle accept(std::chrono::milliseconds io_limit);
  // As accept, but a stop request ends the wait: nullopt then.
  std::optional<FileHandle> accept(std::chrono::milliseconds io_limit, std::stop_token stop);

 private:
  FileHandle fd_;
  std::uint16_t port_ = 0;
};

// Writes all of `bytes`; false when the peer stops taking them (closed, failed
// or timed out). Never raises SIGPIPE.
bool send_all(int fd, std::string_view bytes);

// One read from a connection of accept into `buffer`, waiting at most
// `limit` for bytes and ending early on a stop request: the count (0 when the
// peer closed), or nullopt when it stayed silent, failed or was stopped.
std::optional<std::size_t> receive_some(int fd, std::span<char> buffer,
                                        std::chrono::milliseconds limit, std::stop_token stop);

}  // namespace vorn::platform
