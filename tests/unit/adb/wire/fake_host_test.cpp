// What Debian's server cannot show: pairing (it predates it), and device
// replies that break off or refuse part-way, served by a scripted stand-in
// for the host server on a loopback port.
#include <gtest/gtest.h>

#include <functional>

#include "adb/wire/error.hpp"
#include "adb/wire/server.hpp"
#include "error_of.hpp"
#include "fake_host.hpp"

using namespace vorn::adb::wire;
using namespace vorn::adb::wire::testing;
using namespace std::chrono_literals;

namespace {

// Both answers arrive after an OKAY status, so only the text behind it tells success from refusal.
// A refusal must surface as Rejected with that text unchanged.
TEST(Pairing, SucceedsOnlyOnThePairedAnswer) {
  struct Case {
    std::string answer;
    bool ok;
  } cases[] = {
      {"Successfully paired to 192.168.1.20:37123 [guid=adb-PEL123-x1y2]", true},
      {"Failed: Wrong password or connection was dropped.", false},
  };
  for (auto& c : cases) {
    // The script captures this pointer by reference because the server it will point to does not
    // exist yet. The script runs only once a client connects, so the pointer must be set before
    // the first call on the handle.
    ScriptedServer* self = nullptr;
    ScriptedServer server([&](SocketStream& conn) {
      self->request(conn);
      conn.write(okay(c.answer));
    });
    self = &server;
    auto h = server.handle();
    auto address = *parse_socket_address_v4("192.168.1.20:37123");
    if (c.ok) {
      EXPECT_EQ(h.pair(address, "123456"), c.answer);
    } else {
      auto e = error_of([&] { h.pair(address, "123456"); });
      EXPECT_EQ(e.kind(), WireErrorKind::Rejected);
      EXPECT_EQ(std::string(e.what()), c.answer);
    }
    // The script records a request before answering it, so the entry is there once pair has
    // returned or thrown.
    EXPECT_EQ(server.requests, std::vector<std::string>{"host:pair:123456:192.168.1.20:37123"});
  }
}

TEST(DeviceFaults, OutputBeforeABreakReachesTheSinkAndTheBreakIsAnError) {
  struct Case {
    const char* name;
    std::string reply;
    std::function<void(ServerDevice&, std::string&)> call;
    // What the sink must hold after the failure. For the cut-off pull that is "abc" alone: the
    // second packet announces 10 bytes, and the 2 that arrive are not handed on.
    std::string delivered;
    WireErrorKind kind;
    std::string text;
  } cases[] = {
      {"shell v2 without an exit status", std::string("\x01", 1) + u32(5) + "hello",
       [](ServerDevice& d, std::string& out) {
         // The reply is a single packet with id 1, length 5 and "hello". The stream then ends with
         // no exit status, so the text is delivered and the call still fails.
         d.shell("cat x", [&](std::string_view s) { out += s; });
       },
       "hello", WireErrorKind::Closed,
       "the headset's answer was cut off before its end"},
      {"pull cut off after one packet", "DATA" + u32(3) + "abc" + "DATA" + u32(10) + "de",
       [](ServerDevice& d, std::string& out) {
         d.pull("/f", [&](std::string_view s) { out += s; });
       },
       "abc", WireErrorKind::Closed, "connection closed by the peer"},
      {"pull refused", "FAIL" + u32(25) + "No such file or directory",
       [](ServerDevice& d, std::string& out) {
         d.pull("/f", [&](std::string_view s) { out += s; });
       },
       "", WireErrorKind::DeviceFail, "No such file or directory"},
      {"push refused", "FAIL" + u32(22) + "Read-only file system!",
       [](ServerDevice& d, std::string&) {
         // The source gives no bytes, so the push has only the device's refusal to report.
         d.push([](std::span<char>) { return std::size_t{0}; }, "/system/x");
       },
       "", WireErrorKind::DeviceFail, "Read-only file system!"},
      {"uninstall refused", "Failure [DELETE_FAILED_INTERNAL_ERROR]\n",
       [](ServerDevice& d, std::string&) { d.uninstall("com.example.app"); }, "",
       WireErrorKind::DeviceFail, "Failure [DELETE_FAILED_INTERNAL_ERROR]\n"},
  };
  for (auto& c : cases) {
    ScriptedServer* self = nullptr;
    ScriptedServer server(device_replying(self, c.reply));
    self = &server;
    // The serial has to be "S": the script would take a features query naming another serial for a
    // transport request.
    auto device = server.handle().device("S");
    std::string delivered;
    auto e = error_of([&] { c.call(device, delivered); });
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(std::string(e.what()), c.text) << c.name;
    EXPECT_EQ(delivered, c.delivered) << c.name;
  }
}

TEST(DeviceFaults, ServicesAreAddressedToTheDevice) {
  ScriptedServer* self = nullptr;
  ScriptedServer server(device_replying(self, "Success\n"));
  self = &server;
  auto device = server.handle().device("S");
  device.uninstall("com.example.app");
  device.uninstall("x'; reboot");
  // Each uninstall takes a connection of its own, naming the transport and then the service. A
  // plain package name stays bare. In the other, the inner quote becomes '\'', which closes the
  // quoting, adds a literal quote and reopens it, so "; reboot" stays inside the one argument.
  EXPECT_EQ(server.requests,
            (std::vector<std::string>{
                "host:transport:S", "exec:cmd package 'uninstall' com.example.app",
                "host:transport:S", "exec:cmd package 'uninstall' 'x'\\''; reboot'"}));
}

}  // namespace
