#include "platform/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <system_error>

namespace vorn::platform {

namespace {

[[noreturn]] void throw_system(int error) {
  throw std::system_error(error, std::generic_category());
}

void set_time_limit(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

LoopbackListener::LoopbackListener(std::uint16_t port) {
  fd_ = FileHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd_.get() < 0) throw_system(errno);
  // Connections of an earlier server on this port may still wait out their
  // close; they must not keep a new server from binding. A port that another
  // server listens on still fails to bind.
  int on = 1;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw_system(errno);
  if (::listen(fd_.get(), SOMAXCONN) != 0) throw_system(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw_system(errno);
  port_ = ntohs(addr.sin_port);
}

FileHandle LoopbackListener::accept(std::chrono::milliseconds io_limit) {
  while (true) {
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      set_time_limit(fd, SO_RCVTIMEO, io_limit);
      set_time_limit(fd, SO_SNDTIMEO, io_limit);
      return FileHandle(fd);
    }
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
    throw_system(errno);
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vorn::platform
