// The built-in backend's own rules: where it looks for the host server, how
// client failures become AdbErrors, how adb-style command lines are read, the
// edges of its file and package operations, and one operation at a time.
#include "adb/library_backend.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "adb/cli_backend.hpp"
#include "adb/wire/error.hpp"
#include "adb/wire/net.hpp"
#include "adb/wire/usb.hpp"
#include "device/adb_runner.hpp"
#include "device/files.hpp"
#include "support/adb_failure.hpp"
#include "support/answer_marker_lines.hpp"
#include "support/device_harness.hpp"
#include "support/mdns_fakes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/usb_bridge.hpp"

namespace {

using namespace vorn::adb;
using vorn::adb::wire::WireError;
using vorn::adb::wire::WireErrorKind;
using vorn::test::adb_failure_of;
using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::HeadsetSim;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;
using Words = std::vector<std::string>;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared tail of two different messages: execute() begins with "Unknown state", wait_for_device()
// with "Unknown wait-for-device state".
const std::string kExpectedStates = "Expected: device, recovery, sideload, bootloader";

// Each row sets the three variables and compares either the resulting address or the refusal, so a
// single expected column serves both outcomes.
TEST(LibraryBackendAddress, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> socket, address, port;
    std::string expected;
  };
  // Unset differs from empty as input, though an empty port also ends at the default 5037 instead
  // of being refused.
  const std::nullopt_t unset = std::nullopt;
  const Case cases[] = {
      {unset, unset, unset, "127.0.0.1:5037"},
      {"tcp:5038", unset, unset, "127.0.0.1:5038"},
      {"tcp:+5038", unset, unset, "127.0.0.1:5038"},
      {"tcp:192.168.1.20:5038", unset, unset, "192.168.1.20:5038"},
      // A usable socket wins over both other variables.
      {"tcp:5038", "10.0.0.2", "6000", "127.0.0.1:5038"},
      // Unusable sockets are ignored: the other two decide.
      {"tcp:localhost:5037", unset, "6000", "127.0.0.1:6000"},
      {"tcp:", "10.0.0.2", unset, "10.0.0.2:5037"},
      {"tcp:-1", unset, unset, "127.0.0.1:5037"},
      {"tcp:70000", unset, unset, "127.0.0.1:5037"},
      {"5038", unset, unset, "127.0.0.1:5037"},
      {unset, "10.0.0.2", "+6000", "10.0.0.2:6000"},
      {unset, "localhost", unset, "127.0.0.1:5037"},
      {unset, unset, "", "127.0.0.1:5037"},
      // A port that is no port is refused, as adb refuses it, unless a
      // usable socket decides.
      {unset, unset, "46533\n",
       R"(CommandFailed("ANDROID_ADB_SERVER_PORT must be a port number from 1 to 65535, not \"46533\\n\""))"},
      {unset, unset, "port",
       R"(CommandFailed("ANDROID_ADB_SERVER_PORT must be a port number from 1 to 65535, not \"port\""))"},
      {unset, unset, "65536",
       R"(CommandFailed("ANDROID_ADB_SERVER_PORT must be a port number from 1 to 65535, not \"65536\""))"},
      {"tcp:5038", unset, "port", "127.0.0.1:5038"},
  };
  // Made once, before any row sets its variables: the rows can only hold if adb_server_address()
  // reads the environment at the time of the call.
  LibraryBackend backend;
  for (const auto& c : cases) {
    ScopedEnv env{{"ADB_SERVER_SOCKET", c.socket},
                  {"ANDROID_ADB_SERVER_ADDRESS", c.address},
                  {"ANDROID_ADB_SERVER_PORT", c.port}};
    std::string address;
    // The lambda stores the address as a side effect, since adb_failure_of() returns just the
    // failure text. That text is empty when nothing was thrown, which is how the next check picks
    // the value to compare.
    const std::string refused = adb_failure_of([&] { address = backend.adb_server_address().to_string(); });
    EXPECT_EQ(refused.empty() ? address : refused, c.expected)
        << c.socket.value_or("-") << " " << c.address.value_or("-") << " " << c.port.value_or("-");
  }
}

// The kind of the client failure decides first whether the text is searched for a device state at
// all, then the text decides which one. The search ignores case and doesn't join lines: "device
// 'HS1'" and "not found" on separate lines stay a plain command failure. A text with both
// "offline" and "unauthorized" counts as unauthorized.
TEST(LibraryBackendErrors, ClientFailuresBecomeAdbErrors) {
  struct Case {
    WireErrorKind kind;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      // Device errors come from the server, USB and authentication only; the
      // serial is named as adb names it.
      {WireErrorKind::ServerFail, "Device not found", R"(DeviceNotFound("HS1"))"},
      {WireErrorKind::ServerFail, "device 'HS1' not found", R"(DeviceNotFound("HS1"))"},
      {WireErrorKind::ServerFail, "no devices/emulators found", "NoDevices"},
      {WireErrorKind::ServerFail, "device 'HS1'\nnot found",
       R"(CommandFailed("device 'HS1'\nnot found"))"},
      {WireErrorKind::ServerFail, "more than one device/emulator", "MultipleDevices"},
      {WireErrorKind::Usb, "Too Many Devices attached", "MultipleDevices"},
      {WireErrorKind::ServerFail,
       "device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set", "Unauthorized"},
      {WireErrorKind::Auth, "device offline, and unauthorized", "Unauthorized"},
      {WireErrorKind::ServerFail, "device offline", "Offline"},
      {WireErrorKind::ServerFail, "DEVICE OFFLINE", "Offline"},
      {WireErrorKind::ServerFail, "", R"(CommandFailed(""))"},
      // The device's own answers and broken exchanges name no device state.
      {WireErrorKind::DeviceFail, "error: device offline",
       R"(CommandFailed("error: device offline"))"},
      {WireErrorKind::Io, "could not find device HS1",
       R"(CommandFailed("could not find device HS1"))"},
      {WireErrorKind::Protocol, "device offline", R"(CommandFailed("device offline"))"},
      {WireErrorKind::Closed, "connection closed by the peer",
       R"(CommandFailed("connection closed by the peer"))"},
      {WireErrorKind::Cancelled, "operation cancelled", R"(IoError("Operation canceled"))"},
      {WireErrorKind::Timeout, std::string(vorn::adb::wire::kTimedOutText),
       R"(IoError("no answer from the ADB server or the device in time"))"},
      // A timeout that names what did not answer keeps its words.
      {WireErrorKind::Timeout, "the ADB server at 127.0.0.1:5037 did not answer within 10 s",
       R"(IoError("the ADB server at 127.0.0.1:5037 did not answer within 10 s"))"},
  };
  for (const auto& c : cases) {
    // The serial comes from the second argument, not from the text: "Device not found" names no
    // device and still becomes DeviceNotFound("HS1").
    EXPECT_EQ(map_library_error(WireError(c.kind, c.text), "HS1").debug_text(), c.expected)
        << c.text;
  }
}

