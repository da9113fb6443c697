/*
 * Tests ports by binding short-lived IPv4 loopback sockets. Each is closed again before the port
 * is returned, so nothing reserves it: another process can take it before the caller binds.
 */
#include "platform/free_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace vorn::platform {

namespace {

bool free_for(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // Having no socket to test with counts as a port in use.
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::optional<std::uint16_t> system_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::optional<std::uint16_t> port;
  // The zeroed address asks for port 0, so bind picks a free one and getsockname writes it into
  // addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

std::optional<std::uint16_t> pick_free_port() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> dist(15000, 24999);
  for (int i = 0; i < 10; ++i) {
    auto port = static_cast<std::uint16_t>(dist(rng));
    if (free_for(SOCK_STREAM, port) && free_for(SOCK_DGRAM, port)) return port;
  }
  // The system chose these for TCP only, so UDP still needs its test; a failure uses up one of ten
  // tries.
  for (int i = 0; i < 10; ++i) {
    auto port = system_tcp_port();
    if (port && free_for(SOCK_DGRAM, *port)) return *port;
  }
  return std::nullopt;
}

}  // namespace vorn::platform
