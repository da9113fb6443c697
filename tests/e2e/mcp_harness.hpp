// Runs the assistant server as a child with raw input lines and splits what it
// writes: every line of standard output must be one JSON-RPC message.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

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

// `program` is the built vorn (then "mcp server" comes first) or the test
// server; `input` goes to standard input, which is then closed.
inline ServerRun run_server(const std::string& program, const std::vector<std::string>& args,
                            const std::string& input, const ServerEnv& extra_env = {}) {
  static TempDir home;
  platform::ProcessOptions o;
  o.argv = {program};
  if (program == VORN_BINARY) o.argv.insert(o.argv.end(), {"mcp", "server"});
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {{"HOME", home.path().string()},
           {"VORN_CONFIG_DIR", (home.path() / "config").string()},
           {"XDG_CONFIG_HOME", (home.path() / "xdg").string()},
           {"VORN_DISABLE_TELEMETRY", "1"},
           {"VORN_LOG_PATH", std::nullopt},
           {"VORN_LOG_LEVEL", std::nullopt},
           {"VEXA_PLIM_TOKEN", std::nullopt},
           {"SPDLOG_LEVEL", std::nullopt}};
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

inline const std::string kParseErrorLine =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

}  // namespace vorn::test