// A backend that can reach nothing: no server listens at its address and its
// USB bus counts every attempt to use it.
class Unreachable : public ::testing::Test {
 protected:
  // The count rises when the backend asks for a bus, before it looks for headsets on it, so even a
  // search that finds nothing is seen. The lambda holds `this`, so the routes must not outlive the
  // fixture.
  DirectRoutes counting_routes() {
    return DirectRoutes{[this] {
                          ++usb_uses_;
                          return std::make_unique<vorn::test::SimulatorUsbBus>(
                              std::vector<vorn::test::BridgedHeadset>{});
                        },
                        [] { return std::make_unique<vorn::test::FakeMdnsNetwork>(); }};
  }

  TempDir dir_;
  // Built from the path of dir_, which therefore has to be declared before it.
  vorn::test::NoServerEnv env_{dir_.path()};
  // Declared before backend_, whose route lambda increments it, so it exists for as long as the
  // backend does.
  std::atomic<int> usb_uses_ = 0;
  // A server start would need this executable: it can start none.
  LibraryBackend backend_{"/bin/false", std::nullopt, counting_routes()};
};

// The rows fail on the words alone: wrong case, missing arguments, host names and IPv6 where an
// IPv4 address is wanted, ports outside 16 bits, unknown flags. The untouched USB counter at the
// end shows that none of them went as far as looking for a device.
TEST_F(Unreachable, CommandLinesAreReadBeforeAnyConnection) {
  auto invalid_address = R"(InvalidAddress("invalid IPv4 socket address syntax"))";
  // Puts the text between quotes without escaping it, so it fits only messages that hold no
  // quotes, backslashes or control characters.
  auto failed = [](const std::string& text) { return "CommandFailed(\"" + text + "\")"; };
  const std::string forward_usage = failed("forward requires <local> <remote> or --remove-all");
  const std::string missing_apk = failed("install: missing APK path");
  // Never created. The path is kept as a string because the expected message repeats it in full.
  const std::string missing_file = (dir_ / "none.apk").string();
  const std::pair<Words, std::string> cases[] = {
      {{}, "EmptyCommand"},
      {{"Shell", "echo", "a"}, R"(UnsupportedCommand("Shell echo a"))"},
      {{"root"}, R"(UnsupportedCommand("root"))"},
      {{"version"}, R"(UnsupportedCommand("version"))"},
      {{"wait-for-recovery"}, R"(UnsupportedCommand("wait-for-recovery"))"},
      {{"connect"}, failed("connect requires address argument")},
      {{"connect", "localhost:5555"}, invalid_address},
      {{"connect", ""}, invalid_address},
      {{"connect", "192.168.1.20:70000"}, invalid_address},
      {{"disconnect", "[::1]:5555"}, invalid_address},
      {{"pair", "10.0.0.5:37000"}, failed("pair requires <address> <code>")},
      {{"pair", "headset.local", "123456"}, invalid_address},
      {{"tcpip"}, failed("tcpip requires a port argument")},
      {{"tcpip", "65536"}, failed("Invalid port: 65536")},
      {{"tcpip", "-1"}, failed("Invalid port: -1")},
      {{"tcpip", ""}, failed("Invalid port: ")},
      {{"tcpip", "+"}, failed("Invalid port: +")},
      {{"tcpip", "55a"}, failed("Invalid port: 55a")},
      {{"forward"}, forward_usage},
      {{"forward", "tcp:1"}, forward_usage},
      {{"reverse", "tcp:1"}, failed("reverse requires <remote> <local> or --remove-all")},
      {{"install"}, missing_apk},
      {{"install", "-r", "-g", "-d", "-t"}, missing_apk},
      {{"install", "--force", "a.apk"}, failed("install: unsupported flag '--force'")},
      {{"install", "a.apk", "-z"}, failed("install: unsupported flag '-z'")},
      {{"install", missing_file}, failed("APK file not found: " + missing_file)},
      // The device's shell is reached through the runner alone.
      {{"shell", "echo", "a"}, R"(UnsupportedCommand("shell echo a"))"},
      {{"exec-out", "echo"}, R"(UnsupportedCommand("exec-out echo"))"},
      {{"logcat", "-d"}, R"(UnsupportedCommand("logcat -d"))"},
      {{"uninstall", "com.x"}, R"(UnsupportedCommand("uninstall com.x"))"},
      {{"wait-for-device", "fastboot"}, failed("Unknown state: fastboot. " + kExpectedStates)},
  };
  for (const auto& [words, expected] : cases) {
    EXPECT_EQ(adb_failure_of([&] { backend_.execute(words); }), expected)
        << ::testing::PrintToString(words);
  }
  // The typed methods apply the same checks as the command lines, so a caller that skips execute()
  // gets the same refusal. Only the wording for an unknown wait state differs.
  EXPECT_EQ(adb_failure_of([&] { backend_.connect("localhost:5555"); }), invalid_address);
  EXPECT_EQ(adb_failure_of([&] { backend_.install(missing_file, {}); }),
            failed("APK file not found: " + missing_file));
  EXPECT_EQ(adb_failure_of([&] { backend_.wait_for_device("boot"); }),
            failed("Unknown wait-for-device state: boot. " + kExpectedStates));
  // Covers the rows above and the three direct calls together. An operation that found no server
  // would have raised it, as the next test shows.
  EXPECT_EQ(usb_uses_, 0);
}

// Counterpart of the test above: a valid operation with no server to ask must turn to the USB
// route, and once only.
TEST_F(Unreachable, WithoutAServerDeviceOperationsTryUsb) {
  // rfind() with position 0 can match nowhere but at the start, so a result of 0 means "begins
  // with". The rest of the message is left open.
  EXPECT_EQ(adb_failure_of([&] {
              backend_.shell_answer("echo");
            }).rfind(R"(CommandFailed("Failed to detect USB devices: )", 0),
            0u);
  EXPECT_EQ(usb_uses_, 1);
}

// A socket listening on a free loopback port; the port is stored in `port`.
int listen_on_loopback(int& port) {
  // Close-on-exec keeps the socket out of the programs these tests start, such as adb. A child
  // that inherited it would hold the port open after the test closed its own copy.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port stays 0 and the kernel chooses a free one. That choice is read back with
  // getsockname() below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 64);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  port = ntohs(addr.sin_port);
  // The caller owns the descriptor and has to close it.
  return fd;
}

// A stand-in for the host server on a loopback port: each request is answered
// through a function; connections that send nothing (probes) get nothing.
class FakeHostServer {
 public:
  // The socket already listens when the constructor returns, so port() is valid and a client can
  // connect at once, even if the thread hasn't reached accept() yet.
  explicit FakeHostServer(std::function<std::string(const std::string&)> answer)
      : answer_(std::move(answer)) {
    fd_ = listen_on_loopback(port_);
    // Started last, because serve() reads fd_ without a lock and needs it to be set.
    thread_ = std::jthread([this] { serve(); });
  }
  // Shutting the listening socket down makes a blocked accept() return with an error, which ends
  // serve(). Without that, the join in the destructor of thread_ would wait for ever.
  ~FakeHostServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, as the serving thread may be adding to the list meanwhile.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Frames a reply as the host protocol does: status, length as four hex digits, text. "HS1"
  // becomes "OKAY0003HS1". The text must stay within 65535 bytes, since a longer one would need a
  // fifth digit.
  static std::string okay(std::string_view text) {
    return fmt::format("OKAY{:04x}{}", text.size(), text);
  }
  static std::string fail(std::string_view text) {
    return fmt::format("FAIL{:04x}{}", text.size(), text);
  }

