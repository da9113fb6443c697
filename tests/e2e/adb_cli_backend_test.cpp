// CliBackend driving Debian's adb against a private server, with and without a
// simulated headset attached.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

#include "adb/cli_backend.hpp"
#include "adb/client.hpp"
#include "adb/device.hpp"
#include "adb/error.hpp"
#include "adb/proximity.hpp"
#include "support/adb_failure.hpp"
#include "support/answer_marker_lines.hpp"
#include "support/device_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace {

using vorn::test::adb_failure_of;

using namespace vorn::adb;
using vorn::test::Backend;
using vorn::test::DeviceHarness;
using vorn::test::ScopedEnv;
namespace fs = std::filesystem;

// Points this process (and so every adb child it starts) at the harness's
// private server, with the external-executable backend chosen.
class InProcess {
 public:
  // Each test builds this after the harness, whose variables it copies, and before the first
  // client or backend, so that no adb call runs without them.
  explicit InProcess(const DeviceHarness& h) {
    for (const auto& [name, value] : h.env(Backend::Cli)) env_.set(name, value);
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    env_.set(name, value);
  }

 private:
  ScopedEnv env_;
};

// Running, as opposed to ended (gone, or a zombie its parent has not reaped yet).
bool server_running(pid_t pid) {
  // The stat text reads "pid (name) state ...", and the name may itself hold parentheses, hence
  // the search for the last one. In "42 (adb) Z 1" it is at index 7 and the state at index 9.
  std::string stat = vorn::test::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  // Text without a closing parenthesis, such as an empty one, counts as ended.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(CliBackendWithServer, WithoutAHeadset) {
  DeviceHarness h;
  InProcess env(h);
  auto [client, default_device] = AdbClient::from_settings();
  EXPECT_EQ(client.backend()->debug_text(),
            "CliBackend { adb_path: \"" + DeviceHarness::adb_path() + "\", device_id: none }");
  EXPECT_EQ(list_devices(client), std::vector<DeviceInfo>{});

  // Debian's adb names an unknown serial as "device 'X' not found".
  auto missing = client.with_device("HS-missing");
  // Binding to an unknown serial does not fail by itself; the error comes from the first
  // operation, and shell, pull and reboot must all report it alike.
  EXPECT_EQ(adb_failure_of([&] { missing.shell_answer("echo"); }), R"(DeviceNotFound("HS-missing"))");
  EXPECT_EQ(adb_failure_of([&] { missing.backend()->pull("/a", (h.workdir() / "a").string()); }),
            R"(DeviceNotFound("HS-missing"))");
  EXPECT_EQ(adb_failure_of([&] { missing.reboot(std::nullopt); }),
            R"(DeviceNotFound("HS-missing"))");
  // With no serial chosen and nothing attached, the error is a different one from that of an
  // unknown serial.
  EXPECT_EQ(adb_failure_of([&] { client.shell_answer("echo"); }), "NoDevices");

  // Nothing listens on a port just found free, so the connection is refused. That refusal comes
  // back as the returned text, not as an exception.
  const std::string closed = "127.0.0.1:" + std::to_string(vorn::test::free_port());
  EXPECT_EQ(client.backend()->connect(closed),
            "failed to connect to '" + closed + "': Connection refused\n");
  EXPECT_EQ(client.backend()->disconnect(std::nullopt), "disconnected everything\n");

  client.backend()->kill_server();
  bool ended = false;
  // The server may outlive the kill request for a moment, so its state is polled: 200 tries 25 ms
  // apart, about 5 s at most.
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = !server_running(h.server_pid());
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(ended) << "kill-server left the server running";
}

