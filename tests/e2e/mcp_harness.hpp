// Runs the assistant server as a child with raw input lines and splits what it
// writes: every line of standard output must be one JSON-RPC message.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/device_harness.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vorn::test {

struct ServerRun {
  platform::ProcessResult result;
  std::vector<std::string> out_lines;
  std::chrono::milliseconds elapsed{0};

  // Standard error's lines without their time stamps: " INFO target: text".
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
    std::size_t start = 0;
    const std::string& err = result.err;
    while (start < err.size()) {
      auto nl = err.find('\n', start);
      std::string line = err.substr(start, nl == std::string::npos ? nl : nl - start);
      lines.push_back(std::regex_replace(line, stamp, ""));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return lines;
  }
};

using ServerEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A server's environment: a private home, no telemetry, no inherited log
// settings or token.
inline ServerEnv server_env(const TempDir& home) {
  return {{"HOME", home.path().string()},
          {"VORN_CONFIG_DIR", (home.path() / "config").string()},
          {"XDG_CONFIG_HOME", (home.path() / "xdg").string()},
          {"VORN_DISABLE_TELEMETRY", "1"},
          {"VORN_LOG_PATH", std::nullopt},
          {"VORN_LOG_LEVEL", std::nullopt},
          {"VEXA_PLIM_TOKEN", std::nullopt},
          {"SPDLOG_LEVEL", std::nullopt}};
}

// `program` is the built vorn (then "mcp server" comes first) or the test
// server; `input` goes to standard input, which is then closed.
inline ServerRun run_server(const std::string& program, const std::vector<std::string>& args,
                            const std::string& input, const ServerEnv& extra_env = {}) {
  static TempDir home;
  platform::ProcessOptions o;
  o.argv = {program};
  if (program == VORN_BINARY) o.argv.insert(o.argv.end(), {"mcp", "server"});
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = server_env(home);
  o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
  o.stdin_mode = platform::StdinMode::Data;
  o.stdin_data = input;
  o.timeout = std::chrono::seconds(60);
  auto start = std::chrono::steady_clock::now();
  ServerRun run{platform::run_process(o), {}, {}};
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);

  const std::string& out = run.result.out;
  EXPECT_TRUE(out.empty() || out.back() == '\n') << out;
  std::size_t start_at = 0;
  while (start_at < out.size()) {
    auto nl = out.find('\n', start_at);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(start_at, nl - start_at);
    auto message = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(message.is_object() && message.value("jsonrpc", "") == "2.0")
        << "not a protocol message on standard output: " << line;
    run.out_lines.push_back(std::move(line));
    start_at = nl + 1;
  }
  return run;
}

