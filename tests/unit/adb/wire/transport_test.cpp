// The direct device transport against an in-process daemon: the handshake
// with and without authentication, and streams whose data crosses many
// small messages in both directions.
#include "adb/wire/transport.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "adb/wire/error.hpp"
#include "error_of.hpp"
#include "fake_daemon.hpp"

using namespace vorn::adb::wire;
using namespace vorn::adb::wire::testing;
using namespace std::chrono_literals;

namespace {

// A client transport joined to a fake daemon over a socket pair.
struct Pair {
  // Makes two connected sockets and gives one to the daemon, which exists before the client sends
  // anything. The other waits in client_fd until link() takes it.
  explicit Pair(FakeDaemonOptions options) {
    auto [client, daemon_fd] = socket_pair();
    client_fd = client;
    daemon = std::make_unique<FakeDaemon>(daemon_fd, std::move(options));
  }
  // The socket adopts client_fd, so call this once for each Pair; a second link would claim the
  // same descriptor.
  std::unique_ptr<PacketLink> link() {
    return std::make_unique<TcpPacketLink>(TcpSocket::adopt(client_fd));
  }
  int client_fd;
  std::unique_ptr<FakeDaemon> daemon;
};

// Runs a command and returns its standard output. Error output goes to `err` if given and is
// dropped otherwise; `code` is overwritten with whatever the run reports, including no code at
// all.
std::string collect(DeviceHandle& d, std::string_view command, std::string* err = nullptr,
                    std::optional<int>* code = nullptr, ShellProtocol p = ShellProtocol::Auto) {
  std::string out;
  auto r = d.shell(
      command, [&](std::string_view s) { out += s; },
      [&](std::string_view s) {
        if (err) *err += s;
      },
      p);
  if (code) *code = r.exit_code;
  return out;
}

TEST(DirectTransport, ConnectsWithoutAuthenticationAndReadsTheBanner) {
  FakeDaemonOptions o;
  // Standard output, error output and exit code, kept apart so the two shell protocols can be told
  // from each other.
  o.shell["echo hi"] = {"hi\n", "warn\n", 3};
  Pair p(o);
  auto key = AdbKey::generate();
  DirectDevice device(p.link(), &key);
  EXPECT_EQ(device.banner().kind, "device");
  EXPECT_EQ(device.banner().properties.at("ro.product.model"), "Pelinor One");
  EXPECT_EQ(device.features(), (std::vector<std::string>{"shell_v2", "cmd"}));
  EXPECT_EQ(device.max_payload(), 4096u);

  std::string err;
  std::optional<int> code;
  EXPECT_EQ(collect(device, "echo hi", &err, &code), "hi\n");
  EXPECT_EQ(err, "warn\n");
  EXPECT_EQ(code, 3);
  // The older protocol has one stream and no exit code: the warning arrives within the output, and
  // `code`, still 3 from the run before, must become empty.
  EXPECT_EQ(collect(device, "echo hi", nullptr, &code, ShellProtocol::V1), "hi\nwarn\n");
  EXPECT_EQ(code, std::nullopt);
  // A key was supplied, but a daemon that asks for no authentication must not be sent it.
  EXPECT_FALSE(p.daemon->offered_public_key().has_value());
}

TEST(DirectTransport, SignsTheTokenWithATrustedKey) {
  auto key = AdbKey::generate();
  FakeDaemonOptions o;
  o.require_auth = true;
  // The daemon already knows this key, so the signature alone completes the handshake and the
  // public key is never offered.
  o.trusted_keys = {key.public_key_blob()};
  o.shell["id"] = {"uid=2000(shell)\n", "", 0};
  Pair p(o);
  DirectDevice device(p.link(), &key, Limits::within(5s));
  EXPECT_EQ(collect(device, "id"), "uid=2000(shell)\n");
  EXPECT_FALSE(p.daemon->offered_public_key().has_value());
}

TEST(DirectTransport, OffersThePublicKeyWhenTheSignatureIsRefused) {
  auto key = AdbKey::generate();
  FakeDaemonOptions o;
  o.require_auth = true;
  // No key is trusted beforehand, so the signature is refused and the handshake can only succeed
  // through the offered public key.
  o.accept_offered_key = true;
  Pair p(o);
  DirectDevice device(p.link(), &key, Limits::within(5s));
  // The key text is sent with a closing zero byte. It is added as a one-character string because
  // appending the literal "\0" would add nothing.
  EXPECT_EQ(p.daemon->offered_public_key(), key.public_key_text() + std::string(1, '\0'));
}

TEST(DirectTransport, HandshakeFailures) {
  auto key = AdbKey::generate();
  struct Case {
    FakeDaemonOptions options;
    const AdbKey* key;
    WireErrorKind kind;
    std::string text;
  } cases[3];
  cases[0].options.require_auth = true;  // refuses the signature, never accepts the key
  cases[0].key = &key;
  // The daemon keeps the client waiting until the 500 ms limit ends it, yet the error is Auth, not
  // Timeout, so the user learns what to do on the device.
  cases[0].kind = WireErrorKind::Auth;
  cases[0].text =
      "device unauthorized: the device did not accept this computer's ADB key; accept the "
      "debugging prompt on the device";
  cases[1].options.require_auth = true;
  cases[1].key = nullptr;
  cases[1].kind = WireErrorKind::Auth;
  // Without a key the client can neither sign nor offer one, and the text differs from that of a
  // refused key.
  cases[1].text = "device unauthorized: no ADB key to offer";
  cases[2].options.demand_tls = true;
  cases[2].key = &key;
  cases[2].kind = WireErrorKind::Protocol;
  cases[2].text = "the device requires TLS, which this client does not offer";
  for (auto& c : cases) {
    Pair p(c.options);
    auto e = error_of([&] { DirectDevice device(p.link(), c.key, Limits::within(500ms)); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(std::string(e.what()), c.text);
  }
}

TEST(DirectTransport, SyncDataCrossesManySmallMessagesIntact) {
  FakeDaemonOptions o;
  // With its 8-byte header a full packet is 65544 bytes; sixteen messages carry 65536 of them and
  // a seventeenth the last 8.
  o.max_payload = 4096;  // a 64 KiB sync packet spans 17 messages
  Pair p(o);
  auto key = AdbKey::generate();
  DirectDevice device(p.link(), &key);
  std::string data(300000, '\0');
  // The pattern repeats every 251 bytes, which does not divide 4096, so messages lost or swapped
  // on the way change the result.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);

  std::size_t at = 0;
  device.push(
      [&](std::span<char> out) {
        auto n = std::min(out.size(), data.size() - at);
        std::copy_n(data.data() + at, n, out.data());
        at += n;
        return n;
      },
      "/sdcard/blob", 0644, 1700000000);
  // Pushed with mode 0644, the file is reported as 0100644, which includes the regular-file type
  // bits.
  EXPECT_EQ(device.stat("/sdcard/blob"), (FileStat{0100644, 300000, 0}));
  std::string back;
  device.pull("/sdcard/blob", [&](std::string_view s) { back += s; });
  EXPECT_EQ(back, data);
  // A missing file gives an empty FileStat without an error, whereas pulling the same path throws
  // DeviceFail.
  EXPECT_EQ(device.stat("/sdcard/none"), FileStat{});

  auto missing = error_of([&] { device.pull("/sdcard/none", [](std::string_view) {}); });
  EXPECT_EQ(missing.kind(), WireErrorKind::DeviceFail);
  EXPECT_STREQ(missing.what(), "No such file or directory");
  auto refused = error_of([&] { device.open("bogus:"); });
  EXPECT_EQ(refused.kind(), WireErrorKind::DeviceFail);
  EXPECT_STREQ(refused.what(), "the device refused the service 'bogus:'");
  // The connection stays usable after refusals.
  EXPECT_EQ(device.stat("/sdcard/blob").size, 300000u);
}

TEST(DirectTransport, AStopRequestEndsAWaitForTheDevice) {
  auto key = AdbKey::generate();
  FakeDaemonOptions o;
  o.require_auth = true;  // keeps the handshake waiting for the user
  Pair p(o);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto e = error_of([&] {
    // With no deadline, only the stop request can end this handshake. Unlike the wait that runs
    // out of time, which reports Auth, it must report Cancelled.
    DirectDevice device(p.link(), &key, Limits{stop.get_token(), std::nullopt});
  });
  EXPECT_EQ(e.kind(), WireErrorKind::Cancelled);
}

TEST(DeviceBanner, ParsesKindPropertiesAndFeatures) {
  // 41 is the length of the whole literal. The zero byte added after it must not turn into a
  // property or a third feature.
  auto b = parse_device_banner(std::string("recovery::ro.product.name=a;features=x,y;", 41) + '\0');
  EXPECT_EQ(b.kind, "recovery");
  EXPECT_EQ(b.properties.at("ro.product.name"), "a");
  EXPECT_EQ(b.features, (std::vector<std::string>{"x", "y"}));
  // A banner without properties is valid and simply yields no features.
  EXPECT_EQ(parse_device_banner("device::").features.size(), 0u);
}

}  // namespace
