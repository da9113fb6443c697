#include "support/device_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/timed_run.hpp"

namespace vorn::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Child;
using platform::OutputMode;
using platform::ProcessOptions;
using platform::ProcessResult;

namespace {

// Variables of the caller's environment that would steer adb or vorn elsewhere.
const char* const kScrubbed[] = {
    "ANDROID_SERIAL",          "ANDROID_SDK_HOME",  "ANDROID_USER_HOME",
    "ADB_VENDOR_KEYS",         "ADB_SERVER_SOCKET", "ANDROID_ADB_SERVER_ADDRESS",
    "ANDROID_ADB_SERVER_PORT", "VORN_ADB_PATH",     "VORN_USE_ADB",
    "VORN_CONFIG_DIR",         "VORN_DEVICE",       "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",           "SPDLOG_LEVEL",      "NO_COLOR"};

std::string getenv_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

fs::path peers_dir() {
  return fs::path(VORN_SOURCE_DIR) / "tests" / "peers";
}

bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Sets or removes one variable, replacing an earlier entry for the same name.
void set_var(EnvList& env, const std::string& name, std::optional<std::string> value) {
  for (auto& [n, v] : env)
    if (n == name) {
      v = std::move(value);
      return;
    }
  env.emplace_back(name, std::move(value));
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::vector<nlohmann::json> read_log(const fs::path& path) {
  std::vector<nlohmann::json> records;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // A line still being written has no newline yet and may not parse.
    if (line.empty()) continue;
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded()) break;
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<nlohmann::json> log_records(const fs::path& path, std::string_view kind,
                                        std::size_t since) {
  auto all = read_log(path);
  std::vector<nlohmann::json> out;
  for (std::size_t i = since; i < all.size(); ++i)
    if (kind.empty() || all[i].value("event", "") == kind) out.push_back(std::move(all[i]));
  return out;
}

std::string expected_state(const SimOptions& o) {
  std::string mode = o.mode.value_or("authorized");
  if (mode == "offline" || mode == "recovery" || mode == "unauthorized") return mode;
  if (mode == "auth-required") {
    bool known = o.server_key_authorized || o.accept_new_keys || !o.authorized_keys.empty();
    return known ? "device" : "unauthorized";
  }
  return "device";
}

fs::path make_temp_dir(const char* pattern) {
  std::string tmpl = (fs::temp_directory_path() / pattern).string();
  if (!::mkdtemp(tmpl.data())) throw HarnessError("mkdtemp failed");
  return tmpl;
}

}  // namespace

int free_port() {
  return UnansweredPort().port();
}

UnansweredPort::UnansweredPort() {
  for (int attempt = 0; attempt < 50 && port_ < 0; ++attempt) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw HarnessError("socket() failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      const int port = ntohs(addr.sin_port);
      if (port < 5555 || port > 5585) {
        port_ = port;
        break;
      }
    }
    ::close(fd_);
    fd_ = -1;
  }
  if (port_ < 0) throw HarnessError("no free loopback port");
}

UnansweredPort::~UnansweredPort() {
  if (fd_ >= 0) ::close(fd_);
}

// ---------------------------------------------------------------- HeadsetSim

HeadsetSim::HeadsetSim(const fs::path& workdir, std::string name, const SimOptions& options)
    : log_path_(workdir / (name + ".jsonl")) {
  auto overrides = nlohmann::json::parse(options.overrides_json, nullptr, false);
  if (!overrides.is_object())
    throw HarnessError("SimOptions::overrides_json is not a JSON object: " +
                       options.overrides_json);
  const bool is_path =
      options.scenario.find('/') != std::string::npos || options.scenario.ends_with(".json");
  overrides["extends"] = is_path ? fs::absolute(options.scenario).string() : options.scenario;
  const fs::path scenario_path = workdir / (name + "-scenario.json");
  std::ofstream(scenario_path) << overrides.dump(1);

  const fs::path port_file = workdir / (name + ".port");
  ProcessOptions p;
  p.argv = {VORN_TEST_PYTHON,       "-m",    "headset_sim",      "--scenario",
            scenario_path.string(), "--log", log_path_.string(), "--port-file",
            port_file.string()};
  if (options.mode) p.argv.insert(p.argv.end(), {"--mode", *options.mode});
  for (const auto& key : options.authorized_keys)
    p.argv.insert(p.argv.end(), {"--authorized-key", key.string()});
  if (options.accept_new_keys) p.argv.push_back("--accept-new-keys");
  // The simulator's compiled modules are kept in the build folder, not
  // beside its sources: a start that compiled them all again would take
  // about twice the processor time, and the suite starts hundreds.
  p.env = {{"PYTHONPATH", peers_dir().string()},
           {"PYTHONDONTWRITEBYTECODE", std::nullopt},
           {"PYTHONPYCACHEPREFIX", VORN_TEST_PYCACHE}};
  p.stdout_mode = OutputMode::Null;
  p.stderr_mode = OutputMode::Inherit;  // a simulator that fails says why in the test output
  child_ = Child::spawn(p);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(port_file)) {
      std::ifstream(port_file) >> port_;
      if (port_ > 0) return;
    }
    if (!child_.running()) break;
    std::this_thread::sleep_for(20ms);
  }
  child_.terminate();
  throw HarnessError("headset simulator " + name + " did not start");
}

