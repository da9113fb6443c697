// A loopback stand-in for an HTTP proxy: it records the head of every
// request it receives (an absolute-form request or a CONNECT) and answers
// plain requests with "via proxy" and CONNECT with 502, so no tunnel opens;
// made with a `tunnel_port`, it opens every CONNECT's tunnel to that
// loopback port instead, its answer carrying a field of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

class ProxyStandin {
 public:
  explicit ProxyStandin(int tunnel_port = 0) : tunnel_port_(tunnel_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("proxy stand-in cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ProxyStandin(const ProxyStandin&) = delete;
  ProxyStandin& operator=(const ProxyStandin&) = delete;
  ~ProxyStandin() {
    thread_.request_stop();
    thread_.join();
    tunnels_.clear();  // each stops and joins
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> request_lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Each request's whole head: request line and header lines.
  std::vector<std::string> request_heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string first = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(first);
        heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
      }
      if (tunnel_port_ != 0 && first.rfind("CONNECT ", 0) == 0) {
        tunnels_.emplace_back([this, c](std::stop_token tunnel_stop) { tunnel(c, tunnel_stop); });
        continue;
      }
      std::string reply = first.rfind("CONNECT ", 0) == 0
                              ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                              : "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
                                "via proxy";
      (void)!::write(c, reply.data(), reply.size());
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  // Carries the bytes of client `c` to the tunnel's port and back until
  // both sides have ended.
  void tunnel(int c, const std::stop_token& stop) {
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(tunnel_port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string reply = "HTTP/1.1 200 Connection established\r\nX-Proxy: tunnel\r\n\r\n";
    if (::connect(t, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::write(c, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size())) {
      pollfd ends[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
      char buf[65536];
      while (!stop.stop_requested() && (ends[0].fd >= 0 || ends[1].fd >= 0)) {
        if (::poll(ends, 2, 50) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
          if (ends[i].fd < 0 || ends[i].revents == 0) continue;
          const int to = i == 0 ? t : c;
          ssize_t n = ::read(ends[i].fd, buf, sizeof buf);
          if (n <= 0 || !write_all(to, buf, static_cast<std::size_t>(n))) {
            ::shutdown(to, SHUT_WR);
            ends[i].fd = -1;
          }
        }
      }
    }
    ::close(t);
    ::close(c);
  }

  static bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int tunnel_port_ = 0;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> heads_;
  std::vector<std::jthread> tunnels_;  // used by the serving thread alone
  std::jthread thread_;
};

}  // namespace vorn::test