TEST(CliBackendWithServer, OperationsOnASimulatedHeadset) {
  DeviceHarness h;
  auto& sim = h.add_simulator();
  InProcess env(h);
  fs::path record = h.workdir() / "record.jsonl";
  // Set before the first adb run, since the record is later expected to begin with the device
  // listing.
  env.set("VORN_ADB_RECORD", record.string());
  auto [unbound, default_device] = AdbClient::from_settings();

  auto devices = list_devices(unbound);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, sim.serial());
  EXPECT_EQ(devices[0].state, DeviceState::Device);
  EXPECT_EQ(devices[0].model, "Vyrel 2");
  EXPECT_EQ(devices[0].product, "vyrel2");
  EXPECT_EQ(devices[0].device, "vyrel2");
  EXPECT_TRUE(devices[0].transport_id.has_value());

  auto client = unbound.with_device(sim.serial());
  auto& backend = *client.backend();
  // Limits the later comparison to shell lines sent after this point.
  auto mark = sim.mark();
  EXPECT_EQ(client.shell_answer("echo hi"), "hi\n");
  EXPECT_EQ(client.getprop("ro.product.model"), "Vyrel 2");
  // The size is that of "hello from the headset" and its line end, 22 + 1 bytes, the content
  // pulled further down.
  EXPECT_EQ(backend.stat("/sdcard/Download/notes.txt"), (FileStatus{0660, 23, 1700000000}));
  auto status = parse_proximity_status(client.shell_answer("dumpsys vrpowermanager"));
  EXPECT_EQ(status, (ProximityStatus{true, "DISABLED", "AWAKE", false,
                                     "Proximity sensor: enabled (normal behavior)"}));
  // Compares exact lines in order: getprop and stat quote their argument for the device's shell,
  // while shell_answer's text goes through as given.
  EXPECT_EQ(sim.shell_commands(mark),
            (std::vector<std::string>{
                vorn::test::whole_answer_line("echo hi"),
                vorn::test::whole_answer_line("getprop 'ro.product.model'"),
                vorn::test::whole_answer_line("stat -c '%a %s %Y' '/sdcard/Download/notes.txt'"),
                vorn::test::whole_answer_line("dumpsys vrpowermanager")}));

  fs::path local = h.workdir() / "notes.txt";
  backend.pull("/sdcard/Download/notes.txt", local.string());
  EXPECT_EQ(vorn::test::read_file(local), "hello from the headset\n");
  vorn::test::write_file(h.workdir() / "up.txt", "pushed bytes");
  backend.push((h.workdir() / "up.txt").string(), "/data/local/tmp/up.txt");
  EXPECT_EQ(backend.stat("/data/local/tmp/up.txt").size, 12u);
  // rfind with position 0 tests only whether the text starts with the prefix, leaving the rest of
  // the message free.
  EXPECT_EQ(adb_failure_of([&] {
              backend.pull("/no/such/file", local.string());
            }).rfind(R"(CommandFailed("pull failed: )", 0),
            0u);

  EXPECT_NE(backend.shell_answer("logcat -d").find("XR: headset tracking initialised"),
            std::string::npos);

  // The free port also makes the spec distinctive enough to search for in the listing.
  const std::string local_spec = "tcp:" + std::to_string(vorn::test::free_port());
  backend.forward(local_spec, "tcp:8080");
  EXPECT_NE(backend.execute_text({"forward", "--list"}).find(local_spec), std::string::npos);
  backend.forward_remove_all();
  EXPECT_EQ(vorn::trim(backend.execute_text({"forward", "--list"})), "");
  client.wait_for_device("device");

  // Every run went to the record, in order, without the device selection.
  std::string text = vorn::test::read_file(record);
  // The expected prefix stops where the base64 output begins, as that holds the serial and
  // transport id, which differ between runs.
  EXPECT_EQ(text.rfind(R"({"args":["devices","-l"],"stdout_b64":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"({"args":["forward","--list"],"stdout_b64":")"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("\"-s\""), std::string::npos);
  // A shell line's answer, which the runner reads as it comes, is recorded
  // as the headset said it: the words, then the end its line asked for.
  bool found = false;
  for (const auto& line : vorn::split_lines(text)) {
    const auto record = nlohmann::json::parse(line);
    if (record["args"][0] != "shell") continue;
    const std::string asked = record["args"][1];
    // The marker token is masked for this comparison only; the unmasked line is needed next to
    // read the token.
    if (vorn::test::with_marker_token_hidden(asked) != vorn::test::whole_answer_line("echo hi")) continue;
    std::smatch token;
    // Matches the printf in the command line itself, with a literal backslash and n, and captures
    // its 32 hex digits.
    ASSERT_TRUE(std::regex_search(asked, token, std::regex(R"(printf '\\n([0-9a-f]{32}):%s)")))
        << asked;
    // The answer is "hi" with its line end, then printf's own line end, the token, and the exit
    // status 0 in place of %s.
    EXPECT_EQ(record["stdout_b64"], vorn::util::base64_encode("hi\n\n" + token[1].str() + ":0\n"));
    found = true;
  }
  // Without this check, a record holding no matching shell line would pass the loop unnoticed.
  EXPECT_TRUE(found) << text;
}

TEST(CliBackendWithServer, ErrorsAsTheRealServerWordsThem) {
  DeviceHarness h;
  auto& first = h.add_simulator();
  h.add_simulator();
  InProcess env(h);
  // Built without a serial while two headsets are attached, so adb cannot choose between them.
  CliBackend unbound(DeviceHarness::adb_path());
  EXPECT_EQ(adb_failure_of([&] { unbound.shell_answer("echo"); }), "MultipleDevices");
  // pm's answer arrives on standard output; it is the failure's text.
  EXPECT_EQ(adb_failure_of([&] { unbound.with_device(first.serial())->uninstall("com.nope"); }),
            R"x(CommandFailed("Failure [DELETE_FAILED_INTERNAL_ERROR] (exit status 1)"))x");
}

TEST(CliBackendWithServer, StopRequestEndsAWaitThatNeverCompletes) {
  DeviceHarness h;
  InProcess env(h);
  // No headset with this serial is ever attached, so only the stop request can end the wait.
  CliBackend backend(DeviceHarness::adb_path(), "HS-never");
  std::stop_source stop;
  // The 300 ms delay lets the wait begin first. Being declared after the stop source, the thread
  // is joined before the source it refers to is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(adb_failure_of([&] { backend.wait_for_device("device", stop.get_token()); }),
            R"(IoError("Operation canceled"))");
  // The bound is far above the 300 ms delay, leaving room for a slow machine while still catching
  // a wait that ignores the request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