HeadsetSim::~HeadsetSim() {
  stop();
}

void HeadsetSim::stop() {
  if (child_.pid() > 0 && child_.running()) child_.terminate();
}

std::vector<std::string> HeadsetSim::events(std::string_view kind, std::size_t since) const {
  std::vector<std::string> out;
  for (const auto& r : log_records(log_path_, kind, since)) out.push_back(r.dump());
  return out;
}

std::vector<std::string> HeadsetSim::shell_commands(std::size_t since) const {
  std::vector<std::string> out;
  for (const auto& r : log_records(log_path_, "shell", since))
    out.push_back(with_marker_token_hidden(r.value("command", "")));
  return out;
}

std::vector<std::string> HeadsetSim::services(std::size_t since) const {
  std::vector<std::string> out;
  for (const auto& r : log_records(log_path_, "open", since)) out.push_back(r.value("service", ""));
  return out;
}

std::size_t HeadsetSim::mark() const {
  return read_log(log_path_).size();
}

void HeadsetSim::wait_for(std::string_view kind, std::size_t count, std::size_t since,
                          std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log_records(log_path_, kind, since).size() >= count) return;
    std::this_thread::sleep_for(20ms);
  }
  throw HarnessError("simulator log " + log_path_.string() + " has fewer than " +
                     std::to_string(count) + " '" + std::string(kind) + "' records");
}

// ---------------------------------------------------------------- servers

// A private adb server: its own HOME (with the key it authenticates with,
// made before it starts) and TMPDIR in a temporary folder, a free port.
class DeviceHarness::Server {
 public:
  Server() {
    dir_ = make_temp_dir("vorn-adb-server-XXXXXX");
    try {
      start();
    } catch (...) {
      remove_dir();
      throw;
    }
  }

  ~Server() {
    if (child_.pid() > 0) {
      // A server that was ended may have been replaced by one an adb client
      // started on the same port: end that one too.
      ProcessOptions p = adb_options({"kill-server"});
      p.timeout = 5s;
      try {
        platform::run_process(p);
      } catch (const std::exception&) {
        // ours is ended by its pid below anyway
      }
      if (child_.running()) child_.terminate();
    }
    remove_dir();
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  bool running() { return child_.running() && port_open(port_); }
  fs::path key() const { return dir_ / "home" / ".android" / "adbkey"; }

  // What an adb client needs to reach this server (HOME and TMPDIR are the
  // harness's own; they only matter to a server that the client starts).
  EnvList env() const {
    EnvList env;
    for (const char* name : kScrubbed) env.emplace_back(name, std::nullopt);
    set_var(env, "ANDROID_ADB_SERVER_PORT", std::to_string(port_));
    return env;
  }

  ProcessOptions adb_options(const std::vector<std::string>& args) const {
    ProcessOptions p;
    p.argv = {adb_path(), "-P", std::to_string(port_)};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.env = env();
    set_var(p.env, "HOME", (dir_ / "home").string());
    set_var(p.env, "TMPDIR", (dir_ / "tmp").string());
    return p;
  }

  bool in_use = false;

 private:
  void start() {
    fs::create_directories(dir_ / "tmp");
    // The key exists before the server starts, so that a test can hand its
    // public half to a headset without racing the server's own key creation.
    fs::create_directories(key().parent_path());
    ProcessOptions keygen = adb_options({});
    keygen.argv = {adb_path(), "keygen", key().string()};
    set_var(keygen.env, "ANDROID_ADB_SERVER_PORT", std::nullopt);  // no port is chosen yet
    keygen.timeout = 30s;
    auto r = platform::run_process(keygen);
    if (!r.success()) throw HarnessError("adb keygen failed: " + r.err);

    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      ProcessOptions p = adb_options({"nodaemon", "server"});
      p.stdout_mode = OutputMode::Null;
      p.stderr_mode = OutputMode::Null;
      child_ = Child::spawn(p);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < deadline && child_.running()) {
        if (port_open(port_)) return;
        std::this_thread::sleep_for(20ms);
      }
      // Most likely another process took the port meanwhile: try another one.
      child_.terminate();
    }
    child_ = Child();
    throw HarnessError("the private adb server did not start");
  }

  void remove_dir() {
    if (std::getenv("VORN_KEEP_TEST_DIRS") != nullptr) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  int port_ = 0;
  Child child_;
};

