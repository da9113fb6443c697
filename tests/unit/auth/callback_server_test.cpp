#include "auth/callback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/free_port.hpp"

namespace {

using vorn::auth::CallbackOutcome;
using vorn::auth::OAuthError;
using vorn::auth::SsoCallback;

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  for (int i = 0; i < 200; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  return -1;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

struct Served {
  std::string reply;
  CallbackOutcome outcome;
};

// Runs one server, optionally opens a connection that sends nothing first,
// sends `request` on a raw socket and collects the reply and the outcome.
Served serve(const std::string& request, bool speculative_first = false) {
  auto port = *vorn::platform::pick_free_port();
  std::promise<CallbackOutcome> promise;
  auto future = promise.get_future();
  std::jthread server([&, p = std::move(promise)](std::stop_token stop) mutable {
    vorn::auth::run_callback_server(port, std::move(p), stop);
  });
  if (speculative_first) {
    int idle = connect_to(port);
    ::close(idle);
  }
  int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string reply = read_all(fd);
  ::close(fd);
  return {reply, future.get()};
}

std::string outcome_text(const CallbackOutcome& o) {
  if (auto* cb = std::get_if<SsoCallback>(&o)) return "ok:" + cb->hashed_token + "|" + cb->encrypted_blob;
  return std::get<OAuthError>(o).debug_text();
}

TEST(CallbackServer, QueryCases) {
  struct Case {
    std::string request;
    std::string outcome;
  };
  const Case cases[] = {
      {"GET /webvexa-login?hashed_token=a%2Bb&encrypted_blob=x%3Dy HTTP/1.1\r\nHost: x\r\n\r\n",
       "ok:a+b|x=y"},
      {"GET /?token=a+b&blob=c HTTP/1.1\r\n\r\n", "ok:a+b|c"},
      {"GET /?token=t&hashed_token=h&blob=b&encrypted_blob=e HTTP/1.1\r\n\r\n", "ok:t|b"},
      {"GET /?token=%FF&blob=c HTTP/1.1\r\n\r\n", "ok:|c"},
      {"GET /?token=%zz%4&blob=%41 HTTP/1.1\r\n\r\n", "ok:%zz%4|A"},
      {"GET /?token=x&token=y&blob=z HTTP/1.1\r\n\r\n", "ok:y|z"},
      {"GET /?error=access_denied&token=x&blob=y HTTP/1.1\r\n\r\n", "Denied"},
      {"GET /?error=server_error&error_description=Try%20later HTTP/1.1\r\n\r\n",
       "Failed(\"server_error: Try%20later\")"},
      {"GET /?error=boom HTTP/1.1\r\n\r\n", "Failed(\"boom: Unknown error\")"},
      {"GET /?blob=b HTTP/1.1\r\n\r\n", "Failed(\"No token in callback\")"},
      {"GET /?token=t HTTP/1.1\r\n\r\n", "Failed(\"No blob in callback\")"},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "Failed(\"No query parameters in callback\")"},
      {"GET", "Failed(\"No query parameters in callback\")"},
      {"POST /anything?token=t&blob=b HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "ok:t|b"},
  };
  const std::string ok = vorn::auth::callback_reply(true);
  const std::string bad = vorn::auth::callback_reply(false);
  for (const auto& c : cases) {
    auto served = serve(c.request);
    EXPECT_EQ(outcome_text(served.outcome), c.outcome) << c.request;
    EXPECT_EQ(served.reply, c.outcome.rfind("ok:", 0) == 0 ? ok : bad) << c.request;
  }
}

TEST(CallbackServer, ReplyBytes) {
  const std::string page_head =
      "<!DOCTYPE html>\n<html>\n<head><title>vorn Login</title></head>\n"
      "<body style=\"font-family: sans-serif; text-align: center; padding: 50px;\">\n";
  EXPECT_EQ(vorn::auth::callback_reply(true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 248\r\nConnection: "
            "close\r\n\r\n" +
                page_head +
                "<h1>Authentication Successful</h1>\n<p>You can close this window and return to "
                "the terminal.</p>\n</body>\n</html>");
  EXPECT_EQ(vorn::auth::callback_reply(false),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 249\r\n"
            "Connection: close\r\n\r\n" +
                page_head +
                "<h1>Authentication Failed</h1>\n<p>An error occurred during authentication. "
                "Please try again.</p>\n</body>\n</html>");
}

TEST(CallbackServer, SpeculativeConnectionIsSkipped) {
  auto served = serve("GET /?token=t&blob=b HTTP/1.1\r\n\r\n", true);
  EXPECT_EQ(outcome_text(served.outcome), "ok:t|b");
}

TEST(CallbackServer, StopEndsTheWaitWithoutAnOutcome) {
  auto port = *vorn::platform::pick_free_port();
  std::promise<CallbackOutcome> promise;
  auto future = promise.get_future();
  {
    std::jthread server([&, p = std::move(promise)](std::stop_token stop) mutable {
      vorn::auth::run_callback_server(port, std::move(p), stop);
    });
    int fd = connect_to(port);  // the server is listening
    ::close(fd);
  }  // the jthread asks the server to stop and joins it
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_THROW(future.get(), std::future_error);
}

TEST(CallbackServer, PortChoice) {
  auto free = *vorn::platform::pick_free_port();
  EXPECT_EQ(vorn::auth::pick_callback_port(free), free);
  // Nothing is left listening on it.
  int again = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(free);
  EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(again, 1);
  // Busy now: another port comes back.
  auto other = vorn::auth::pick_callback_port(free);
  EXPECT_NE(other, free);
  ::close(again);

  // A bind that fails (port taken) is the server's start failure.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  addr.sin_port = htons(other);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(holder, 1);
  std::promise<CallbackOutcome> promise;
  auto future = promise.get_future();
  vorn::auth::run_callback_server(other, std::move(promise), {});
  auto outcome = future.get();
  ASSERT_TRUE(std::holds_alternative<OAuthError>(outcome));
  EXPECT_EQ(std::get<OAuthError>(outcome).kind(), OAuthError::Kind::ServerStartFailed);
  ::close(holder);
}

}  // namespace
