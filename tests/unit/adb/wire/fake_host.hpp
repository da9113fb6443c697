// A scripted stand-in for the host server on a loopback port, and the
// pieces its scripts are written with.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "adb/wire/server.hpp"
#include "adb/wire/stream.hpp"
#include "wire_testing.hpp"

namespace vorn::adb::wire::testing {

// Accepts connections on a loopback port and hands each to the script.
class ScriptedServer {
 public:
  using Script = std::function<void(SocketStream&)>;
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    fd_ = bind_loopback(SOCK_STREAM, port_);
    ::listen(fd_, 8);
    thread_ = std::jthread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        SocketStream conn(TcpSocket::adopt(c, Limits::within(std::chrono::seconds(30))));
        try {
          script_(conn);
        } catch (const std::exception&) {
        }
      }
    });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  ServerHandle handle(std::chrono::milliseconds deadline = std::chrono::seconds(5)) const {
    ServerOptions o;
    o.start_server = false;
    o.limits = Limits::within(deadline);
    return ServerHandle(SocketAddressV4{{127, 0, 0, 1}, port_}, o);
  }
  std::vector<std::string> requests;

  // Reads one host request from the connection.
  std::string request(SocketStream& conn) {
    auto r = conn.read_length_prefixed();
    requests.push_back(r);
    return r;
  }

 private:
  Script script_;
  int fd_;
  std::uint16_t port_;
  std::jthread thread_;
};

inline std::string okay(std::string_view text) {
  return "OKAY" + encode_request(text);
}

// A device service reached through "host:transport:..." that opens and
// hands the connection to `serve`.
inline ScriptedServer::Script device_serving(ScriptedServer*& self,
                                             std::function<void(SocketStream&)> serve) {
  return [&self, serve](SocketStream& conn) {
    auto first = self->request(conn);
    if (first == "host-serial:S:features" || first == "host:features") {
      conn.write(okay("shell_v2,cmd"));
      return;
    }
    conn.write("OKAY");
    self->request(conn);
    conn.write("OKAY");
    serve(conn);
  };
}

// A device service that answers with `reply` and closes.
inline ScriptedServer::Script device_replying(ScriptedServer*& self, std::string reply) {
  return device_serving(self, [reply](SocketStream& conn) { conn.write(reply); });
}

// Keeps the connection open, saying nothing, until the client hangs up.
inline void fall_silent(SocketStream& conn) {
  char buf[4096];
  while (conn.read_some(buf) > 0) {
  }
}

}  // namespace vorn::adb::wire::testing