namespace {

std::mutex shared_server_mutex;
std::shared_ptr<DeviceHarness::Server> shared_server;  // guarded by shared_server_mutex

// Ends the shared server once the test program has run its tests, while
// everything it needs is still alive.
class SharedServerCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(shared_server_mutex);
    shared_server.reset();
  }
};

[[maybe_unused]] ::testing::Environment* const shared_server_cleanup =
    ::testing::AddGlobalTestEnvironment(new SharedServerCleanup);

std::shared_ptr<DeviceHarness::Server> take_server(ServerUse use, bool& shared) {
  shared = false;
  if (use == ServerUse::Own) return std::make_shared<DeviceHarness::Server>();
  std::lock_guard lock(shared_server_mutex);
  if (shared_server && !shared_server->in_use && !shared_server->running())
    shared_server.reset();  // ended by a test: start another
  if (shared_server && shared_server->in_use)
    return std::make_shared<DeviceHarness::Server>();  // two harnesses at once
  if (!shared_server) shared_server = std::make_shared<DeviceHarness::Server>();
  shared_server->in_use = true;
  shared = true;
  return shared_server;
}

}  // namespace

// ---------------------------------------------------------------- DeviceHarness

DeviceHarness::DeviceHarness(ServerUse use) {
  workdir_ = make_temp_dir("vorn-devices-XXXXXX");
  try {
    fs::create_directories(workdir_ / "tmp");
    server_ = take_server(use, shared_);
    // The user's key is the server's, as when both run on one machine.
    const fs::path key = server_public_key().replace_extension();
    fs::create_directories(key.parent_path());
    fs::copy_file(server_->key(), key);
    fs::copy_file(server_->key().string() + ".pub", server_public_key());
  } catch (...) {
    if (shared_) release_shared_server();
    fs::remove_all(workdir_);
    throw;
  }
}

DeviceHarness::~DeviceHarness() {
  if (shared_) {
    if (!release_shared_server()) {
      std::lock_guard lock(shared_server_mutex);
      if (shared_server == server_) shared_server.reset();
    }
  } else {
    sims_.clear();  // each ends its simulator by pid
  }
  server_.reset();
  if (std::getenv("VORN_KEEP_TEST_DIRS") == nullptr) {
    std::error_code ec;
    fs::remove_all(workdir_, ec);
  }
}

bool DeviceHarness::release_shared_server() {
  bool clean = false;
  if (server_->running()) {
    // Disconnected before their simulators end: a headset whose connection
    // drops stays listed, offline, while the server tries to reach it again.
    auto p = server_->adb_options({"disconnect"});
    p.timeout = 10s;
    try {
      platform::run_process(p);
      sims_.clear();
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!clean && std::chrono::steady_clock::now() < deadline) {
        clean = devices().empty() && trim(adb({"forward", "--list"}).out).empty();
        if (!clean) std::this_thread::sleep_for(20ms);
      }
    } catch (const std::exception&) {
      clean = false;
    }
  }
  sims_.clear();
  std::lock_guard lock(shared_server_mutex);
  server_->in_use = false;
  return clean;
}

int DeviceHarness::server_port() const {
  return server_->port();
}

pid_t DeviceHarness::server_pid() const {
  return server_->pid();
}

std::string DeviceHarness::adb_path() {
  return getenv_or("VORN_TEST_ADB", "/usr/bin/adb");
}

fs::path DeviceHarness::server_public_key() const {
  return workdir_ / "home" / ".android" / "adbkey.pub";
}

