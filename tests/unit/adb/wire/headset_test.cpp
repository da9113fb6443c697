// The built-in client end to end: Debian's adb server with the headset
// simulator attached, and the simulator reached directly over TCP.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "adb/device.hpp"
#include "adb/wire/error.hpp"
#include "adb/wire/server.hpp"
#include "adb/wire/transport.hpp"
#include "error_of.hpp"
#include "platform/process.hpp"
#include "support/device_harness.hpp"
#include "support/temp_dir.hpp"
#include "wire_testing.hpp"

using namespace vorn::adb::wire;
using namespace vorn::adb::wire::testing;
using namespace std::chrono_literals;

namespace {

bool contains(const std::vector<std::string>& lines, const std::string& part) {
  for (auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// A private server with one simulated headset attached over TCP by this client.
class Attached : public ::testing::Test {
 protected:
  explicit Attached(vorn::test::SimOptions options = {}, bool authorized = true) {
    options.connect = false;
    sim_ = &harness_.add_simulator(options);
    handle_.emplace(loopback(harness_.server_port()));
    handle_->set_limits(Limits::within(20s));
    if (authorized) {
      EXPECT_EQ(handle_->connect_device(sim_address()), "connected to " + sim_->serial());
    }
  }
  SocketAddressV4 sim_address() const { return loopback(sim_->port()); }
  // After the daemon restarts, this server version leaves a TCP device
  // offline instead of reconnecting: attach it again.
  void reattach() {
    try {
      handle_->disconnect_device(sim_address());
    } catch (const WireError&) {
    }
    // The server answers the disconnect before the transport is gone; a
    // connect before that would find the old one.
    harness_.wait_until_unlisted(sim_->serial());
    handle_->connect_device(sim_address());
    handle_->wait_for(WaitState::Device);
  }
  ServerDevice device() { return handle_->device(sim_->serial()); }
  std::string shell_out(ServerDevice& d, std::string_view command) {
    std::string out;
    d.shell(command, [&](std::string_view s) { out += s; });
    return out;
  }

  vorn::test::DeviceHarness harness_;
  PrivateHome home_{harness_.workdir() / "home"};
  vorn::test::HeadsetSim* sim_ = nullptr;
  std::optional<ServerHandle> handle_;
};

TEST_F(Attached, ListsTheHeadsetShortAndLong) {
  handle_->wait_for(WaitState::Device);
  // The server's own answers, read by the program's one listing reader.
  auto list = vorn::adb::parse_devices_output(handle_->query("host:devices"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, sim_->serial());
  EXPECT_EQ(list[0].state, vorn::adb::DeviceState::Device);
  auto long_list = vorn::adb::parse_devices_output(handle_->query("host:devices-l"));
  ASSERT_EQ(long_list.size(), 1u);
  EXPECT_EQ(long_list[0].id, sim_->serial());
  EXPECT_EQ(long_list[0].state, vorn::adb::DeviceState::Device);
  EXPECT_EQ(long_list[0].product, "vyrel2");
  EXPECT_EQ(long_list[0].model, "Vyrel 2");
  EXPECT_EQ(long_list[0].device, "vyrel2");
  EXPECT_TRUE(long_list[0].transport_id.has_value());
}

TEST_F(Attached, ConnectDisconnectAndWaitForDevice) {
  handle_->wait_for(WaitState::Device);
  EXPECT_EQ(handle_->connect_device(sim_address()), "already connected to " + sim_->serial());
  EXPECT_EQ(handle_->disconnect_device(sim_address()), "disconnected " + sim_->serial());
  harness_.wait_until_unlisted(sim_->serial());
  EXPECT_EQ(handle_->query("host:devices"), "");
  // Waiting starts before the headset returns and ends when it is back.
  std::jthread reconnect([&] {
    std::this_thread::sleep_for(300ms);
    ServerHandle(loopback(harness_.server_port())).connect_device(sim_address());
  });
  handle_->wait_for(WaitState::Device, WaitTransport::Local);
  EXPECT_EQ(vorn::adb::parse_devices_output(handle_->query("host:devices")).size(), 1u);
}

TEST_F(Attached, ShellCarriesOutputErrorsAndExitCodes) {
  handle_->wait_for(WaitState::Device);
  auto d = device();
  std::string out, err;
  auto r = d.shell(
      "echo out; echo err >&2; exit 3", [&](std::string_view s) { out += s; },
      [&](std::string_view s) { err += s; });
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(shell_out(d, "getprop ro.product.model"), "Vyrel 2\n");

  out.clear();
  r = d.shell(
      "echo one; echo two >&2", [&](std::string_view s) { out += s; }, {}, ShellProtocol::V1);
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_NE(out.find("one\n"), std::string::npos);
  EXPECT_TRUE(contains(sim_->shell_commands(), "echo out; echo err >&2; exit 3"));
}

// What a command reads on its standard input: bytes, then a descriptor's
// to its end, which ends the command's input. Through the server it goes
// beside the output, so a command that ends before its input does is not
// held by it.
TEST_F(Attached, AShellCommandReadsItsInput) {
  handle_->wait_for(WaitState::Device);
  auto d = device();
  const vorn::test::TempDir dir;
  std::string content(200 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const auto file = vorn::test::write_file(dir / "input", content);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string out;
  auto r = d.shell("cat", [&](std::string_view s) { out += s; }, {}, ShellProtocol::V2,
                   ShellInput{"given\n", fd});
  ::close(fd);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(out == "given\n" + content) << out.size() << " bytes came back";

  int never[2];
  ASSERT_EQ(::pipe(never), 0);
  out.clear();
  const auto start = Clock::now();
  r = d.shell("echo done", [&](std::string_view s) { out += s; }, {}, ShellProtocol::V2,
              ShellInput{{}, never[0]});
  EXPECT_EQ(out, "done\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_LT(Clock::now() - start, 5s);
  ::close(never[0]);
  ::close(never[1]);
}

TEST_F(Attached, ATimeLimitEndsALongShellCommand) {
  handle_->wait_for(WaitState::Device);
  auto d = device();
  d.set_limits(Limits::within(500ms));
  auto start = Clock::now();
  auto e = error_of([&] { d.shell("sleep 30", {}); });
  EXPECT_EQ(e.kind(), WireErrorKind::Timeout);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(Attached, SyncStatListAndAByteIdenticalRoundTrip) {
  handle_->wait_for(WaitState::Device);
  auto d = device();
  EXPECT_EQ(d.stat("/sdcard/Download/notes.txt"), (FileStat{0100660, 23, 1700000000}));
  EXPECT_EQ(d.stat("/sdcard/Download/none.txt"), FileStat{});
  bool listed = false;
  for (auto& e : d.list("/sdcard/Download")) listed = listed || e.name == "notes.txt";
  EXPECT_TRUE(listed);

  std::string data(1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  std::size_t at = 0;
  d.push(
      [&](std::span<char> out) {
        auto n = std::min(out.size(), data.size() - at);
        std::copy_n(data.data() + at, n, out.data());
        at += n;
        return n;
      },
      "/data/local/tmp/blob.bin", 0640, 1700000123);
  EXPECT_EQ(d.stat("/data/local/tmp/blob.bin"), (FileStat{0100640, 1024 * 1024 + 17, 1700000123}));
  std::string back;
  std::size_t chunks = 0;
  d.pull("/data/local/tmp/blob.bin", [&](std::string_view s) {
    back += s;
    ++chunks;
  });
  EXPECT_TRUE(back == data);
  EXPECT_GE(chunks, 17u);

  auto e = error_of([&] { d.pull("/sdcard/none", [](std::string_view) {}); });
  EXPECT_EQ(e.kind(), WireErrorKind::DeviceFail);
}

// A transfer's status of a file, through the server: the whole size where
// the headset offers the second status, none from the first, whose 32 bits
// a file of 4 GiB or more overflows (4.5 GiB would read as 512 MiB); the
// mode of a link itself either way.
TEST(TransferStatus, TheWholeSizeOrNone) {
  vorn::test::DeviceHarness harness;
  const std::string files = R"("files": {"/sdcard/huge.bin": {"zeros": 4831838208},
    "/sdcard/small.txt": "abc", "/sdcard/to-dir": {"link": "/sdcard/Download"}})";
  const std::uint64_t huge = 4831838208;
  struct Case {
    std::string features;
    std::vector<std::pair<std::string, TransferStat>> paths;
  };
  const Case cases[] = {
      {R"("features": ["shell_v2", "stat_v2"])",
       {{"/sdcard/huge.bin", {0100660, huge}},
        {"/sdcard/small.txt", {0100660, 3}},
        {"/sdcard/none", {}},
        {"/sdcard/to-dir", {0120777, 16}}}},
      {R"("features": ["shell_v2"])",
       {{"/sdcard/huge.bin", {0100660, std::nullopt}},
        {"/sdcard/small.txt", {0100660, std::nullopt}},
        {"/sdcard/none", {}},
        {"/sdcard/to-dir", {0120777, std::nullopt}}}},
  };
  ServerHandle server(loopback(harness.server_port()));
  server.set_limits(Limits::within(20s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.features);
    vorn::test::SimOptions options;
    options.overrides_json = "{" + c.features + ", " + files + "}";
    const auto& sim = harness.add_simulator(options);
    auto device = server.device(sim.serial());
    auto session = device.sync_session();
    for (const auto& [path, expected] : c.paths) {
      const TransferStat got = session.transfer_stat(path);
      EXPECT_EQ(got.mode, expected.mode) << path;
      EXPECT_EQ(got.size, expected.size) << path;
    }
  }
}

TEST_F(Attached, ForwardAndReverseWithTheirRemoveAllForms) {
  handle_->wait_for(WaitState::Device);
  auto d = device();
  auto port = d.forward("tcp:0", "tcp:8080");
  ASSERT_TRUE(port.has_value());
  d.forward("tcp:" + std::to_string(vorn::test::free_port()), "localabstract:vorn");
  EXPECT_EQ(d.forward_list().size(), 2u);
  EXPECT_EQ(d.forward_list()[0],
            (ForwardEntry{sim_->serial(), fmt::format("tcp:{}", *port), "tcp:8080"}));
  d.forward_remove_all();
  EXPECT_TRUE(d.forward_list().empty());

  d.reverse("tcp:9000", "tcp:9001");
  d.reverse("localabstract:x", "tcp:9002");
  auto reverses = d.reverse_list();
  ASSERT_EQ(reverses.size(), 2u);
  EXPECT_EQ(reverses[0].local, "tcp:9000");
  EXPECT_EQ(reverses[0].remote, "tcp:9001");
  auto e = error_of([&] { d.reverse("tcp:9000", "tcp:1", true); });
  EXPECT_EQ(e.kind(), WireErrorKind::ServerFail);
  EXPECT_STREQ(e.what(), "cannot rebind existing socket");
  d.reverse_remove_all();
  EXPECT_TRUE(d.reverse_list().empty());
}

TEST_F(Attached, RebootTcpipUsbAndReconnect) {
  handle_->wait_for(WaitState::Device);
  auto d = device();
  EXPECT_EQ(d.reconnect(), fmt::format("reconnecting {} [device]\n", sim_->serial()));
  reattach();
  auto refused = error_of([&] { d.tcpip(0); });
  EXPECT_EQ(refused.kind(), WireErrorKind::DeviceFail);
  EXPECT_EQ(std::string(refused.what()), "invalid port 0\n");
  EXPECT_EQ(d.tcpip(5555), "restarting in TCP mode port: 5555\n");
  reattach();
  EXPECT_EQ(d.usb(), "restarting in USB mode\n");
  reattach();
  d.reboot("");
  reattach();
  EXPECT_EQ(sim_->events("tcpip").size(), 2u);
  EXPECT_EQ(sim_->events("usb").size(), 1u);
  EXPECT_EQ(sim_->events("reboot").size(), 1u);
}

// The simulator's shell has no `cmd`: this test's own commands give the
// package manager's two answers.
vorn::test::SimOptions package_manager() {
  vorn::test::SimOptions o;
  o.overrides_json = R"({"commands": [
    {"match": "cmd package uninstall com.example.vrgame", "stdout": "Success\n"},
    {"match": "cmd package uninstall com.example.none",
     "stdout": "Failure [DELETE_FAILED_INTERNAL_ERROR]\n"}]})";
  return o;
}

// A headset with a folder it refuses files in.
class ReadOnlyFolder : public Attached {
 protected:
  ReadOnlyFolder() : Attached(readonly_options()) {}
  static vorn::test::SimOptions readonly_options() {
    vorn::test::SimOptions o;
    o.overrides_json = R"({"files": {"/sdcard/ro": {"dir": true, "perm": "0555"}}})";
    return o;
  }
};

// Pushes on one session whose answers are read later: every file lands, and
// a refusal read behind later files names the file it refused by its tag;
// the session then ends, as the daemon ends its service, and what went after
// the refused file was neither taken nor counted.
TEST_F(ReadOnlyFolder, PushesWhoseAnswersWaitNameTheFileRefused) {
  handle_->wait_for(WaitState::Device);
  auto d = device();
  const auto bytes = [](std::string text) {
    return [text, at = std::size_t{0}](std::span<char> out) mutable {
      const auto n = std::min(out.size(), text.size() - at);
      std::copy_n(text.data() + at, n, out.data());
      at += n;
      return n;
    };
  };
  {
    SyncSession sync = d.sync_session();
    for (int i = 0; i < 3; ++i) {
      sync.push(bytes("file " + std::to_string(i)), "/sdcard/p" + std::to_string(i), 0644,
                1700000000, std::to_string(i), 32);
    }
    sync.settle();
    EXPECT_EQ(sync.answered(), 3u);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d.stat("/sdcard/p" + std::to_string(i)).size, 6u) << i;
  }
  SyncSession sync = d.sync_session();
  const auto e = error_of([&] {
    sync.push(bytes("a"), "/sdcard/q0", 0644, std::nullopt, "0", 32);
    sync.push(bytes("b"), "/sdcard/ro/q1", 0644, std::nullopt, "1", 32);
    sync.push(bytes("c"), "/sdcard/q2", 0644, std::nullopt, "2", 32);
    sync.settle();
  });
  EXPECT_EQ(e.kind(), WireErrorKind::DeviceFail);
  EXPECT_STREQ(e.what(), "couldn't create file: Permission denied");
  EXPECT_EQ(sync.failed_tag(), "1");
  EXPECT_EQ(sync.answered(), 1u);
  EXPECT_EQ(d.stat("/sdcard/q0").size, 1u);
  EXPECT_EQ(d.stat("/sdcard/ro/q1"), FileStat{});
  EXPECT_EQ(d.stat("/sdcard/q2"), FileStat{});
}

class PackageManager : public Attached {
 protected:
  PackageManager() : Attached(package_manager()) {}
};

TEST_F(PackageManager, UninstallSucceedsOnlyOnSuccess) {
  handle_->wait_for(WaitState::Device);
  auto d = device();
  d.uninstall("com.example.vrgame");
  auto e = error_of([&] { d.uninstall("com.example.none"); });
  EXPECT_EQ(e.kind(), WireErrorKind::DeviceFail);
  EXPECT_EQ(std::string(e.what()), "Failure [DELETE_FAILED_INTERNAL_ERROR]\n");
  EXPECT_TRUE(contains(sim_->shell_commands(), "cmd package 'uninstall' com.example.vrgame"));
}

TEST_F(Attached, ServerFailTextsComeThroughAsTheServerWroteThem) {
  handle_->wait_for(WaitState::Device);
  // What Debian's own client prints after "error: " is the server's text.
  auto adb_says = [&](std::vector<std::string> words) {
    vorn::platform::ProcessOptions o;
    o.argv = {"adb", "-P", std::to_string(harness_.server_port())};
    o.argv.insert(o.argv.end(), words.begin(), words.end());
    auto r = vorn::platform::run_process(o);
    auto text = r.err;
    if (text.rfind("error: ", 0) == 0) text = text.substr(7);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  auto missing = error_of([&] { handle_->device("127.0.0.1:1").shell("true", {}); });
  EXPECT_EQ(missing.what(), adb_says({"-s", "127.0.0.1:1", "shell", "true"}));
  EXPECT_EQ(std::string(missing.what()), "device '127.0.0.1:1' not found");
}

class Unauthorized : public Attached {
 protected:
  static vorn::test::SimOptions unauthorized() {
    vorn::test::SimOptions o;
    o.mode = "unauthorized";
    return o;
  }
  Unauthorized() : Attached(unauthorized(), false) {}
};

TEST_F(Unauthorized, TheServersUnauthorizedTextComesThroughWhole) {
  auto refused = error_of([&] { handle_->connect_device(sim_address()); });
  EXPECT_EQ(refused.kind(), WireErrorKind::Rejected);
  EXPECT_EQ(std::string(refused.what()), "failed to authenticate to " + sim_->serial());
  harness_.wait_for_state(sim_->serial(), "unauthorized");
  auto e = error_of([&] { device().shell("true", {}); });
  EXPECT_EQ(e.kind(), WireErrorKind::ServerFail);
  EXPECT_EQ(std::string(e.what()),
            "device unauthorized.\n"
            "This adb server's $ADB_VENDOR_KEYS is not set\n"
            "Try 'adb kill-server' if that seems wrong.\n"
            "Otherwise check for a confirmation dialog on your device.");
}

// The simulator reached without the server, as a headset in TCP/IP mode.
class Direct : public ::testing::Test {
 protected:
  vorn::test::HeadsetSim& headset(vorn::test::SimOptions o) {
    o.mode = "auth-required";
    o.connect = false;
    return harness_.add_simulator(o);
  }
  // A headset that demands the user's key, the one the harness made for its
  // server, reached with it.
  DirectDevice authorized(const AdbKey& key, vorn::test::HeadsetSim*& sim) {
    vorn::test::SimOptions o;
    o.authorized_keys = {harness_.server_public_key()};
    sim = &headset(o);
    return connect_tcp_device(loopback(sim->port()), key, Limits::within(10s));
  }
  vorn::test::DeviceHarness harness_;
  PrivateHome home_{harness_.workdir() / "home"};
};

TEST_F(Direct, AuthenticatesWithTheUsersKeyAgainstAHeadsetThatDemandsIt) {
  auto key = AdbKey::load_or_create();
  vorn::test::HeadsetSim* found = nullptr;
  auto d = authorized(key, found);
  auto& sim = *found;
  EXPECT_EQ(d.banner().properties.at("ro.product.model"), "Vyrel 2");
  std::string out;
  auto r = d.shell("getprop ro.serialno", [&](std::string_view s) { out += s; });
  EXPECT_EQ(out, "2G0YC5ZF8V0173\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(d.stat("/sdcard/Download/notes.txt").size, 23u);
  EXPECT_TRUE(contains(sim.events("auth"), "accepted"));
}

// Directly, where the output's reads drive the link, the input goes first,
// whole, then closes.
TEST_F(Direct, AShellCommandReadsItsInputFirst) {
  auto key = AdbKey::load_or_create();
  vorn::test::HeadsetSim* sim = nullptr;
  auto d = authorized(key, sim);
  const std::string input(100 * 1024, 'x');
  std::string out;
  auto r = d.shell("cat", [&](std::string_view s) { out += s; }, {}, ShellProtocol::V2,
                   ShellInput{input});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(out == input) << out.size() << " bytes came back";
}

// The exec service passes a command's raw output on to the stream's end:
// directly, the screencap's bytes are those `adb exec-out` gives through the
// server.
TEST_F(Direct, ExecPassesOnTheRawOutputToTheStreamsEnd) {
  auto key = AdbKey::load_or_create();
  vorn::test::HeadsetSim* sim = nullptr;
  auto d = authorized(key, sim);
  std::string image;
  d.exec("screencap -p", [&](std::string_view s) { image += s; });
  EXPECT_TRUE(image.starts_with("\x89PNG\r\n\x1a\n"));
  harness_.connect(sim->serial());
  EXPECT_TRUE(image == harness_.adb({"-s", sim->serial(), "exec-out", "screencap -p"}).out)
      << image.size() << " bytes came";
}

TEST_F(Direct, OffersItsPublicKeyWhenTheSignatureIsRefused) {
  auto key = AdbKey::load_or_create();
  vorn::test::SimOptions accepting;
  accepting.accept_new_keys = true;
  auto& first = headset(accepting);
  connect_tcp_device(loopback(first.port()), key, Limits::within(10s));
  EXPECT_TRUE(contains(first.events("auth"), "publickey"));

  auto& refusing = headset({});
  auto e =
      error_of([&] { connect_tcp_device(loopback(refusing.port()), key, Limits::within(1500ms)); });
  EXPECT_EQ(e.kind(), WireErrorKind::Auth);
  EXPECT_EQ(std::string(e.what()),
            "device unauthorized: the device did not accept this computer's ADB key; accept the "
            "debugging prompt on the device");
}

}  // namespace
