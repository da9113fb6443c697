// Peers that lie: lengths that wrap or claim gigabytes, counts without end,
// replies cut short, silence, floods and garbage, for each parser of what a
// device or a server sends. Each must end in the error its case names, at
// once (or at the deadline, for silence), holding no more than the limits
// allow; the sanitizer build runs these too.
#include <gtest/gtest.h>

#include <functional>

#include "adb/wire/error.hpp"
#include "adb/wire/server.hpp"
#include "adb/wire/transport.hpp"
#include "error_of.hpp"
#include "fake_daemon.hpp"
#include "fake_host.hpp"

using namespace vorn::adb::wire;
using namespace vorn::adb::wire::testing;
using namespace std::chrono_literals;

namespace {

// Long enough for the floods to be refused under the sanitizers; the cases
// that only wait get a short one.
constexpr auto kPatience = 20s;
// Used when a case expects WireErrorKind::Timeout, and that covers more than quiet peers: the
// endless pull and the endless shell output keep sending bytes and still end only at this
// deadline.
constexpr auto kSilence = 300ms;

const std::string kTimedOut = "operation timed out";
const std::string kClosed = "connection closed by the peer";
const std::string kCutShort = "reply cut short: the peer closed the connection";

// A message header whose length field says `length`, whatever follows it.
std::string header(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                   std::uint32_t length) {
  // The header is encoded for an empty payload and then only its length field, the four
  // little-endian bytes at offset 12, is overwritten. The other fields stay as the encoder made
  // them, so a refusal can be laid to the length.
  auto h = encode_message_header(command, arg0, arg1, {});
  store_u32le(h.data() + 12, length);
  return h;
}

// Data on the first stream the client opens (daemon id 100, client id 1).
std::string wrte(const std::string& payload) {
  // An honest message: the header is encoded from the very payload that follows it, unlike
  // header(), whose length may lie.
  return encode_message_header(kCmdWrte, 100, 1, payload) + payload;
}

TEST(HostilePeer, TransportHeaders) {
  std::string flood;
  // 80 messages of 65536 bytes make 5242880 bytes. Each is well below kMaxPayload (1048576), so
  // none is refused for its own size; the first 64 add up to exactly 4194304, and the 65th goes
  // past what a stream may hold unread.
  for (int i = 0; i < 80; ++i) flood += wrte(std::string(64 * 1024, 'f'));
  struct Case {
    const char* name;
    // A second value of true ends the connection after the bytes. The same header and ten payload
    // bytes therefore give Closed with it and Timeout without it.
    FakeRawReply reply;
    WireErrorKind kind;
    std::string text;
  } cases[] = {
      {"a length that claims gigabytes", {header(kCmdWrte, 100, 1, 0xffffffff)},
       WireErrorKind::Protocol, "ADB message too large (4294967295 bytes)"},
      {"a length past the largest payload", {header(kCmdWrte, 100, 1, kMaxPayload + 1)},
       WireErrorKind::Protocol, "ADB message too large (1048577 bytes)"},
      {"a header that is not one", {std::string(24, 'x')}, WireErrorKind::Protocol,
       "malformed ADB message header"},
      {"a header cut short", {header(kCmdWrte, 100, 1, 4).substr(0, 10), true},
       WireErrorKind::Closed, kClosed},
      {"a payload cut short", {header(kCmdWrte, 100, 1, 100) + "0123456789", true},
       WireErrorKind::Closed, kClosed},
      {"a payload that never comes", {header(kCmdWrte, 100, 1, 100) + "0123456789"},
       WireErrorKind::Timeout, kTimedOut},
      {"silence", {""}, WireErrorKind::Timeout, kTimedOut},
      {"data sent without waiting for it to be read", {flood}, WireErrorKind::Protocol,
       "the device sent more than 4194304 bytes on a stream without waiting for them to be "
       "read"},
  };
  // The device is given the key's address, so the key lives outside the loop and outlasts every
  // device made in it.
  auto key = AdbKey::generate();
  for (auto& c : cases) {
    FakeDaemonOptions o;
    o.raw["hostile:"] = c.reply;
    auto [client, daemon_fd] = socket_pair();
    FakeDaemon daemon(daemon_fd, o);
    auto deadline = c.kind == WireErrorKind::Timeout ? kSilence : kPatience;
    // Declared after the daemon and so destroyed before it: the client's end of the socket closes
    // first, which is what lets the daemon finish.
    DirectDevice device(std::make_unique<TcpPacketLink>(TcpSocket::adopt(client)), &key,
                        Limits::within(deadline));
    // The hostile stream is left unread while another request waits for its answer.
    auto stream = device.open("hostile:");
    // The bad bytes belong to the other stream, yet the error comes out of stat, because both
    // share one connection and stat has to read past them to reach its own answer. The open above
    // stands outside error_of, so an error thrown there would not be matched against the case.
    auto e = error_of([&] { device.stat("/sdcard"); });
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(std::string(e.what()), c.text) << c.name;
  }
}

// One case of a service answered through the scripted host server.
struct ServiceCase {
  const char* name;
  // Plays the server's side of the service on one connection. What it leaves behind matters as
  // much as what it writes: returning ends the connection, blocking keeps it open.
  std::function<void(SocketStream&)> serve;
  WireErrorKind kind;
  std::string text;
};

// Writes once and returns, after which the connection closes; the cut-short cases depend on that
// close. The bytes are captured by value because the returned function outlives this call.
std::function<void(SocketStream&)> answer(std::string bytes) {
  return [bytes](SocketStream& conn) { conn.write(bytes); };
}

// Differs from answer() only in keeping the connection open, so a client still owed bytes runs
// into its deadline instead of seeing a close.
std::function<void(SocketStream&)> answer_then_silence(std::string bytes) {
  return [bytes](SocketStream& conn) {
    conn.write(bytes);
    fall_silent(conn);
  };
}

// The same bytes over and over until the client hangs up.
std::function<void(SocketStream&)> answer_for_ever(std::string head, std::string repeated) {
  // The loop has no exit of its own. It ends when a write throws because the client has closed the
  // connection, so a client that never gave up would keep it running.
  return [head, repeated](SocketStream& conn) {
    conn.write(head);
    while (true) conn.write(repeated);
  };
}

// Every case gets a new server and a new device, so a connection broken by one case cannot affect
// the next. The call must throw a wire error whose kind and whole text both match.
void run_service_cases(const std::vector<ServiceCase>& cases,
                       const std::function<void(ServerDevice&)>& call) {
  for (auto& c : cases) {
    // The serving function needs the server it is being handed to, which does not exist yet. The
    // pointer starts null and has to be set before the first client connects, which happens only
    // in the call below.
    ScriptedServer* self = nullptr;
    ScriptedServer server(device_serving(self, c.serve));
    self = &server;
    auto deadline = c.kind == WireErrorKind::Timeout ? kSilence : kPatience;
    auto device = server.handle(std::chrono::duration_cast<std::chrono::milliseconds>(deadline))
                      .device("S");
    auto e = error_of([&] { call(device); });
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(std::string(e.what()), c.text) << c.name;
  }
}

// Builds one directory entry: the id, then mode (a regular file, 0644), size, time and name
// length, 20 bytes in all, then the name. The length is passed apart from the name so that the two
// can disagree.
std::string dent(std::uint32_t name_length, std::string_view name) {
  return "DENT" + u32(0100644) + u32(1) + u32(0) + u32(name_length) + std::string(name);
}

TEST(HostilePeer, SyncListings) {
  std::string many;
  // 1024 bytes is the longest name the client takes, as the case with 1025 shows, so no single
  // entry here is refused and only the limit on the whole listing can stop it.
  for (int i = 0; i < 64; ++i) many += dent(1024, std::string(1024, 'n'));
  std::string empty_names;
  // One write carries 4096 entries of 20 bytes, 81920 bytes without a single byte of name. A limit
  // that added up names alone would stay at zero.
  for (int i = 0; i < 4096; ++i) empty_names += dent(0, "");
  // The claimed 4294967280 is 16 below 2^32, so adding 16 to it in 32 bits would wrap to zero; the
  // length has to be checked before any sum is made with it. The garbage case is reported as
  // 'HTTP' because the first four bytes are taken as the reply's id.
  run_service_cases(
      {
          // A reply of a few bytes must not make the client ask for gigabytes.
          {"a name length that claims gigabytes", answer(dent(0xfffffff0, "ab")),
           WireErrorKind::Protocol, "directory entry name too long (4294967280 bytes)"},
          {"a name longer than any path", answer(dent(1025, std::string(1025, 'n'))),
           WireErrorKind::Protocol, "directory entry name too long (1025 bytes)"},
          {"entries without end", answer_for_ever("", many), WireErrorKind::Protocol,
           "directory listing larger than 64 MiB"},
          // Each entry costs its bookkeeping too, so empty names end as well.
          {"empty names without end", answer_for_ever("", empty_names), WireErrorKind::Protocol,
           "directory listing larger than 64 MiB"},
          {"an entry cut short", answer("DENT" + u32(0100644)), WireErrorKind::Closed, kClosed},
          {"a name cut short", answer(dent(10, "abc")), WireErrorKind::Closed, kClosed},
          {"silence", fall_silent, WireErrorKind::Timeout, kTimedOut},
          {"garbage", answer("HTTP/1.1 200 OK\r\n\r\n"), WireErrorKind::Protocol,
           "unexpected sync reply 'HTTP'"},
      },
      [](ServerDevice& d) { d.list("/sdcard"); });
}

TEST(HostilePeer, SyncTransfers) {
  // The endless data comes in packets of an accepted size and the callback keeps nothing, so no
  // size limit applies and the deadline ends it. The ELF literals are split after \x7f because E
  // is a hexadecimal digit and would otherwise join the escape.
  run_service_cases(
      {
          {"a data length that claims gigabytes", answer("DATA" + u32(0xffffffff) + "abc"),
           WireErrorKind::Protocol, "sync data packet too large (4294967295)"},
          {"data cut short", answer("DATA" + u32(100) + "abc"), WireErrorKind::Closed, kClosed},
          {"data that never comes", answer_then_silence("DATA" + u32(100) + "abc"),
           WireErrorKind::Timeout, kTimedOut},
          {"data without end", answer_for_ever("", "DATA" + u32(65536) + std::string(65536, 'd')),
           WireErrorKind::Timeout, kTimedOut},
          {"garbage", answer("\x7f" "ELF\x02\x01\x01\x03"), WireErrorKind::Protocol,
           "unexpected sync reply '\x7f" "ELF'"},
      },
      [](ServerDevice& d) { d.pull("/sdcard/f", [](std::string_view) {}); });
  // The DENT answer carries as many bytes after its id as a STAT answer would, so the id alone
  // shows that it belongs to another request.
  run_service_cases(
      {
          {"a status cut short", answer("STAT" + u32(0100644)), WireErrorKind::Closed, kClosed},
          // The reply's id is named after the stream it came on is gone.
          {"another request's answer", answer("DENT" + u32(0100644) + u32(5) + u32(0)),
           WireErrorKind::Protocol, "unexpected sync reply 'DENT'"},
      },
      [](ServerDevice& d) { d.stat("/sdcard/f"); });
}

// One byte of id, four of length, then the data. Ids 1 and 2 carry standard output and standard
// error, 3 the exit code.
std::string shell_packet(char id, std::uint32_t length, std::string_view data) {
  return std::string(1, id) + u32(length) + std::string(data);
}

TEST(HostilePeer, ShellProtocolPackets) {
  // The largest packet is 1048576 bytes, so 1048577 is refused on its header alone. An exit packet
  // holds a single byte of exit code, which makes five bytes malformed even though all five
  // arrive.
  run_service_cases(
      {
          {"a packet length that claims gigabytes", answer(shell_packet(1, 0xffffffff, "hello")),
           WireErrorKind::Protocol, "shell packet too large (4294967295 bytes)"},
          {"a packet length past the largest", answer(shell_packet(2, 1024 * 1024 + 1, "x")),
           WireErrorKind::Protocol, "shell packet too large (1048577 bytes)"},
          {"an exit packet of the wrong size", answer(shell_packet(3, 5, std::string(5, '\0'))),
           WireErrorKind::Protocol, "malformed shell exit packet"},
          {"a packet cut short", answer(shell_packet(1, 10, "abc")), WireErrorKind::Closed,
           kClosed},
          {"silence", fall_silent, WireErrorKind::Timeout, kTimedOut},
          {"output without end", answer_for_ever("", shell_packet(1, 4096, std::string(4096, 'o'))),
           WireErrorKind::Timeout, kTimedOut},
      },
      [](ServerDevice& d) { d.shell("cat /dev/zero", [](std::string_view) {}); });
}

// Where the reply stops decides the kind: with no byte received it is Closed, while a break after
// the first byte is a Protocol error.
TEST(HostilePeer, HostProtocolLengths) {
  struct Case {
    const char* name;
    std::function<void(SocketStream&)> serve;
    WireErrorKind kind;
    // Lengths are four hexadecimal digits: ffff promises 65535 bytes and three come, 0010 promises
    // 16 and four come. In -001x the prefix is -001, which a lenient number parser would read as
    // minus one.
    std::string text;
  } cases[] = {
      {"a length that is not hexadecimal", answer("OKAYzzzz"), WireErrorKind::Protocol,
       "invalid length prefix 'zzzz'"},
      {"a length with a sign", answer("OKAY-001x"), WireErrorKind::Protocol,
       "invalid length prefix '-001'"},
      // A reply that breaks off is broken, not a server going away.
      {"a text cut short", answer("OKAYffffabc"), WireErrorKind::Protocol, kCutShort},
      {"a status cut short", answer("OK"), WireErrorKind::Protocol, kCutShort},
      {"nothing after the status", answer("OKAY"), WireErrorKind::Protocol, kCutShort},
      {"a text that never comes", answer_then_silence("OKAYffffabc"), WireErrorKind::Timeout,
       kTimedOut},
      {"a failure text cut short", answer("FAIL0010oops"), WireErrorKind::Protocol, kCutShort},
      {"no answer at all", answer(""), WireErrorKind::Closed, kClosed},
      {"a status that is not one", answer("HELO"), WireErrorKind::Protocol,
       "unexpected reply 'HELO'"},
      {"silence", fall_silent, WireErrorKind::Timeout, kTimedOut},
  };
  for (auto& c : cases) {
    ScriptedServer* self = nullptr;
    ScriptedServer server([&](SocketStream& conn) {
      // The request is read before anything is answered. The pointer is captured by reference, so
      // the value assigned after construction is the one seen here.
      self->request(conn);
      c.serve(conn);
    });
    self = &server;
    auto deadline = c.kind == WireErrorKind::Timeout ? kSilence : kPatience;
    auto handle =
        server.handle(std::chrono::duration_cast<std::chrono::milliseconds>(deadline));
    auto e = error_of([&] { handle.query("host:devices"); });
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(std::string(e.what()), c.text) << c.name;
  }
}

TEST(HostilePeer, AnswersReadWholeHaveAnEnd) {
  // The answer is collected as one text, unlike shell output handed to a callback, so it needs a
  // limit of its own: 15 blocks of 4096 make 61440 bytes, and the 16th brings 65536, one past the
  // limit.
  run_service_cases(
      {
          {"an answer without end", answer_for_ever("", std::string(4096, 'a')),
           WireErrorKind::Protocol, "reply longer than 65535 bytes"},
      },
      [](ServerDevice& d) { d.uninstall("com.example.app"); });
  // The answer begins the way a successful one does, so a good start must not exempt the rest from
  // the limit.
  run_service_cases(
      {
          {"an answer without end", answer_for_ever("restarting", std::string(4096, 'a')),
           WireErrorKind::Protocol, "reply longer than 65535 bytes"},
      },
      [](ServerDevice& d) { d.tcpip(5555); });
}

}  // namespace