 private:
  // Serves one connection at a time: one request, one reply, then close. The close is part of what
  // the tests rely on, because a reply that promises more bytes than it has then ends in a closed
  // connection instead of a silent one.
  void serve() {
    while (true) {
      int connection = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down; it is the only way out of the loop.
      if (connection < 0) return;
      // Empty when the client closed without sending a whole request. Such a connection is neither
      // recorded nor answered, so probes don't show up in requests().
      std::string request = read_request(connection);
      if (!request.empty()) {
        {
          std::lock_guard lock(mutex_);
          // Recorded before the reply goes out, so a client that has its answer can count on
          // finding its request in the list.
          requests_.push_back(request);
        }
        // Called outside the lock, so the answer function doesn't hold up requests(). MSG_NOSIGNAL
        // on the send below keeps a client that has already gone from ending the test process with
        // SIGPIPE.
        auto reply = answer_(request);
        ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(connection);
    }
  }
  // Loops because recv() may deliver less than asked. If the peer closes or fails midway, the part
  // already read is dropped and the result is empty, so callers see either the full count or
  // nothing.
  static std::string read_exact(int fd, std::size_t n) {
    std::string data(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      auto r = ::recv(fd, data.data() + got, n - got, 0);
      if (r <= 0) return {};
      got += static_cast<std::size_t>(r);
    }
    return data;
  }
  static std::string read_request(int fd) {
    // Requests carry their length in four hex digits without a status: "000chost:devices"
    // announces 12 bytes.
    auto length = read_exact(fd, 4);
    if (length.empty()) return {};
    return read_exact(fd, std::stoul(length, nullptr, 16));
  }

  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  // Declared last, so it is destroyed, and thereby joined, before the mutex, the list and the
  // answer function that the thread uses.
  std::jthread thread_;
};

// Points the built-in client (and adb) at a stand-in server on `port`.
struct ServerPortEnv {
  // Clears the other two variables as well: a usable ADB_SERVER_SOCKET left over from the caller's
  // environment would win over the port, and a set address would point away from loopback.
  explicit ServerPortEnv(int port)
      : env{{"ADB_SERVER_SOCKET", std::nullopt},
            {"ANDROID_ADB_SERVER_ADDRESS", std::nullopt},
            {"ANDROID_ADB_SERVER_PORT", std::to_string(port)}} {}
  ScopedEnv env;
};

class WithFakeServer : public ::testing::Test {
 protected:
  // The server has to be listening before the environment is set, because its port isn't known
  // earlier. server_ is therefore declared ahead of env_.
  explicit WithFakeServer(std::function<std::string(const std::string&)> answer)
      : server_(std::move(answer)) {
    env_.set("ADB_SERVER_SOCKET", std::nullopt);
    env_.set("ANDROID_ADB_SERVER_ADDRESS", std::nullopt);
    env_.set("ANDROID_ADB_SERVER_PORT", std::to_string(server_.port()));
  }
  FakeHostServer server_;
  ScopedEnv env_;
  // Starting the server is a no-op: the stand-in is already there.
  LibraryBackend backend_{"/bin/true"};
};

class HostRequests : public WithFakeServer {
 protected:
  HostRequests()
      : WithFakeServer([](const std::string& request) {
          if (request.starts_with("host:connect:127.0.0.9")) {
            return FakeHostServer::okay("connected to " + request.substr(13));
          }
          if (request.starts_with("host:connect:")) {
            // 13 is the length of "host:connect:", so the rest is the address as the backend sent
            // it, port included. The numbers 16 and 17 further down cut "host:disconnect:" and
            // "host:pair:123456:" in the same way.
            return FakeHostServer::okay("already connected to " + request.substr(13));
          }
          if (request == "host:disconnect:") return FakeHostServer::okay("disconnected everything");
          if (request.starts_with("host:disconnect:")) {
            return FakeHostServer::okay("disconnected " + request.substr(16));
          }
          if (request.starts_with("host:pair:123456:")) {
            return FakeHostServer::okay("Successfully paired to " + request.substr(17));
          }
          if (request.starts_with("host:pair:")) {
            // A refused pairing comes with status OKAY, so the backend has to read the text to
            // notice the failure.
            return FakeHostServer::okay("Failed: Wrong password or connection was dropped.");
          }
          // Refused on purpose, to make the backend fall back to the short listing.
          if (request == "host:devices-l") return FakeHostServer::fail("unknown host service");
          if (request == "host:devices") return FakeHostServer::okay("HS1\tdevice\nHS2\toffline\n");
          return FakeHostServer::fail("unexpected request");
        }) {}
};

TEST_F(HostRequests, AddressesWithAndWithoutPort) {
  EXPECT_EQ(backend_.connect("127.0.0.9"), "connected to 127.0.0.9");
  EXPECT_EQ(backend_.connect("127.0.0.9:5556"), "connected to 127.0.0.9:5556");
  EXPECT_EQ(backend_.connect("10.0.0.5"), "connected to 10.0.0.5");
  EXPECT_EQ(backend_.execute({"connect", "127.0.0.9"}),
            (ProcessOutput{0, "connected to 127.0.0.9", ""}));
  EXPECT_EQ(backend_.disconnect("127.0.0.9"), "disconnected 127.0.0.9");
  // No address means disconnect everything, which the server is told by an empty address after the
  // last colon.
  EXPECT_EQ(backend_.disconnect(std::nullopt), "disconnected everything");
  EXPECT_EQ(backend_.execute_text({"disconnect"}), "disconnected everything");
  backend_.pair("192.168.1.20:37123", "123456");
  // A successful pairing prints nothing, though the server did send a text.
  EXPECT_EQ(backend_.execute({"pair", "192.168.1.20", "123456"}), (ProcessOutput{0, "", ""}));
  EXPECT_EQ(adb_failure_of([&] { backend_.pair("192.168.1.20:37123", "000000"); }),
            R"(CommandFailed("Failed: Wrong password or connection was dropped."))");
  // The whole exchange in order, which also shows that no call sent an extra request. The pairing
  // without a port got 5555 too.
  EXPECT_EQ(server_.requests(),
            (Words{"host:connect:127.0.0.9:5555", "host:connect:127.0.0.9:5556",
                   "host:connect:10.0.0.5:5555", "host:connect:127.0.0.9:5555",
                   "host:disconnect:127.0.0.9:5555",
                   "host:disconnect:", "host:disconnect:", "host:pair:123456:192.168.1.20:37123",
                   "host:pair:123456:192.168.1.20:5555", "host:pair:000000:192.168.1.20:37123"}));
}

// The short listing knows just serial and state, so the long form is filled up with "unknown" and
// transport id 0.
TEST_F(HostRequests, LongListingFallsBackToTheShortOne) {
  EXPECT_EQ(backend_.execute_text({"devices", "-l"}),
            "List of devices attached\n"
            "HS1\tdevice product:unknown model:unknown device:unknown transport_id:0\n"
            "HS2\toffline product:unknown model:unknown device:unknown transport_id:0\n");
  EXPECT_EQ(backend_.execute_text({"devices"}),
            "List of devices attached\nHS1\tdevice\nHS2\toffline\n");
}

class LongListing : public WithFakeServer {
 protected:
  LongListing()
      : WithFakeServer([](const std::string& request) {
          // Refusing anything else makes sure the listing below comes from the long form and not
          // from the fall-back.
          if (request != "host:devices-l") return FakeHostServer::fail("unexpected request");
          return FakeHostServer::okay(
              "HS1                    device usb:1-1 product:vyrel2 model:Vyrel_2 device:vyrel2 "
              "transport_id:1\n"
              "HS3                    unauthorized usb:1-2 transport_id:2\n");
        }) {}
};

// The backend parses the server's lines and writes its own: the padding becomes one tab and the
// usb field is dropped. HS3 has no product, model or device, and they are left out here, unlike
// the "unknown" of the fall-back from the short listing.
TEST_F(LongListing, EmptyValuesAreLeftOutAsAdbLeavesThemOut) {
  EXPECT_EQ(backend_.execute_text({"devices", "-l"}),
            "List of devices attached\n"
            "HS1\tdevice product:vyrel2 model:Vyrel_2 device:vyrel2 transport_id:1\n"
            "HS3\tunauthorized transport_id:2\n");
}

// A server that answers with something that is no listing is an error, never
// an empty list (nor a fall-back to looking for headsets directly).
TEST(ServerGarbage, MakesTheListingFail) {
  // The two rows fail at different layers. "0005hello" is a well-formed frame whose content the
  // listing parser rejects; "zzzz" is no hex length, so the frame itself is broken.
  const std::pair<std::string, std::string> cases[] = {
      {"OKAY0005hello", R"(ParseError("unexpected line in the device list: \"hello\""))"},
      {"OKAYzzzzgarbage", "CommandFailed"},
  };
  for (const auto& [reply, expected] : cases) {
    // A new server for each row, with the environment and the backend made after it because they
    // depend on its port.
    FakeHostServer server([&](const std::string&) { return reply; });
    ServerPortEnv env(server.port());
    LibraryBackend backend("/bin/true");
    auto failure = adb_failure_of([&] { backend.devices(); });
    // Compares just as much as the row gives: the second row fixes the kind of error and leaves
    // its wording open.
    EXPECT_EQ(failure.substr(0, expected.size()), expected) << reply;
    EXPECT_EQ(adb_failure_of([&] { backend.execute({"devices"}); }).substr(0, expected.size()),
              expected)
        << reply;
  }
}