EnvList DeviceHarness::adb_env() const {
  EnvList env = server_->env();
  set_var(env, "HOME", (workdir_ / "home").string());
  set_var(env, "TMPDIR", (workdir_ / "tmp").string());
  // adb hands the caller's terminal type to the headset's shell, and the
  // simulator logs it: the suite's own terminal must not change the log.
  set_var(env, "TERM", "xterm");
  return env;
}

ProcessResult DeviceHarness::adb(const std::vector<std::string>& args,
                                 std::optional<std::string> input) const {
  ProcessOptions p;
  p.argv = {adb_path(), "-P", std::to_string(server_port())};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  p.env = adb_env();
  if (input) {
    p.stdin_mode = platform::StdinMode::Data;
    p.stdin_data = *input;
  }
  p.timeout = 60s;
  return run_within_time_limit(p);
}

std::map<std::string, std::string> DeviceHarness::devices() const {
  std::map<std::string, std::string> found;
  std::istringstream in(adb({"devices"}).out);
  std::string line;
  std::getline(in, line);  // "List of devices attached"
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string serial, state;
    if (words >> serial >> state) found[serial] = state;
  }
  return found;
}

void DeviceHarness::wait_for_state(const std::string& serial, const std::string& state,
                                   std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string seen = "not listed";
  while (std::chrono::steady_clock::now() < deadline) {
    auto list = devices();
    auto it = list.find(serial);
    if (it != list.end()) {
      if (it->second == state) return;
      seen = it->second;
    }
    std::this_thread::sleep_for(50ms);
  }
  throw HarnessError(serial + " is " + seen + ", expected " + state);
}

void DeviceHarness::wait_until_unlisted(const std::string& serial,
                                        std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!devices().contains(serial)) return;
    std::this_thread::sleep_for(20ms);
  }
  throw HarnessError(serial + " is still listed after its disconnect");
}

void DeviceHarness::connect(const std::string& serial, const std::string& state) const {
  if (state == "offline") {
    // The server waits 10 s for a headset that never answers before it prints
    // anything, but lists the transport at once: stop waiting for the client.
    ProcessOptions p;
    p.argv = {adb_path(), "-P", std::to_string(server_port()), "connect", serial};
    p.env = adb_env();
    p.stdout_mode = OutputMode::Null;
    p.stderr_mode = OutputMode::Null;
    Child client = Child::spawn(p);
    wait_for_state(serial, "offline");
    client.terminate(500ms);
    return;
  }
  auto r = adb({"connect", serial});
  const std::string text = trim(r.out);
  const bool connected =
      text == "connected to " + serial || text == "already connected to " + serial;
  // A headset that asks for a key makes adb print this even when it accepts it afterwards.
  const bool auth_pending = text == "failed to authenticate to " + serial;
  if (!connected && !(auth_pending && (state == "unauthorized" || state == "device")))
    throw HarnessError("adb connect " + serial + " printed \"" + text + "\" " + trim(r.err));
  wait_for_state(serial, state);
}

HeadsetSim& DeviceHarness::add_simulator(const SimOptions& options) {
  SimOptions o = options;
  if (o.server_key_authorized) o.authorized_keys.push_back(server_public_key());
  auto sim = std::make_unique<HeadsetSim>(workdir_, "sim" + std::to_string(sims_.size() + 1), o);
  auto& ref = *sim;
  sims_.push_back(std::move(sim));
  if (o.connect) connect(ref.serial(), expected_state(o));
  return ref;
}

EnvList DeviceHarness::env(Backend backend) const {
  EnvList env = adb_env();
  set_var(env, "VORN_CONFIG_DIR", (workdir_ / "config").string());
  set_var(env, "VORN_DISABLE_TELEMETRY", "1");
  if (backend == Backend::Cli) set_var(env, "VORN_ADB_PATH", adb_path());
  return env;
}

ProcessResult DeviceHarness::run_program(const std::string& program,
                                         const std::vector<std::string>& args, Backend backend,
                                         const EnvList& extra_env,
                                         std::optional<std::string> input) const {
  ProcessOptions p;
  p.argv = {program};
  p.argv.insert(p.argv.end(), args.begin(), args.end());
  p.env = env(backend);
  for (const auto& [name, value] : extra_env) set_var(p.env, name, value);
  p.cwd = workdir_.string();
  if (input) {
    p.stdin_mode = platform::StdinMode::Data;
    p.stdin_data = *input;
  }
  p.timeout = 60s;
  return run_within_time_limit(p);
}

}  // namespace vorn::test