// The server as a child whose standard streams the test drives itself: it
// can write without reading, stop reading, or close either stream, and look
// at the running server's memory, threads and mappings. With `input_file`
// the server reads that file instead of a pipe.
class PipedServer {
 public:
  PipedServer(const std::string& program, const std::vector<std::string>& args,
              const ServerEnv& extra_env = {},
              const std::optional<std::filesystem::path>& input_file = std::nullopt) {
    std::vector<std::string> words{program};
    if (program == VORN_BINARY) words.insert(words.end(), {"mcp", "server"});
    words.insert(words.end(), args.begin(), args.end());
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    ServerEnv env = server_env(home_);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    for (const auto& [name, value] : env) {
      if (value) {
        vars[name] = *value;
      } else {
        vars.erase(name);
      }
    }
    std::vector<std::string> env_words;
    for (const auto& [name, value] : vars) env_words.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    const std::string err_path = (home_.path() / "stderr").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (input_file) {
      posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, input_file->c_str(), O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    }
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (input_file) close_input();
    if (rc != 0) {
      close_input();
      close_output();
      throw std::runtime_error("cannot start " + program);
    }
  }
  PipedServer(const PipedServer&) = delete;
  PipedServer& operator=(const PipedServer&) = delete;
  ~PipedServer() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (writer_.joinable()) writer_.join();
    close_input();
    close_output();
  }

  pid_t pid() const { return pid_; }

  // Writes on a thread of its own, so that a server that stops reading holds
  // up that thread rather than the test. One write at a time.
  void write_async(std::string data) {
    if (writer_.joinable()) writer_.join();
    writer_ = std::thread([this, data = std::move(data)] {
      std::string_view rest = data;
      while (!rest.empty()) {
        ssize_t n = platform::write_without_sigpipe(in_, rest);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    });
  }
  void finish_writing() {
    if (writer_.joinable()) writer_.join();
  }
  void close_input() {
    finish_writing();
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // The next line of standard output; none at its end or when nothing came
  // within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (out_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Lines up to and including `last`; the test fails when it never comes.
  std::vector<std::string> read_until(const std::string& last) {
    std::vector<std::string> lines;
    while (auto line = read_line()) {
      lines.push_back(*line);
      if (*line == last) return lines;
    }
    ADD_FAILURE() << "no line " << last << " after " << lines.size() << " lines";
    return lines;
  }

  // A field of /proc/<pid>/status as a number: "VmHWM" and "VmRSS" in kB,
  // "Threads".
  long status_value(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
  }
  bool maps_mention(const std::string& text) const {
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    std::stringstream all;
    all << maps.rdbuf();
    return all.str().find(text) != std::string::npos;
  }

  // The exit code, -1 when a signal ended the server (then signal() tells which).
  int wait() {
    if (!status_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }
  // wait(), giving up after `limit`: none while the server still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        break;
      }
      if (r < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return wait();
  }
  std::optional<int> signal() const {
    if (status_ && WIFSIGNALED(*status_)) return WTERMSIG(*status_);
    return std::nullopt;
  }
  std::string err() const {
    std::ifstream in(home_.path() / "stderr");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  TempDir home_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::thread writer_;
  std::optional<int> status_;
};

inline std::string initialize_line(const std::string& version, int id = 0) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":")" + version +
         R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
}

inline std::string initialize_answer(const std::string& version, int id = 0) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"protocolVersion":")" + version +
         R"(","capabilities":{"resources":{},"tools":{}},"serverInfo":{"name":"vorn-mcp","version":"1.0.0"},"instructions":"This server provides tools for Pelinor OS development for the Vexa Vyrel.\nWhen developing for Vexa Vyrel, you can use this server to get access the latest documentation, best practices,\nand find the right tools to help you with your development and performance tracing or optimization."}})";
}

// The text of a tool's answer and whether it is a failure.
struct ToolAnswer {
  std::string text;
  bool failed = false;
  bool operator==(const ToolAnswer&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ToolAnswer& a) {
  return os << (a.failed ? "failure: " : "success: ") << a.text;
}

// The opening request of a session at the current protocol version, as a line.
inline const std::string kInit = initialize_line("2025-06-18") + "\n";

// The answer to kInit.
inline const std::string kInitAnswer = initialize_answer("2025-06-18");

// A call of the test server's `test_slow` that answers "call <id>" after `ms`.
inline std::string slow_call(int id, int ms) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"test_slow","arguments":{"text":"call )" +
         std::to_string(id) + R"(","ms":)" + std::to_string(ms) + "}}}\n";
}

// A tools/call request line; `arguments` is a JSON object's text.
inline std::string call_line(int id, const std::string& name, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + arguments +
         "}}\n";
}

// One call after the handshake, in a server of its own against the
// harness's headsets.
inline ToolAnswer call_tool(const DeviceHarness& h, Backend backend, const std::string& tool,
                            const std::string& arguments) {
  const auto run = h.run_vorn({"mcp", "server", "--log-output", "none"}, backend, {},
                              kInit + call_line(1, tool, arguments));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto end = run.out.find('\n');
  if (end == std::string::npos) return {"(no answer) " + run.out, true};
  const auto answer = nlohmann::json::parse(run.out.substr(end + 1));
  if (!answer.contains("result")) return {answer.dump(), true};
  return {answer["result"]["content"][0]["text"], answer["result"]["isError"]};
}

// The notification that cancels request `id`.
inline std::string cancel_line(int id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::to_string(id) + R"(,"reason":"no longer needed"}})" "\n";
}

inline const std::string kParseErrorLine =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

}  // namespace vorn::test