// A server that begins an answer and closes before it is whole has broken
// the exchange: an error through both backends, never an empty list (nor the
// fall-back to looking for headsets directly, which is for a server that
// goes away).
TEST(ServerGarbage, AReplyCutShortIsAnError) {
  // The cuts fall at successive points of the frame: inside the status, before the length, inside
  // the length and inside the text. In the last row 0010 promises 16 bytes and 7 arrive.
  const std::pair<std::string, std::string> cases[] = {
      {"OK", R"(CommandFailed("reply cut short: the peer closed the connection"))"},
      {"OKAY", R"(CommandFailed("reply cut short: the peer closed the connection"))"},
      {"OKAY00", R"(CommandFailed("reply cut short: the peer closed the connection"))"},
      {"OKAY0010HS1\tdev", R"(CommandFailed("reply cut short: the peer closed the connection"))"},
  };
  for (const auto& [reply, expected] : cases) {
    FakeHostServer server([&](const std::string&) { return reply; });
    ServerPortEnv env(server.port());
    LibraryBackend builtin("/bin/true");
    EXPECT_EQ(adb_failure_of([&] { builtin.devices(); }), expected) << reply;
    EXPECT_EQ(adb_failure_of([&] { builtin.execute({"devices", "-l"}); }), expected) << reply;
    CliBackend cli(DeviceHarness::adb_path());
    // The adb executable words the failure itself, so only its kind is checked here.
    EXPECT_TRUE(adb_failure_of([&] { cli.devices(); }).starts_with("CommandFailed(")) << reply;
  }
}

// A server that accepts and then says nothing: every operation ends at the
// caller's deadline, or at its ceiling when the caller gives none.
class SilentServer : public ::testing::Test {
 protected:
  // Nobody calls accept(). The kernel still completes each connection and takes in what the client
  // sends, so connecting succeeds and the client is left waiting for an answer.
  SilentServer() {
    // Connections complete in the backlog and are never read.
    int port = 0;
    fd_ = listen_on_loopback(port);
    env_.set("ADB_SERVER_SOCKET", std::nullopt);
    env_.set("ANDROID_ADB_SERVER_ADDRESS", std::nullopt);
    env_.set("ANDROID_ADB_SERVER_PORT", std::to_string(port));
  }
  ~SilentServer() override { ::close(fd_); }

  int fd_ = -1;
  ScopedEnv env_;
  LibraryBackend backend_{"/bin/true", "HS1"};
};

// Runs each operation with a deadline of 300 ms and expects the general timeout text, not the one
// that names the server, which belongs to the longer host reply time.
TEST_F(SilentServer, TheCallersDeadlineEndsEveryOperation) {
  const std::string timed_out = R"(IoError("no answer from the ADB server or the device in time"))";
  // A function, not a value, so each operation gets limits made at its own start. A single shared
  // deadline would have passed by the second row.
  auto soon = [] { return CallLimits::within(300ms); };
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"devices", [&] { backend_.devices(soon()); }},
      {"ask", [&] { backend_.ask("true", OtherStatus::Fails, soon()); }},
      {"ask_streamed", [&] { backend_.ask_streamed("true", {}, OtherStatus::Fails, soon()); }},
      {"pull", [&] { backend_.pull("/a", "/tmp/vorn-never-written", soon()); }},
      {"forward", [&] { backend_.forward("tcp:1", "tcp:2", soon()); }},
      {"wait_for_device", [&] { backend_.wait_for_device("device", soon()); }},
  };
  for (const auto& [name, call] : cases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(adb_failure_of(call), timed_out) << name;
    // Leaves ample room for a slow machine, yet stays within the 10 s after which an unanswered
    // host request fails by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << name;
  }
}

