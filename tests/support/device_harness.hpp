// Device end-to-end harness: a private adb server, simulated headsets
// (tests/peers/headset_sim) attached to it with `adb connect`, the built vorn
// run against them with either backend, and the simulators' JSONL logs.
//
//   vorn::test::DeviceHarness h;                  // private server is up
//   auto& sim = h.add_simulator();                // started, connected, "device"
//   auto r = h.run_vorn({"adb", "shell", "echo", "ok"}, Backend::Cli);
//   EXPECT_EQ(sim.shell_commands(), std::vector<std::string>{"echo ok"});
//
// The adb server is shared: one per test process, kept from one harness to the
// next, so that a suite pays for starting it once. A harness that ends
// disconnects every headset from it and ends its simulators; a harness made
// while another is alive, and one made with ServerUse::Own, gets a server of
// its own. Every process is ended by its pid: simulators when their harness
// ends, a server of its own with its harness, the shared server when the test
// program has run its tests (or when it was found ended or left unclean).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/answer_marker_lines.hpp"
#include "support/scoped_env.hpp"
#include "util/error.hpp"

namespace vorn::test {

class HarnessError : public Error {
 public:
  using Error::Error;
};

using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Which ADB backend a vorn run uses: Cli sets VORN_ADB_PATH to Debian's adb,
// Builtin leaves it (and VORN_USE_ADB) unset.
enum class Backend { Cli, Builtin };

struct SimOptions {
  std::string scenario = "default";  // a name in headset_sim/scenarios or a path to a JSON file
  // "authorized", "unauthorized", "offline", "recovery" or "auth-required";
  // unset keeps the scenario's own mode.
  std::optional<std::string> mode;
  // A JSON object merged over the scenario (same keys as a scenario file).
  std::string overrides_json = "{}";
  // Public key files (adbkey.pub form) an auth-required headset accepts.
  std::vector<std::filesystem::path> authorized_keys;
  bool server_key_authorized = false;  // adds the private server's own public key
  bool accept_new_keys = false;        // accepts a key the host offers with AUTH RSAPUBLICKEY
  bool connect = true;                 // attach with `adb connect` and wait for the mode's state
};

// One simulated headset process.
class HeadsetSim {
 public:
  HeadsetSim(const std::filesystem::path& workdir, std::string name, const SimOptions& options);
  ~HeadsetSim();
  HeadsetSim(const HeadsetSim&) = delete;
  HeadsetSim& operator=(const HeadsetSim&) = delete;

  int port() const { return port_; }
  std::string serial() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return child_.pid(); }
  const std::filesystem::path& log_path() const { return log_path_; }

  // The log, one JSON text per record, optionally of one event kind, from
  // record index `since` on (see mark()).
  std::vector<std::string> events(std::string_view kind = {}, std::size_t since = 0) const;
  // Raw command lines the shell and exec services received, in order (an
  // answer's end token written <end>, see with_marker_token_hidden).
  std::vector<std::string> shell_commands(std::size_t since = 0) const;
  // Service strings of every stream the host opened, in order.
  std::vector<std::string> services(std::size_t since = 0) const;
  // The number of records so far: pass it as `since` to see only later ones.
  std::size_t mark() const;
  // Waits until the log holds `count` records of `kind` after `since`.
  void wait_for(std::string_view kind, std::size_t count = 1, std::size_t since = 0,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void stop();

 private:
  std::filesystem::path log_path_;
  int port_ = 0;
  platform::Child child_;
};

// Which adb server a harness uses. Own is for tests that end or restart the
// server, watch it start, or need it to end with the harness.
enum class ServerUse { Shared, Own };

class DeviceHarness {
 public:
  // Creates a temporary folder (HOME, TMPDIR and configuration folder of the
  // runs, with a copy of the server's key in HOME) and takes a private adb
  // server: the process's shared one, or a server of its own.
  explicit DeviceHarness(ServerUse use = ServerUse::Shared);
  ~DeviceHarness();
  DeviceHarness(const DeviceHarness&) = delete;
  DeviceHarness& operator=(const DeviceHarness&) = delete;

