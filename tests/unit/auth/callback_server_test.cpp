#include "auth/callback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/free_port.hpp"
#include "platform/loopback.hpp"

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

// A server on a free port run on its own thread; stopped and joined with the
// object.
class Server {
 public:
  explicit Server(std::chrono::milliseconds io_limit = vorn::auth::kCallbackIoLimit)
      : future_(promise_.get_future()) {
    vorn::platform::LoopbackListener listener(0);
    port_ = listener.port();
    thread_ = std::jthread([l = std::move(listener), io_limit,
                            p = std::move(promise_)](std::stop_token stop) mutable {
      vorn::auth::run_callback_server(std::move(l), std::move(p), stop, io_limit);
    });
  }
  std::uint16_t port() const { return port_; }
  std::future<CallbackOutcome>& future() { return future_; }
  std::jthread& thread() { return thread_; }

 private:
  std::uint16_t port_ = 0;
  std::promise<CallbackOutcome> promise_;
  std::future<CallbackOutcome> future_;
  std::jthread thread_;
};

// Sends `request` on a raw socket and reads the whole reply.
std::string exchange(std::uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string reply = read_all(fd);
  ::close(fd);
  return reply;
}

// Runs one server, optionally opens a connection that sends nothing first,
// sends `request` and collects the reply and the outcome.
Served serve(const std::string& request, bool speculative_first = false) {
  Server server;
  if (speculative_first) {
    int idle = connect_to(server.port());
    ::close(idle);
  }
  std::string reply = exchange(server.port(), request);
  return {reply, server.future().get()};
}

std::string outcome_text(const CallbackOutcome& o) {
  if (auto* cb = std::get_if<SsoCallback>(&o)) return "ok:" + cb->hashed_token + "|" + cb->encrypted_blob;
  return std::get<OAuthError>(o).debug_text();
}

// A request and the outcome text it gives.
struct RequestCase {
  std::string request;
  std::string outcome;
};

TEST(CallbackServer, QueryCases) {
  const RequestCase cases[] = {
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
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_text(vorn::auth::parse_callback_request(c.request)), c.outcome) << c.request;
  }
}

// What ends the sign-in: the callback path with the redirect's values or its
// error, by any method. The reply is written before the outcome is handed on.
TEST(CallbackServer, TheCallbackEndsTheWait) {
  const RequestCase cases[] = {
      {"GET /webvexa-login?hashed_token=a%2Bb&encrypted_blob=x%3Dy HTTP/1.1\r\nHost: x\r\n\r\n",
       "ok:a+b|x=y"},
      {"POST /webvexa-login?token=t&blob=b HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "ok:t|b"},
      {"GET /webvexa-login?error=access_denied HTTP/1.1\r\n\r\n", "Denied"},
      {"GET /webvexa-login?error=boom HTTP/1.1\r\n\r\n", "Failed(\"boom: Unknown error\")"},
  };
  const std::string ok = vorn::auth::callback_reply(true);
  const std::string bad = vorn::auth::callback_reply(false);
  for (const auto& c : cases) {
    auto served = serve(c.request);
    EXPECT_EQ(outcome_text(served.outcome), c.outcome) << c.request;
    EXPECT_EQ(served.reply, c.outcome.rfind("ok:", 0) == 0 ? ok : bad) << c.request;
  }
}

// Anything else on the port gets the failure page and the server goes on
// waiting for the real redirect.
TEST(CallbackServer, OtherRequestsDoNotEndTheWait) {
  const std::string strays[] = {
      "GET /other?hashed_token=a&encrypted_blob=b HTTP/1.1\r\n\r\n",
      "GET /favicon.ico HTTP/1.1\r\n\r\n",
      "GET /webvexa-login HTTP/1.1\r\n\r\n",
      "GET /webvexa-login?hashed_token=a HTTP/1.1\r\n\r\n",
      "GET /webvexa-login?encrypted_blob=b HTTP/1.1\r\n\r\n",
      "GET /webvexa-login/x?token=t&blob=b HTTP/1.1\r\n\r\n",
      "GET /webvexa-loginx?token=t&blob=b HTTP/1.1\r\n\r\n",
      "GET /?error=access_denied HTTP/1.1\r\n\r\n",
      "GET",
      std::string(1, '\0'),
  };
  Server server;
  for (const auto& stray : strays) {
    EXPECT_EQ(exchange(server.port(), stray), vorn::auth::callback_reply(false)) << stray;
    EXPECT_EQ(server.future().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << stray;
  }
  EXPECT_EQ(exchange(server.port(), "GET /webvexa-login?token=t&blob=b HTTP/1.1\r\n\r\n"),
            vorn::auth::callback_reply(true));
  EXPECT_EQ(outcome_text(server.future().get()), "ok:t|b");
}

// A local client that connects and says nothing neither holds back the
// browser's callback nor the end of the server.
TEST(CallbackServer, SilentConnections) {
  using Clock = std::chrono::steady_clock;
  // Closes the silent client after a while, so that a server stuck on it
  // ends the test late rather than never.
  auto silent_until_released = [](int fd) {
    return std::jthread([fd](std::stop_token stop) {
      for (int i = 0; i < 100 && !stop.stop_requested(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::shutdown(fd, SHUT_RDWR);
    });
  };
  {
    Server server(std::chrono::milliseconds(200));
    int silent = connect_to(server.port());
    ASSERT_GE(silent, 0);
    auto release = silent_until_released(silent);
    const auto start = Clock::now();
    EXPECT_EQ(exchange(server.port(), "GET /webvexa-login?token=t&blob=b HTTP/1.1\r\n\r\n"),
              vorn::auth::callback_reply(true));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(outcome_text(server.future().get()), "ok:t|b");
    release.request_stop();
    release.join();
    ::close(silent);
  }
  {
    // Stopped while a silent connection is open (default limit): the server
    // ends at once.
    Server server;
    int silent = connect_to(server.port());
    ASSERT_GE(silent, 0);
    auto release = silent_until_released(silent);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // accepted by now
    const auto start = Clock::now();
    server.thread().request_stop();
    server.thread().join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    release.request_stop();
    release.join();
    ::close(silent);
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
  auto served = serve("GET /webvexa-login?token=t&blob=b HTTP/1.1\r\n\r\n", true);
  EXPECT_EQ(outcome_text(served.outcome), "ok:t|b");
}

TEST(CallbackServer, StopEndsTheWaitWithoutAnOutcome) {
  std::future<CallbackOutcome> future;
  {
    Server server;
    int fd = connect_to(server.port());  // the server is listening
    ::close(fd);
    future = std::move(server.future());
  }  // the jthread asks the server to stop and joins it
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_THROW(future.get(), std::future_error);
}

// The preferred port when it is free, another one while it is taken (by
// another program, or by a sign-in that holds it); the port is held until the
// listener goes.
TEST(CallbackServer, PortChoice) {
  const auto preferred = *vorn::platform::pick_free_port();
  std::optional<vorn::platform::LoopbackListener> first =
      vorn::auth::open_callback_listener(preferred);
  EXPECT_EQ(first->port(), preferred);
  const auto second = vorn::auth::open_callback_listener(preferred);
  EXPECT_NE(second.port(), preferred);
  EXPECT_THROW(vorn::platform::LoopbackListener{preferred}, std::system_error);
  first.reset();
  EXPECT_EQ(vorn::auth::open_callback_listener(preferred).port(), preferred);
}

}  // namespace