TEST_F(SilentServer, OperationsThatAreNotWaitsHaveCeilings) {
  // Short ceilings stand in for a caller's deadline: the two calls below pass no limits and must
  // still end.
  backend_.set_ceilings({300ms, 300ms});
  EXPECT_EQ(adb_failure_of([&] { backend_.devices(); }),
            R"(IoError("no answer from the ADB server or the device in time"))");
  EXPECT_EQ(adb_failure_of([&] { backend_.shell_answer("true"); }),
            R"(IoError("nothing came from the device for 0.3 s"))");
  // A wait has none: only its own stop request ends it.
  std::stop_source stop;
  // Stops after 1 s, well past the 300 ms ceilings. If a ceiling applied to the wait, it would end
  // earlier with a timeout text instead of "Operation canceled".
  std::jthread stopper([&] {
    std::this_thread::sleep_for(1s);
    stop.request_stop();
  });
  EXPECT_EQ(adb_failure_of([&] { backend_.wait_for_device("device", stop.get_token()); }),
            R"(IoError("Operation canceled"))");
}

// Host requests (the device list, choosing a device's transport, a wait's
// acceptance) are answered at once by a working server: one that says
// nothing fails them after kHostReplyTime, naming itself, whatever the
// operation's own ceiling, through either backend (adb's own client would
// wait for ever).
TEST_F(SilentServer, HostRequestsFailAfterTheReplyTimeNamingTheServer) {
  TempDir dir;
  // The address is taken from a default backend, which reads the same environment as the ones
  // under test and so knows the chosen port.
  const std::string named = fmt::format(
      R"(IoError("the ADB server at {} did not answer within 10 s"))",
      LibraryBackend().adb_server_address().to_string());
  // Written against the common AdbBackend interface, so that the same call can run through both
  // implementations.
  const std::pair<std::string, std::function<void(AdbBackend&, CallLimits)>> cases[] = {
      {"devices", [](AdbBackend& b, CallLimits l) { b.devices(l); }},
      {"adb devices", [](AdbBackend& b, CallLimits l) { b.execute({"devices"}, l); }},
      {"ask on a device", [](AdbBackend& b, CallLimits l) { b.ask("echo hi", OtherStatus::Fails, l); }},
      {"streamed ask on a device",
       [](AdbBackend& b, CallLimits l) { b.ask_streamed("echo hi", {}, OtherStatus::Fails, l); }},
      {"wait for a device", [](AdbBackend& b, CallLimits l) { b.wait_for_device("device", l); }},
      {"pull",
       [&dir](AdbBackend& b, CallLimits l) { b.pull("/sdcard/x", dir.path().string(), l); }},
  };
  // Factories instead of finished backends, because each run needs its own: operations on one
  // backend take turns, and sharing one would add up the reply times instead of overlapping them.
  const std::pair<std::string, std::function<std::unique_ptr<AdbBackend>()>> backends[] = {
      {"built-in", [] { return std::make_unique<LibraryBackend>("/bin/true", "HS1"); }},
      {"adb executable",
       [] { return std::make_unique<CliBackend>(DeviceHarness::adb_path(), "HS1"); }},
  };
  // A stop well after the reply time keeps a run that would wait for ever
  // from holding the test; it is no deadline of the operations.
  std::stop_source stop;
  // The thread's own stop token, `done`, is requested when the jthread is destroyed at the end of
  // the test, so a passing run doesn't sit out the 40 s.
  std::jthread watchdog([&stop](std::stop_token done) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is always false, leaving two ways to wake: the time runs out or `done` is
    // requested. In the second case the stop that follows comes after the runs have been joined
    // and changes nothing.
    wake.wait_for(lock, done, 40s, [] { return false; });
    stop.request_stop();
  });
  // Side by side: each takes the reply time. The file, capture and trace
  // commands' own runs of adb fail in the same words.
  std::vector<std::string> failures(std::size(cases) * std::size(backends));
  // Each of these results is written by one thread and read only after the block below has joined
  // them all.
  vorn::device::AdbRunOutput direct;
  std::string files_pull;
  {
    // Leaving this block joins the runs, which makes reading the results afterwards free of races.
    // The vector of failures has its full size beforehand, so each thread writes to its own
    // element and nothing is moved.
    std::vector<std::jthread> runs;
    for (std::size_t i = 0; i < failures.size(); ++i) {
      runs.emplace_back([&, i] {
        // One index covers the table of calls times backends: the remainder picks the backend, the
        // quotient the call. With two backends, i = 5 gives call 2, "ask on a device", through the
        // adb executable.
        auto backend = backends[i % std::size(backends)].second();
        const auto& call = cases[i / std::size(backends)].second;
        failures[i] = adb_failure_of([&] { call(*backend, CallLimits(stop.get_token())); });
      });
    }
    runs.emplace_back([&] {
      vorn::device::AdbRunRequest request;
      request.adb_path = DeviceHarness::adb_path();
      request.args = {"-s", "HS1", "shell", "echo", "hi"};
      request.stop = stop.get_token();
      direct = vorn::device::run_adb_executable(request);
    });
    runs.emplace_back([&] {
      // This client reports failure with its own exception type, so adb_failure_of() isn't used.
      // If nothing were thrown, the text would stay empty and the comparison at the end would
      // fail.
      try {
        vorn::device::FilesClient(DeviceHarness::adb_path(), "HS1")
            .pull_file("/sdcard/x", dir.path().string());
      } catch (const vorn::device::FilesError& e) {
        files_pull = e.what();
      }
    });
  }
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i], named) << cases[i / std::size(backends)].first << " through "
                                  << backends[i % std::size(backends)].first;
  }
  EXPECT_EQ(direct.status, 1u);
  // Tells the two possible endings apart: the run ended because the server didn't answer, not
  // because the watchdog stopped it.
  EXPECT_FALSE(direct.stopped);
  EXPECT_EQ(direct.err, fmt::format("Timed out: the ADB server at {} did not answer within 10 s\n",
                                    LibraryBackend().adb_server_address().to_string()));
  // The same sentence again, wrapped in this client's own words and without the line end that the
  // direct run prints.
  EXPECT_EQ(files_pull,
            fmt::format("ADB command failed: Failed to pull file: Timed out: the ADB server at {} "
                        "did not answer within 10 s\n",
                        LibraryBackend().adb_server_address().to_string()));
}

// ---------------------------------------------------------------- with a headset

// The private adb server with one simulated headset and a backend bound to it.
class Headset : public ::testing::Test {
 protected:
  // Derived fixtures pass other options to change what the simulated headset answers. sim_ is a
  // reference obtained from h_, so h_ must be declared first and keeps the headset alive.
  explicit Headset(vorn::test::SimOptions options = latin1()) : sim_(h_.add_simulator(options)) {}
  // A command whose output is not UTF-8.
  static vorn::test::SimOptions latin1() {
    vorn::test::SimOptions o;
    // Given in base64 because a JSON string can't carry bytes that are not valid UTF-8.
    o.overrides_json = R"({"commands": [{"match": "latin1", "stdout_base64": "Y2Fm6Q=="}]})";
    return o;
  }

