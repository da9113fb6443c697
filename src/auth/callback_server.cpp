#include "auth/callback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "platform/free_port.hpp"
#include "platform/fs.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::auth {

namespace {

constexpr std::string_view kLog = "auth::oauth";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte; everything else ("+" included) stays. Bytes that
// are not UTF-8 give the empty text.
std::string decode_value(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
        hex_value(raw[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return util::is_valid_utf8(out) ? out : std::string();
}

// A bound listening socket on 127.0.0.1:port, or -1 with errno set.
int listen_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A second sign-in within a minute must get the same port despite the
  // first one's connections in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

void write_reply(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // abandoned silently; the outcome stands
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

}  // namespace

std::uint16_t pick_callback_port(std::uint16_t preferred) {
  int fd = listen_on(preferred);
  if (fd >= 0) {
    ::close(fd);
    return preferred;
  }
  if (auto port = platform::pick_free_port()) return *port;
  throw OAuthError(OAuthError::Kind::ServerStartFailed, "No available ports");
}

CallbackOutcome parse_callback_request(std::string_view request) {
  auto failed = [](const char* text) { return OAuthError(OAuthError::Kind::Failed, text); };
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r' && request.find('\n') != std::string_view::npos) {
    line.remove_suffix(1);
  }
  // The second word of the request line is the target.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  while (i < line.size() && !is_space(line[i])) ++i;
  while (i < line.size() && is_space(line[i])) ++i;
  std::size_t end = i;
  while (end < line.size() && !is_space(line[end])) ++end;
  std::string_view target = line.substr(i, end - i);

  auto mark = target.find('?');
  if (mark == std::string_view::npos) return failed("No query parameters in callback");
  std::map<std::string, std::string, std::less<>> params;
  std::string_view query = target.substr(mark + 1);
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    std::string key(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    params[key] = value;  // a later value replaces an earlier one
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  auto get = [&](std::string_view k) -> const std::string* {
    auto it = params.find(k);
    return it == params.end() ? nullptr : &it->second;
  };
  if (const std::string* error = get("error")) {
    if (*error == "access_denied") return OAuthError(OAuthError::Kind::Denied);
    const std::string* description = get("error_description");
    return OAuthError(OAuthError::Kind::Failed,
                      fmt::format("{}: {}", *error, description ? *description : "Unknown error"));
  }
  const std::string* token = get("token");
  if (!token) token = get("hashed_token");
  if (!token) return failed("No token in callback");
  const std::string* blob = get("blob");
  if (!blob) blob = get("encrypted_blob");
  if (!blob) return failed("No blob in callback");
  return SsoCallback{decode_value(*token), decode_value(*blob)};
}

std::string callback_reply(bool success) {
  std::string body = fmt::format(
      "<!DOCTYPE html>\n<html>\n<head><title>vorn Login</title></head>\n"
      "<body style=\"font-family: sans-serif; text-align: center; padding: 50px;\">\n{}\n{}\n"
      "</body>\n</html>",
      success ? "<h1>Authentication Successful</h1>" : "<h1>Authentication Failed</h1>",
      success ? "<p>You can close this window and return to the terminal.</p>"
              : "<p>An error occurred during authentication. Please try again.</p>");
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      success ? "200 OK" : "400 Bad Request", body.size(), body);
}

void run_callback_server(std::uint16_t port, std::promise<CallbackOutcome> outcome,
                         std::stop_token stop) {
  platform::FileHandle listener(listen_on(port));
  if (listener.get() < 0) {
    outcome.set_value(OAuthError(OAuthError::Kind::ServerStartFailed, os_error_text(errno)));
    return;
  }
  log::debug(kLog, "SSO callback server listening on port {}", port);
  // The sign-in stops waiting after its time limit; the stop request wakes
  // the wait for a connection so that this thread ends too.
  platform::FileHandle wake(::eventfd(0, EFD_CLOEXEC));
  std::stop_callback on_stop(stop, [&] {
    std::uint64_t one = 1;
    if (wake.get() >= 0) (void)!::write(wake.get(), &one, sizeof one);
  });

  while (true) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, wake.get() >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      outcome.set_value(OAuthError(OAuthError::Kind::ServerStartFailed, os_error_text(errno)));
      return;
    }
    if (stop.stop_requested()) return;
    if (!(fds[0].revents & POLLIN)) continue;
    platform::FileHandle conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      outcome.set_value(OAuthError(OAuthError::Kind::ServerStartFailed, os_error_text(errno)));
      return;
    }
    std::string buffer(kCallbackBufferSize, '\0');
    ssize_t n;
    do {
      n = ::recv(conn.get(), buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      outcome.set_value(OAuthError(OAuthError::Kind::Failed, os_error_text(errno)));
      return;
    }
    if (n == 0) continue;  // a speculative connection: wait for the real one
    buffer.resize(static_cast<std::size_t>(n));
    log::debug(kLog, "Received SSO callback request");
    CallbackOutcome result = parse_callback_request(util::utf8_lossy(buffer));
    write_reply(conn.get(), callback_reply(std::holds_alternative<SsoCallback>(result)));
    outcome.set_value(std::move(result));
    return;
  }
}

}  // namespace vorn::auth
