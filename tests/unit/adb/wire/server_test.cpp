// Host-server requests against Debian's real adb server (no device attached):
// answers, FAIL texts passed on verbatim, waits that a limit ends, and the
// start-server run for a local address.
#include "adb/wire/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <thread>

#include "adb/wire/error.hpp"
#include "error_of.hpp"
#include "support/closed_port.hpp"
#include "support/device_harness.hpp"
#include "support/temp_dir.hpp"
#include "wire_testing.hpp"

using namespace vorn::adb::wire;
using namespace vorn::adb::wire::testing;
using namespace std::chrono_literals;

namespace {

// Sends ServerHandle requests to a real adb server and checks the answers, the error kinds and the
// exact texts. The fixture supplies a running server, a private home and handles that never start
// a server themselves. The HostServerStart tests instead take a free port and let the handle try
// to start one, with the real executable, a missing one or a script. The address tests need no
// server: they check how environment values and dotted quads become a SocketAddressV4.
class HostServer : public ::testing::Test {
 protected:
  vorn::test::DeviceHarness harness_;
  // Declared after harness_ because its path comes from harness_.workdir(), and members are built
  // in order of declaration.
  PrivateHome home_{harness_.workdir() / "home"};
  SocketAddressV4 address() const { return loopback(harness_.server_port()); }
  ServerHandle handle() {
    ServerOptions o;
    // With starting turned off, a server that is gone shows up as an error and is not quietly
    // replaced.
    o.start_server = false;
    return ServerHandle(address(), o);
  }
};

TEST_F(HostServer, AnswersVersionAndEmptyDeviceLists) {
  auto h = handle();
  EXPECT_EQ(h.version(), 41u);
  EXPECT_EQ(h.query("host:devices"), "");
  EXPECT_EQ(h.query("host:devices-l"), "");
  EXPECT_TRUE(h.list_forward().empty());
}

TEST_F(HostServer, FailTextsComeThroughVerbatim) {
  auto h = handle();
  // Lives to the end of the test: the connect row needs this port to refuse the connection, and
  // its expected text contains the number.
  const vorn::test::ClosedPort closed;
  // The calls run in order on the same handle, so each failure must leave it usable for the next.
  // A missing device is not always the same kind: get_state reports ServerFail, reconnect reports
  // Rejected.
  struct Case {
    std::function<void()> call;
    WireErrorKind kind;
    std::string text;
  } cases[] = {
      {[&] { h.device("nope").shell("true", {}); }, WireErrorKind::ServerFail,
       "device 'nope' not found"},
      {[&] { h.device().stat("/"); }, WireErrorKind::ServerFail, "no devices/emulators found"},
      {[&] { h.open("host:bogus"); }, WireErrorKind::ServerFail, "unknown host service"},
      {[&] {
         h.disconnect_device(SocketAddressV4{{127, 0, 0, 1}, 1});
       },
       WireErrorKind::ServerFail, "no such device '127.0.0.1:1'"},
      // Debian's server predates pairing.
      {[&] {
         h.pair(SocketAddressV4{{127, 0, 0, 1}, 1}, "123456");
       },
       WireErrorKind::ServerFail, "unknown host service"},
      {[&] {
         h.connect_device(SocketAddressV4{{127, 0, 0, 1}, static_cast<std::uint16_t>(closed.port())});
       },
       WireErrorKind::Rejected,
       "failed to connect to '127.0.0.1:" + closed.text() + "': Connection refused"},
      {[&] { h.device("x").reconnect(); }, WireErrorKind::Rejected, "device 'x' not found"},
      {[&] { h.device("nope").get_state(); }, WireErrorKind::ServerFail, "device 'nope' not found"},
      // This server gives no reason for a forward to a missing device.
      {[&] { h.device("nope").forward("tcp:0", "tcp:1"); }, WireErrorKind::ServerFail, ""},
  };
  for (auto& c : cases) {
    auto e = error_of(c.call);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    // Compares the whole text, so a prefix added on the way would fail.
    EXPECT_STREQ(e.what(), c.text.c_str());
  }
}

TEST_F(HostServer, RemovingAllForwardsAndDisconnectingAllSucceedWithoutDevices) {
  auto h = handle();
  // Succeeds on the same kind of handle, one with no serial, whose stat fails when no device is
  // attached.
  EXPECT_NO_THROW(h.device().forward_remove_all());
  EXPECT_EQ(h.disconnect_all(), "disconnected everything");
}

TEST_F(HostServer, WaitForDeviceEndsAtTheDeadline) {
  auto h = handle();
  h.set_limits(Limits::within(300ms));
  auto start = Clock::now();
  auto e = error_of([&] { h.wait_for(WaitState::Device); });
  EXPECT_EQ(e.kind(), WireErrorKind::Timeout);
  // The bound is far above the 300 ms limit, to allow for a slow machine while still showing that
  // the wait ended early.
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(HostServer, WaitForDeviceEndsOnAStopRequest) {
  std::stop_source stop;
  auto h = handle();
  // No deadline is set, so only the stop token can end this wait, and the error has to be
  // Cancelled rather than Timeout.
  h.set_limits(Limits{stop.get_token(), std::nullopt});
  // The pause gives wait_for time to be waiting when the stop arrives.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto e = error_of([&] { h.wait_for(WaitState::Recovery, WaitTransport::Any, "some-serial"); });
  EXPECT_EQ(e.kind(), WireErrorKind::Cancelled);
}

TEST_F(HostServer, KillStopsTheServer) {
  handle().kill();
  // The server answers before it has closed its listening socket.
  auto until = Clock::now() + 5s;
  while (probe_server(address()) && Clock::now() < until) std::this_thread::sleep_for(20ms);
  // Probed once more because the loop also ends when its five seconds run out; a server still
  // listening then fails here.
  EXPECT_FALSE(probe_server(address()));
}

TEST(HostServerStart, StartsTheServerBeforeConnectingToALocalAddress) {
  vorn::test::TempDir home;
  // Set before the first request, so that a server started by it inherits the private home.
  PrivateHome env(home.path());
  auto port = static_cast<std::uint16_t>(vorn::test::free_port());
  ServerHandle h(SocketAddressV4{{127, 0, 0, 1}, port});
  // The first request is what makes the handle start a server; until then nothing has been
  // launched on this port.
  auto version = h.version();
  // Looked up while the server still listens, since after the kill the port would no longer lead
  // to a process.
  auto pid = listening_pid(port);
  ASSERT_TRUE(pid.has_value());
  h.kill();
  ::kill(*pid, SIGKILL);  // in case the request did not end it
  EXPECT_EQ(version, 41u);
}

TEST(HostServerStart, AStartFailureIsOnlyLoggedAndTheConnectionErrorReported) {
  vorn::test::TempDir home;
  PrivateHome env(home.path());
  auto port = static_cast<std::uint16_t>(vorn::test::free_port());
  ServerOptions o;
  // The path does not exist, so the start fails, yet the error below must describe the refused
  // connection and not the missing executable.
  o.adb_path = (home.path() / "no-such-adb").string();
  ServerHandle h(SocketAddressV4{{127, 0, 0, 1}, port}, o);
  auto e = error_of([&] { h.query("host:devices"); });
  EXPECT_EQ(e.kind(), WireErrorKind::Io);
  EXPECT_EQ(std::string(e.what()),
            fmt::format("failed to connect to 127.0.0.1:{}: Connection refused", port));
}

TEST(HostServerStart, RunsTheGivenExecutableForTheUnspecifiedAddress) {
  vorn::test::TempDir home;
  PrivateHome env(home.path());
  // A stand-in executable shows that it was run, and with which words.
  auto script = home.path() / "adb";
  // Records its arguments followed by the port variable. For port 40001 the file reads
  // "start-server 40001": the port travels in the environment, and passing it as an argument
  // instead would leave a trailing space and fail the comparison.
  std::ofstream(script) << "#!/bin/sh\necho \"$@ $ANDROID_ADB_SERVER_PORT\" > \"$HOME/ran\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ServerOptions o;
  o.adb_path = script.string();
  auto port = static_cast<std::uint16_t>(vorn::test::free_port());
  ServerHandle local(SocketAddressV4{{0, 0, 0, 0}, port}, o);
  // The script starts no server, so the connection that follows it fails.
  EXPECT_THROW(local.version(), WireError);
  std::string words;
  std::getline(std::ifstream(home.path() / "ran"), words);
  EXPECT_EQ(words, fmt::format("start-server {}", port));
}

TEST(ServerAddress, FromTheEnvironment) {
  // ADB_SERVER_SOCKET wins when it holds a usable tcp value: "tcp:5038" beats both other
  // variables. When it does not, as with "tcp:localhost:5037" or "local:/tmp/x", it is passed over
  // without an error and the other two decide. So "tcp:70000" ends at the default 5037, while
  // 65536 in ANDROID_ADB_SERVER_PORT is refused.
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {{}, "127.0.0.1:5037"},
      {{{"ADB_SERVER_SOCKET", "tcp:5038"}}, "127.0.0.1:5038"},
      {{{"ADB_SERVER_SOCKET", "tcp:+5038"}}, "127.0.0.1:5038"},
      {{{"ADB_SERVER_SOCKET", "tcp:192.168.1.20:5038"}}, "192.168.1.20:5038"},
      {{{"ADB_SERVER_SOCKET", "tcp:localhost:5037"}, {"ANDROID_ADB_SERVER_PORT", "6000"}},
       "127.0.0.1:6000"},
      {{{"ADB_SERVER_SOCKET", "tcp:"}}, "127.0.0.1:5037"},
      {{{"ADB_SERVER_SOCKET", "tcp:-1"}}, "127.0.0.1:5037"},
      {{{"ADB_SERVER_SOCKET", "tcp:70000"}}, "127.0.0.1:5037"},
      {{{"ADB_SERVER_SOCKET", "local:/tmp/x"}, {"ANDROID_ADB_SERVER_ADDRESS", "10.0.0.2"}},
       "10.0.0.2:5037"},
      {{{"ADB_SERVER_SOCKET", "tcp:5038"},
        {"ANDROID_ADB_SERVER_ADDRESS", "10.0.0.2"},
        {"ANDROID_ADB_SERVER_PORT", "6000"}},
       "127.0.0.1:5038"},
      {{{"ANDROID_ADB_SERVER_PORT", ""}}, "127.0.0.1:5037"},
      {{{"ANDROID_ADB_SERVER_PORT", "+6001"}}, "127.0.0.1:6001"},
      {{{"ANDROID_ADB_SERVER_PORT", "65535"}}, "127.0.0.1:65535"},
      // A port that is no port is refused, as adb refuses it.
      {{{"ANDROID_ADB_SERVER_PORT", "65536"}}, R"(refused: not "65536")"},
      {{{"ANDROID_ADB_SERVER_PORT", "abc"}}, R"(refused: not "abc")"},
      {{{"ANDROID_ADB_SERVER_PORT", "0"}}, R"(refused: not "0")"},
      {{{"ANDROID_ADB_SERVER_PORT", "46533\n"}}, R"(refused: not "46533\n")"},
      {{{"ANDROID_ADB_SERVER_PORT", " 6001"}}, R"(refused: not " 6001")"},
      {{{"ANDROID_ADB_SERVER_ADDRESS", "localhost"}}, "127.0.0.1:5037"},
      {{{"ANDROID_ADB_SERVER_ADDRESS", "0.0.0.0"}, {"ANDROID_ADB_SERVER_PORT", "6002"}},
       "0.0.0.0:6002"},
  };
  for (auto& c : cases) {
    // Stands in for the process environment, which stays untouched. An absent variable gives
    // nullopt and one set to nothing gives an empty string; for the port both lead to 5037.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    std::string got;
    try {
      got = server_address_from_env(lookup).to_string();
    } catch (const WireError& e) {
      const std::string prefix = "ANDROID_ADB_SERVER_PORT must be a port number from 1 to 65535, ";
      EXPECT_EQ(e.kind(), WireErrorKind::InvalidArgument);
      EXPECT_TRUE(std::string(e.what()).starts_with(prefix)) << e.what();
      // Keeps only the part that differs between rows. For 65536 the result is: refused: not
      // "65536". A newline in the value is expected as a backslash and an n, as the raw string in
      // the table spells it.
      got = "refused: " + std::string(e.what()).substr(prefix.size());
    }
    EXPECT_EQ(got, c.expected) << c.expected;
  }
}

TEST(SocketAddress, ParsesDottedQuadWithPortOnly) {
  EXPECT_EQ(parse_socket_address_v4("192.168.1.20:5555")->to_string(), "192.168.1.20:5555");
  // Port 0 is accepted here, although ANDROID_ADB_SERVER_PORT refuses it.
  EXPECT_EQ(parse_socket_address_v4("0.0.0.0:0")->to_string(), "0.0.0.0:0");
  // Stricter than the environment's port: "+5" is rejected here, while "+6001" is accepted there.
  // A leading zero, as in "01", is rejected too.
  for (auto bad :
       {"", "192.168.1.20", "localhost:5555", "[::1]:5555", "1.2.3:4", "1.2.3.4.5:6", "256.1.1.1:5",
        "01.2.3.4:5", "1.2.3.4:+5", "1.2.3.4:65536", "1.2.3.4:", " 1.2.3.4:5"}) {
    EXPECT_FALSE(parse_socket_address_v4(bad).has_value()) << bad;
  }
  EXPECT_TRUE((SocketAddressV4{{127, 9, 9, 9}, 1}.is_local()));
  EXPECT_TRUE((SocketAddressV4{{0, 0, 0, 0}, 1}.is_local()));
  EXPECT_FALSE((SocketAddressV4{{0, 0, 0, 1}, 1}.is_local()));
}

}  // namespace

namespace {

TEST_F(HostServer, ARunningServerIsUsedWithoutStartingOne) {
  // A stand-in executable that would leave a mark if it were run.
  auto script = harness_.workdir() / "home" / "adb-marker";
  // $0 is the script's own path, so the mark would appear beside it as adb-marker.ran, the path
  // checked at the end.
  std::ofstream(script) << "#!/bin/sh\ntouch \"$0.ran\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ServerOptions o;
  o.adb_path = script.string();
  // Unlike handle(), this leaves starting enabled, so only the server already listening keeps the
  // script from being run.
  ServerHandle h(address(), o);
  EXPECT_EQ(h.version(), 41u);
  EXPECT_FALSE(std::filesystem::exists(script.string() + ".ran"));
}

}  // namespace
