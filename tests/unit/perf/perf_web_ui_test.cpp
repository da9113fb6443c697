// The one-shot trace server: which requests get the trace, and that silent or
// short-spoken clients cannot keep it from serving.
#include "perf/web_ui.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/fs.hpp"

namespace {

using namespace vorn::perf;
using namespace std::chrono_literals;
using vorn::platform::FileHandle;
using vorn::platform::LoopbackListener;

FileHandle connect_to(std::uint16_t port) {
  FileHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listen queue, so this can succeed before the
  // server thread accepts it.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::system_error(errno, std::generic_category());
  }
  return fd;
}

// Collects bytes until the peer closes. An error from recv ends the loop as well, so a reset
// connection looks like a shorter reply.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Sends the request and reads until the server closes its side, so it would block if the server
// kept the connection open. MSG_NOSIGNAL turns a write to a closed connection into an error
// instead of a SIGPIPE that would end the test process.
std::string exchange(std::uint16_t port, std::string_view request) {
  auto fd = connect_to(port);
  ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  return read_to_end(fd.get());
}

const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string ok_response(const std::string& trace) {
  return "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: https://ui.perfetto.dev\r\n"
         "Content-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(trace.size()) + "\r\nConnection: close\r\n\r\n" + trace;
}

TEST(TraceServer, OnlyAPlainGetOfTheRootServesTheTrace) {
  // The length is given because the data starts with a NUL, at which a plain C string would end: 2
  // + 5 + 1 + 6 = 14 bytes.
  const std::string trace("\x00\x01trace\xff bytes", 14);
  // Port 0 lets the kernel pick a free port, which the clients then ask the listener for.
  LoopbackListener listener(0);
  // The thread uses the listener and the trace by reference, so both are declared before it and
  // outlive its join.
  std::jthread server([&] { serve_trace_once(listener, trace, 300ms); });

  // A client that connects and says nothing is dropped after the limit.
  auto silent = connect_to(listener.port());
  const std::pair<const char*, const char*> refused[] = {
      {"favicon first", "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:9001\r\n\r\n"},
      {"lower-case get", "get / HTTP/1.1\r\n\r\n"},
      {"HEAD", "HEAD / HTTP/1.1\r\n\r\n"},
      {"query string", "GET /?x HTTP/1.1\r\n\r\n"},
      {"preflight", "OPTIONS / HTTP/1.1\r\nOrigin: https://ui.perfetto.dev\r\n\r\n"},
      // Only the first read counts: the rest would have made "GET / ".
      {"short first read", "GET /"},
  };
  for (const auto& [name, request] : refused) {
    // Each refusal must leave the server running, or the next exchange would get no reply.
    EXPECT_EQ(exchange(listener.port(), request), kNotFound) << name;
  }
  // The silent client gets no bytes at all, not even a 404.
  EXPECT_EQ(read_to_end(silent.get()), "");
  {
    // A connection closed without a word gets nothing and ends nothing.
    auto closed = connect_to(listener.port());
  }
  EXPECT_EQ(exchange(listener.port(), "GET / HTTP/1.1\r\nOrigin: https://ui.perfetto.dev\r\n\r\n"),
            ok_response(trace));
  // Returns once serve_trace_once has ended, which the one successful GET brings about.
  server.join();
}

TEST(TraceServer, AnEmptyTraceIsServedWithNoBody) {
  LoopbackListener listener(0);
  std::jthread server([&] { serve_trace_once(listener, "", 1s); });
  EXPECT_EQ(exchange(listener.port(), "GET / HTTP/1.1\r\n\r\n"), ok_response(""));
}

TEST(TraceServer, ABusyPortCannotBeBound) {
  LoopbackListener first(0);
  try {
    // The first listener is still alive here and holds the port.
    LoopbackListener second(first.port());
    ADD_FAILURE() << "bound twice";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EADDRINUSE);
  }
}

TEST(TraceServer, WebUiAddressPointsAtTheServer) {
  // The colons and slashes of the inner address appear as %3A and %2F, which keeps it a single
  // parameter value.
  EXPECT_EQ(web_ui_address(9001), "https://ui.perfetto.dev/#!/?url=http%3A%2F%2F127.0.0.1%3A9001");
}

}  // namespace
