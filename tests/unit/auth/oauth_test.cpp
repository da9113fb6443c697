// The browser sign-in against the fake account services, in bridge mode so
// that no browser is opened: the test plays the local clients.
#include "auth/oauth.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/free_port.hpp"
#include "support/scoped_env.hpp"
#include "support/web_peer.hpp"

namespace {

using vorn::auth::OAuthError;
using vorn::test::ScopedEnv;

int connect_when_listening(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// A local program that connects to the callback port and says nothing must
// not keep the sign-in past its own time limit.
TEST(SignIn, EndsAtItsLimitDespiteASilentConnection) {
  vorn::test::WebPeer peer{VORN_ACCOUNT_PEER};
  ScopedEnv env{{"VORN_ENDPOINT_VEXA_QDX_GRAPHAPI_BASE", peer.origin()},
                {"VORN_ENDPOINT_VEXA_AUTH_URL", peer.origin()},
                {"VORN_OD", std::nullopt}};
  env.clear_proxies();
  vorn::auth::OAuthFlow flow;
  flow.bridge_mode = true;
  flow.callback_port = *vorn::platform::pick_free_port();
  flow.callback_wait = std::chrono::milliseconds(500);

  int silent = -1;
  std::jthread client([&](std::stop_token stop) {
    silent = connect_when_listening(flow.callback_port);
    // Closed after a long while, so that a sign-in stuck on this client ends
    // the test late rather than never.
    for (int i = 0; i < 200 && !stop.stop_requested(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (silent >= 0) ::shutdown(silent, SHUT_RDWR);
  });
  const auto start = std::chrono::steady_clock::now();
  vorn::MemoryStreams io;
  try {
    flow.run_browser_sso(io);
    ADD_FAILURE() << "the sign-in ended without a callback";
  } catch (const OAuthError& e) {
    EXPECT_EQ(e.kind(), OAuthError::Kind::Timeout);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  client.request_stop();
  client.join();
  EXPECT_GE(silent, 0);
  if (silent >= 0) ::close(silent);
}

}  // namespace
