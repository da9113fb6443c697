// A relay in front of the private adb server that keeps the first request of
// every connection made through it, in the order the connections came: what
// a run asks the server, and how often, whoever asks (vorn or the adb it
// starts). Point a run at it with ANDROID_ADB_SERVER_PORT.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

class ServerRelay {
 public:
  explicit ServerRelay(int server_port) : server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the relay could not listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::jthread([this] { accept_connections(); });
  }

  ~ServerRelay() {
    stopping_ = true;
    acceptor_.join();
    std::vector<std::jthread> relays;
    {
      std::lock_guard lock(mutex_);
      relays.swap(relays_);
    }
    relays.clear();  // each ends within a poll
    ::close(listener_);
  }

  ServerRelay(const ServerRelay&) = delete;
  ServerRelay& operator=(const ServerRelay&) = delete;

  int port() const { return port_; }

  // The first request of each connection ("host:version"), "" for one that
  // sent none.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(*r);
    return out;
  }

 private:
  void accept_connections() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      auto request = std::make_shared<std::string>();
      requests_.push_back(request);
      relays_.emplace_back([this, client, request] { relay(client, *request); });
    }
  }

  void relay(int client, std::string& request) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(server_port_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    std::string first;
    bool told = false;
    char buffer[65536];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stopping_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        // A side that has gone must not end the test program with SIGPIPE.
        if (n <= 0 ||
            ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          closed = true;
          break;
        }
        if (i == 0 && !told) {
          // A host request: four hex digits of length, then the request.
          first.append(buffer, static_cast<std::size_t>(n));
          if (first.size() >= 4) {
            // Four bytes that are no length: what came after them is the
            // request, for the test to fail on, instead of a throw in this
            // thread that would end every test of the program.
            std::size_t length = 0;
            const auto [end, ec] = std::from_chars(first.data(), first.data() + 4, length, 16);
            if (ec != std::errc() || end != first.data() + 4) length = first.size() - 4;
            if (first.size() >= 4 + length) {
              std::lock_guard lock(mutex_);
              request = first.substr(4, length);
              told = true;
            }
          }
        }
      }
      if (closed) break;
    }
    ::close(server);
    ::close(client);
  }

  int server_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<std::string>> requests_;
  std::vector<std::jthread> relays_;
  std::jthread acceptor_;
};

}  // namespace vorn::test