  std::vector<std::string> commands_since(std::size_t mark) const {
    return sim_.shell_commands(mark);
  }

  DeviceHarness h_;
  HeadsetSim& sim_;
  // Comes after h_, whose server it points the process at, and before backend_, which is to work
  // in that environment.
  vorn::test::InProcessEnv env_{h_, Backend::Builtin};
  TempDir dir_;
  LibraryBackend backend_{DeviceHarness::adb_path(), sim_.serial()};
};

// Compares both the output and the exact shell lines the headset received. The flags reach pm in a
// fixed order, so "-g ... -r" becomes "-r -g". Of two paths the missing one is passed over and the
// existing one installed, and a name with a blank is quoted in the install as well as in the
// removal.
TEST_F(Headset, CommandLinesAsTheDeviceGetsThem) {
  auto apk = vorn::test::write_file(dir_ / "app.apk", "PK");
  auto other = vorn::test::write_file(dir_ / "my game.apk", "PK");
  struct Case {
    Words words;
    std::string out;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {{"install", "-g", apk.string(), "-r"},
       "Success\n",
       {vorn::test::whole_answer_line("pm install -r -g /data/local/tmp/app.apk"),
        vorn::test::whole_answer_line("rm -f /data/local/tmp/app.apk")}},
      {{"install", "--allow-test", (dir_ / "missing.apk").string(), other.string()},
       "Success\n",
       {vorn::test::whole_answer_line("pm install -t '/data/local/tmp/my game.apk'"),
        vorn::test::whole_answer_line("rm -f '/data/local/tmp/my game.apk'")}},
      {{"forward", "--remove-all", "ignored"}, "", {}},
      {{"reverse", "--remove-all"}, "", {}},
      {{"wait-for-device"}, "", {}},
      {{"wait-for-device", "DEVICE"}, "", {}},
  };
  for (const auto& c : cases) {
    // Taken before the call, so that commands_since() returns this row's commands and none from
    // earlier rows. An empty list means that the operation ran nothing in the headset's shell.
    auto mark = sim_.mark();
    EXPECT_EQ(backend_.execute(c.words), (ProcessOutput{0, c.out, ""}))
        << ::testing::PrintToString(c.words);
    EXPECT_EQ(commands_since(mark), c.commands) << ::testing::PrintToString(c.words);
  }
  EXPECT_EQ(backend_.execute_text({"devices"}),
            "List of devices attached\n" + sim_.serial() + "\tdevice\n");
}

// The backend accepts 0 and a leading plus as port words, and sends the number in plain form:
// "+5555" arrives as "5555".
TEST_F(Headset, TcpipPortWords) {
  auto mark = sim_.mark();
  // The daemon itself refuses port 0.
  EXPECT_EQ(adb_failure_of([&] {
              backend_.execute({"tcpip", "0"});
            }),
            R"(CommandFailed("invalid port 0\n"))");
  EXPECT_EQ(backend_.execute({"tcpip", "+5555"}), (ProcessOutput{0, "", ""}));
  auto requests = sim_.events("tcpip", mark);
  // Stops the test here if the count is wrong, since the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find(R"("port":"0")"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find(R"("port":"5555")"), std::string::npos) << requests[1];
}

// Values are quoted even when they would not need it, as 'ro.product.model' shows. Unquoted, the
// value "a b" would reach setprop as two arguments.
TEST_F(Headset, OperationsQuoteTheValuesTheyPutInCommandLines) {
  auto mark = sim_.mark();
  EXPECT_EQ(backend_.getprop("ro.product.model"), "Vyrel 2");
  backend_.setprop("persist.vorn.x", "a b");
  EXPECT_EQ(commands_since(mark),
            (std::vector<std::string>{vorn::test::whole_answer_line("getprop 'ro.product.model'"),
                                      vorn::test::whole_answer_line("setprop 'persist.vorn.x' 'a b'")}));
}

// A failed pull must leave the existing local file as it was, and a successful one must replace
// it. Listing the directory after both shows that neither left another file next to it.
TEST_F(Headset, PullLeavesNoTemporaryFileBehind) {
  auto target = vorn::test::write_file(dir_ / "notes.txt", "kept");
  EXPECT_EQ(adb_failure_of([&] { backend_.pull("/sdcard/none.txt", target.string()); }),
            R"(CommandFailed("pull failed: failed to stat remote object '/sdcard/none.txt': )"
            R"(No such file or directory"))");
  EXPECT_EQ(vorn::test::read_file(target), "kept");
  backend_.pull("/sdcard/Download/notes.txt", target.string());
  EXPECT_EQ(vorn::test::read_file(target), "hello from the headset\n");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir_.path())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{target});

  // The parent directory doesn't exist and isn't created for the caller; the error names the full
  // local path.
  const std::string missing_dir = (dir_ / "no" / "notes.txt").string();
  EXPECT_EQ(adb_failure_of([&] { backend_.pull("/sdcard/Download/notes.txt", missing_dir); }),
            "IoError(\"failed to create file `" + missing_dir +
                "`: No such file or directory\")");
}

// The failure is a local one, so it is an IoError with the local path and not a CommandFailed from
// the device.
TEST_F(Headset, PushOfAMissingFile) {
  const std::string missing = (dir_ / "none.txt").string();
  EXPECT_EQ(adb_failure_of([&] { backend_.push(missing, "/sdcard/none.txt"); }),
            "IoError(\"failed to open file `" + missing + "`: No such file or directory\")");
}

TEST_F(Headset, ShellOutputThatIsNotUtf8) {
  // What can't be decoded is replaced by U+FFFD, which is EF BF BD in UTF-8, instead of making the
  // call fail.
  EXPECT_EQ(backend_.shell_answer("latin1"), "caf\xef\xbf\xbd");
}

// A headset that answers without end: whatever reads a reply whole stops at
// its cap with a clear error instead of growing with it.
class EndlessReply : public Headset {
 protected:
  EndlessReply() : Headset(options()) {}
  static vorn::test::SimOptions options() {
    vorn::test::SimOptions o;
    // Doubled braces are literal ones in a fmt string, while {0} puts the same 64 KiB block into
    // both rules. "repeat" makes the headset send that block again and again.
    o.overrides_json = fmt::format(
        R"({{"commands": [{{"match": "getprop ro.endless", "stdout": "{0}", "repeat": true}},
                         {{"prefix": "logcat", "stdout": "{0}", "repeat": true}}]}})",
        std::string(64 * 1024, 'x'));
    return o;
  }
};

TEST_F(EndlessReply, WholeRepliesStopAtTheirCap) {
  const std::string too_large = "ReplyTooLarge";
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"getprop", [&] { backend_.getprop("ro.endless"); }},
      {"log dump", [&] { backend_.shell_answer("logcat -d"); }},
  };
  for (const auto& [name, call] : cases) EXPECT_EQ(adb_failure_of(call), too_large) << name;
  // A raw read names the bound it was given, not the bound of a reply.
  try {
    // 32u << 20 is 33554432 bytes, the 32 MiB that the message must name.
    backend_.exec_out("getprop ro.endless", 32u << 20);
    // Reached only if the call returns normally, which would mean that the limit didn't hold.
    ADD_FAILURE() << "an endless raw read ended";
  } catch (const vorn::adb::AdbError& e) {
    EXPECT_EQ(std::string(e.what()), "reply too large: the device sent more than 32 MiB");
  }
  // The headset is still there for the next request.
  EXPECT_EQ(backend_.getprop("ro.product.model"), "Vyrel 2");
}

