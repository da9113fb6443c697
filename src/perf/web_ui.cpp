#include "perf/web_ui.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "perf/report.hpp"
#include "platform/browser.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace vorn::perf {

namespace {

constexpr std::size_t kRequestBuffer = 8192;

}  // namespace

std::string web_ui_address(std::uint16_t port) {
  return fmt::format("{}/#!/?url=http%3A%2F%2F127.0.0.1%3A{}", kPerfettoUiOrigin, port);
}

bool open_in_browser(const std::string& url) {
  try {
    return platform::open_url_and_wait(url, platform::kOpenerWait) ==
           platform::OpenerAnswer::Opened;
  } catch (const std::exception&) {
    std::throw_with_nested(Error("Failed to open browser"));
  }
}

bool is_trace_request(std::string_view received) {
  // Invalid sequences become U+FFFD first, as the request is read as text;
  // the test itself only looks at the first six bytes.
  return util::utf8_lossy(received).rfind("GET / ", 0) == 0;
}

std::string trace_server_response(std::string_view received, std::string_view trace) {
  if (is_trace_request(received)) {
    return write_http_response("200 OK",
                               {{"Access-Control-Allow-Origin", std::string(kPerfettoUiOrigin)},
                                {"Content-Type", "application/octet-stream"},
                                {"Content-Length", std::to_string(trace.size())},
                                {"Connection", "close"}},
                               trace);
  }
  return write_http_response("404 Not Found", {{"Content-Length", "0"}, {"Connection", "close"}},
                             {});
}

void serve_trace_once(platform::LoopbackListener& listener, std::string_view trace,
                      std::chrono::milliseconds io_limit) {
  std::string buffer(kRequestBuffer, '\0');
  while (true) {
    platform::FileHandle connection = listener.accept(io_limit);
    ssize_t got;
    while ((got = ::recv(connection.get(), buffer.data(), buffer.size(), 0)) < 0 &&
           errno == EINTR) {
    }
    // Nothing said (closed, failed or silent past the limit): no answer.
    if (got <= 0) continue;
    std::string_view received(buffer.data(), static_cast<std::size_t>(got));
    const bool served = is_trace_request(received);
    // A client that stops reading loses its answer; the trace request still
    // ends the server, as the UI has what it asked for or never will.
    platform::send_all(connection.get(), trace_server_response(received, trace));
    ::shutdown(connection.get(), SHUT_WR);
    if (served) return;
  }
}

}  // namespace vorn::perf
