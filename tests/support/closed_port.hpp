// A loopback TCP port that refuses every connection for as long as the object
// lives: its socket is bound and never listens, so the system answers each
// connection with a reset, and no other program can take the port meanwhile.
// A port number assumed to be closed (1, say) may be anyone's on another
// machine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vorn::test {

class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ~ClosedPort() { ::close(fd_); }

  int port() const { return port_; }
  std::string text() const { return std::to_string(port_); }
  // "http://127.0.0.1:<port>"
  std::string url() const { return "http://127.0.0.1:" + text(); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vorn::test