  // Starts a simulator and, unless options.connect is false, attaches it and
  // waits until the server lists it in the state its mode gives.
  HeadsetSim& add_simulator(const SimOptions& options = {});

  // Runs Debian's adb against the private server (stdin /dev/null unless given).
  platform::ProcessResult adb(const std::vector<std::string>& args,
                              std::optional<std::string> input = std::nullopt) const;
  // `adb connect`, checking the printed text (a failed connect still exits 0),
  // then waits for `state` in `adb devices`. Throws HarnessError.
  void connect(const std::string& serial, const std::string& state = "device") const;
  // serial -> state, from `adb devices`.
  std::map<std::string, std::string> devices() const;
  void wait_for_state(const std::string& serial, const std::string& state,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The server answers a disconnect before it drops the transport from its
  // list: waits until `serial` is no longer listed. Throws HarnessError.
  void wait_until_unlisted(const std::string& serial,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Runs a program (normally the built vorn) with the environment of env().
  platform::ProcessResult run_program(const std::string& program,
                                      const std::vector<std::string>& args, Backend backend,
                                      const EnvList& extra_env = {},
                                      std::optional<std::string> input = std::nullopt) const;
#ifdef VORN_BINARY
  platform::ProcessResult run_vorn(const std::vector<std::string>& args,
                                   Backend backend = Backend::Cli, const EnvList& extra_env = {},
                                   std::optional<std::string> input = std::nullopt) const {
    return run_program(VORN_BINARY, args, backend, extra_env, input);
  }
#endif
  // The environment a vorn run gets: private HOME, TMPDIR and VORN_CONFIG_DIR,
  // the server's port, telemetry off, and VORN_ADB_PATH as the backend asks.
  EnvList env(Backend backend) const;

  const std::filesystem::path& workdir() const {
    return workdir_;
  }
  int server_port() const;
  pid_t server_pid() const;
  // The server's public key (the copy in this harness's HOME).
  std::filesystem::path server_public_key() const;
  static std::string adb_path();  // $VORN_TEST_ADB, else /usr/bin/adb

  class Server;  // one private adb server process and its folder

 private:
  EnvList adb_env() const;
  // Disconnects every headset from a shared server and waits until it lists
  // none; false when the server is not left clean.
  bool release_shared_server();

  std::filesystem::path workdir_;
  std::shared_ptr<Server> server_;
  bool shared_ = false;
  std::vector<std::unique_ptr<HeadsetSim>> sims_;
};

// Points this test process (and every child it starts) at the harness's
// private server, HOME and TMPDIR, as env(backend) says, for the life of the
// object: for tests that use the backends in-process.
class InProcessEnv {
 public:
  InProcessEnv(const DeviceHarness& harness, Backend backend) {
    for (const auto& [name, value] : harness.env(backend)) env_.set(name, value);
  }

 private:
  ScopedEnv env_;
};

// A free loopback port outside 5555-5585 (the server adopts those as emulators).
int free_port();

// A loopback port held bound and never listened on, for the life of the
// object: a connection to it is refused, and no server or simulator that
// tests start beside it can take it meanwhile.
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// A private HOME (`dir`/home, made here) and a host-server address where
// nothing listens, for the life of the object: the built-in client finds no
// server and turns to USB and mDNS.
class NoServerEnv {
 public:
  explicit NoServerEnv(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "home");
    env_.set("HOME", (dir / "home").string());
    env_.set("ADB_SERVER_SOCKET", std::nullopt);
    env_.set("ANDROID_ADB_SERVER_ADDRESS", std::nullopt);
    env_.set("ANDROID_ADB_SERVER_PORT", std::to_string(port_.port()));
  }

 private:
  UnansweredPort port_;
  ScopedEnv env_;
};

}  // namespace vorn::test