// A headset whose side ends an exchange after some output, before the
// command's exit status: its shell stream closes, or its whole connection
// drops. Only a whole exchange is an answer, whichever operation reads it.
class CutExchange : public Headset {
 protected:
  CutExchange() : Headset(options()) {}
  static vorn::test::SimOptions options() {
    vorn::test::SimOptions o;
    // "stream" ends just the shell stream and "connection" drops the whole link. The rules send
    // output but no exit status, even where the text, such as "Success", looks complete.
    o.overrides_json = R"({"commands": [
        {"match": "cat first", "stdout": "the first part\n", "cut": "stream"},
        {"prefix": "logcat", "stdout": "01-15 10:00:01.500  4321  4350 E Unity   : first\n",
         "cut": "stream"},
        {"pattern": "pm install **", "stdout": "Success\n", "cut": "stream"},
        {"match": "cat dropped", "stdout": "the first part\n", "cut": "connection"}]})";
    return o;
  }
};

TEST_F(CutExchange, IsAnErrorNamingTheCut) {
  const std::string cut =
      R"(CommandFailed("the headset's answer was cut off before its end"))";
  auto apk = vorn::test::write_file(dir_ / "app.apk", "PK");
  // Collects the text from two rows, the streamed ask and the followed log, so the final
  // comparison depends on the order of the table.
  std::string streamed;
  // The different operations share one expected error, because a caller must be able to recognise
  // a cut whichever way it asked.
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"ask", [&] { backend_.shell_answer("cat first"); }},
      {"streamed ask",
       [&] { backend_.ask_streamed("cat first", {[&](std::string_view t) { streamed += t; }, nullptr}); }},
      {"log dump", [&] { backend_.shell_answer("logcat -d"); }},
      {"followed log",
       [&] { backend_.logcat_stream({}, [&](std::string_view t) { streamed += t; }); }},
      // The package manager said Success, but not whether it ended so.
      {"install", [&] { backend_.install(apk.string(), {}); }},
      // Last: the headset is gone from the server for a while after it.
      {"a dropped connection", [&] { backend_.shell_answer("cat dropped"); }},
  };
  for (const auto& [name, call] : cases) EXPECT_EQ(adb_failure_of(call), cut) << name;
  // What came before the cut was handed on as it came, no more.
  EXPECT_EQ(streamed,
            "the first part\n01-15 10:00:01.500  4321  4350 E Unity   : first\n");
}

class FailingInstall : public Headset {
 protected:
  FailingInstall() : Headset(options()) {}
  static vorn::test::SimOptions options() {
    vorn::test::SimOptions o;
    // Here the command ends properly with status 1, unlike the cut exchanges above, so the package
    // manager's own text can be reported.
    o.overrides_json = R"({"commands": [{"pattern": "pm install **",
        "stdout": "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n", "exit": 1}]})";
    return o;
  }
};

TEST_F(FailingInstall, ThePackageManagersAnswerIsTheErrorAndTheStagedFileGoes) {
  auto apk = vorn::test::write_file(dir_ / "app.apk", "PK");
  auto mark = sim_.mark();
  // The error joins the package manager's line with the exit status. The raw string has the
  // delimiter x because its text contains a parenthesis followed by a quote, which would end a
  // plain one.
  EXPECT_EQ(adb_failure_of([&] {
              backend_.install(apk.string(), {true, true, true, true});
            }),
            R"x(CommandFailed("Failure [INSTALL_FAILED_VERSION_DOWNGRADE] (exit status 1)"))x");
  // The four options become -r -g -d -t, and the staged copy is removed although the install
  // failed.
  EXPECT_EQ(commands_since(mark),
            (std::vector<std::string>{
                vorn::test::whole_answer_line("pm install -r -g -d -t /data/local/tmp/app.apk"),
                vorn::test::whole_answer_line("rm -f /data/local/tmp/app.apk")}));
  // Asks the headset itself, since the rm line above shows only that the removal was sent.
  EXPECT_EQ(backend_.shell_answer("ls /data/local/tmp"), "");
}

// ---------------------------------------------------------------- one at a time

class Turns : public Headset {
 protected:
  Turns() : Headset(options()) {}
  static vorn::test::SimOptions options() {
    vorn::test::SimOptions o;
    // The delay gives the tests time to start a second operation, or a stop, while this command is
    // still running.
    o.overrides_json = R"({"commands": [{"match": "slow", "stdout": "done\n", "delay": 1}]})";
    return o;
  }
  // Runs a slow command on `first` and, once it is under way, a quick one on
  // `second`; true when the headset got the quick one before the slow one ended.
  bool quick_one_overtakes(AdbBackend& first, AdbBackend& second) {
    std::jthread slow([&] { EXPECT_EQ(first.shell_answer("slow"), "done\n"); });
    // Waits until the headset has seen the slow command. Otherwise the quick one might go first
    // and the order in the log would say nothing about turns.
    sim_.wait_for("shell", 1, mark_);
    EXPECT_EQ(second.shell_answer("echo quick"), "quick\n");
    // Joined before the log is read, so that the end of the slow command is in it.
    slow.join();
    auto log = sim_.events({}, mark_);
    // Gives the position of the first record that contains the text, or the length of the log if
    // there is none.
    auto first_with = [&](std::string_view part) {
      auto it = std::find_if(log.begin(), log.end(), [&](const std::string& r) {
        return r.find(part) != std::string::npos;
      });
      return it - log.begin();
    };
    // Looks for the first exit of any command. If the quick one had to wait, that exit belongs to
    // the slow one and comes before "echo quick"; if it overtook, its start comes before any exit.
    return first_with("echo quick") < first_with(R"("event":"exit")");
  }
  // Initialised with the fixture, so the records counted from here belong to the current test.
  std::size_t mark_ = sim_.mark();
};

TEST_F(Turns, OperationsOfOneBackendNeverOverlap) {
  EXPECT_FALSE(quick_one_overtakes(backend_, backend_));
}

// Turns belong to a backend object, not to a headset: a backend from with_device() has its own,
// even when it is bound to the same serial.
TEST_F(Turns, BackendsMadeByBindingRunBesideEachOther) {
  auto bound = backend_.with_device(sim_.serial());
  EXPECT_TRUE(quick_one_overtakes(backend_, *bound));
}

// One operation holds the turn while a second waits for it. Stopping the second must end its wait,
// and stopping the first must give the turn back.
TEST_F(Turns, AStopRequestEndsTheWaitForTheTurnAndTheOperation) {
  std::stop_source stop_slow;
  std::jthread slow([&] {
    EXPECT_EQ(adb_failure_of([&] { backend_.shell_answer("slow", stop_slow.get_token()); }),
              R"(IoError("Operation canceled"))");
  });
  // Makes sure the slow command already holds the turn; otherwise the echo could simply run and no
  // wait would be tested.
  sim_.wait_for("shell", 1, mark_);
  std::stop_source stop_waiting;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop_waiting.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(adb_failure_of([&] { backend_.shell_answer("echo", stop_waiting.get_token()); }),
            R"(IoError("Operation canceled"))");
  // The stop comes after 100 ms. Ending well before the slow command would finish shows that the
  // stop ended the wait, not a turn that became free.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 800ms);
  stop_slow.request_stop();
  slow.join();
  // The turn is free again.
  EXPECT_EQ(backend_.shell_answer("echo again"), "again\n");
}

TEST_F(Turns, AStopRequestEndsAWaitForADeviceThatNeverComes) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  EXPECT_EQ(adb_failure_of([&] {
              // The state is accepted in capitals, and the simulated headset doesn't reach it, so
              // the stop request is what ends the wait.
              backend_.execute({"wait-for-device", "SIDELOAD"}, stop.get_token());
            }),
            R"(IoError("Operation canceled"))");
}

// ---------------------------------------------------------------- over USB

// A headset reached only over (stand-in) USB: reboots need no server to
// attach the headset again.
TEST(LibraryBackendUsb, RebootModesAreMatchedExactly) {
  TempDir dir;
  vorn::test::NoServerEnv env(dir.path());
  HeadsetSim sim(dir.path(), "usb", {});
  std::vector<vorn::test::BridgedHeadset> bus{{sim.port(), "X"}};
  // With neither an adb path nor a serial, and with no network route, the bridged USB bus is the
  // one way to the headset.
  LibraryBackend backend(
      std::nullopt, std::nullopt,
      DirectRoutes{[bus] { return std::make_unique<vorn::test::SimulatorUsbBus>(bus); }, nullptr});
  // A mode that isn't matched exactly becomes a plain reboot: "Recovery" with a capital asks for
  // "reboot:", not for recovery.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "reboot:"},
      {"Recovery", "reboot:"},
      {"bootloader", "reboot:bootloader"},
      {"sideload-auto-reboot", "reboot:sideload-auto-reboot"},
  };
  for (const auto& [mode, service] : cases) {
    auto mark = sim.mark();
    backend.reboot(mode);
    // Waits for the headset to record the request, since the call may return before the record is
    // there.
    sim.wait_for("reboot", 1, mark);
    // The next connection must not arrive before the restart has dropped
    // this one, or the restart drops it too.
    sim.wait_for("disconnect", 1, mark);
    auto services = sim.services(mark);
    // Searches the list instead of expecting a single entry, as the connection may open other
    // services too.
    EXPECT_NE(std::find(services.begin(), services.end(), service), services.end())
        << mode.value_or("(none)");
  }
  // The command line takes the same route as reboot(), and here the reboot must be the last
  // service opened.
  auto mark = sim.mark();
  backend.execute({"reboot", "fastboot"});
  sim.wait_for("reboot", 1, mark);
  EXPECT_EQ(sim.services(mark).back(), "reboot:fastboot");
}

// The listing over USB takes a property only from an answer that ended
// whole with status 0: a headset whose serial came cut is left out, a model
// that came cut or forged is unknown, never half a name.
TEST(LibraryBackendUsb, TheListingTakesOnlyWholePropertyAnswers) {
  TempDir dir;
  vorn::test::NoServerEnv env(dir.path());
  // A format string with one gap for the model. Since it isn't a compile-time constant, its uses
  // wrap it in fmt::runtime().
  const std::string listed =
      "2G0YC5ZF8V0173\tdevice product:vyrel2 model:{} device:vyrel2 transport_id:0\n";
  struct Case {
    std::string name;
    // One JSON rule that replaces the headset's answer to a property query; empty leaves the
    // normal answers in place.
    std::string rule;
    std::string listing;
    // A headset without the shell protocol, whose answer has no exit status
    // of its own: only the end line can tell that it is whole.
    bool plain_shell = false;
  };
  // Delivers the first four characters of the real serial and then closes, so a listing that
  // trusted it would show a device that doesn't exist.
  const std::string serial_cut =
      R"({"match": "getprop ro.serialno", "stdout": "2G0Y", "cut": "stream"})";
  const std::string model_cut =
      R"({"match": "getprop ro.product.model", "stdout": "Vyr", "cut": "stream"})";
  // Serial and model are treated differently: without a whole serial there is nothing to address,
  // so the line disappears, while a missing model costs just that field. In the last row the
  // output imitates an end line with a marker of its own, which must not pass for the real one.
  const Case cases[] = {
      {"whole", "", fmt::format(fmt::runtime(listed), "Vyrel_2")},
      {"whole, plain shell", "", fmt::format(fmt::runtime(listed), "Vyrel_2"), true},
      {"serial cut", serial_cut, ""},
      {"serial cut, plain shell", serial_cut, "", true},
      {"serial failed", R"({"match": "getprop ro.serialno", "stdout": "2G0Y\n", "exit": 1})", ""},
      {"model cut", model_cut, fmt::format(fmt::runtime(listed), "unknown")},
      {"model cut, plain shell", model_cut, fmt::format(fmt::runtime(listed), "unknown"), true},
      {"model forged end",
       R"({"match": "getprop ro.product.model",
           "stdout": "Vyrel 2\n\n0123456789abcdef0123456789abcdef:0\n", "cut": "stream"})",
       fmt::format(fmt::runtime(listed), "unknown"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::test::SimOptions options;
    // Without a rule and with the shell protocol this gives {"commands": []}. For a plain shell a
    // feature list is added that leaves the shell protocol out.
    options.overrides_json =
        fmt::format(R"({{"commands": [{}]{}}})", c.rule,
                    c.plain_shell ? R"(, "features": ["stat_v2", "ls_v2"])" : "");
    // The pointer difference is the index of the row, giving each simulator its own name in the
    // shared directory, from "usb-0" on.
    HeadsetSim sim(dir.path(), "usb-" + std::to_string(&c - cases), options);
    std::vector<vorn::test::BridgedHeadset> bus{{sim.port(), "X"}};
    LibraryBackend backend(
        std::nullopt, std::nullopt,
        DirectRoutes{[bus] { return std::make_unique<vorn::test::SimulatorUsbBus>(bus); },
                     [] {
                       // A network where no headset answers.
                       auto network = std::make_unique<vorn::test::FakeMdnsNetwork>();
                       // Keeps the network search empty, so a row that expects no devices isn't
                       // filled by a headset found another way.
                       network->responder = [](const auto&) { return std::vector<std::string>{}; };
                       return network;
                     }});
    EXPECT_EQ(backend.execute_text({"devices", "-l"}), "List of devices attached\n" + c.listing);
  }
}

}  // namespace
