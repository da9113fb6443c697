// Where `vorn mcp server` logs, at which level, and the hub settings file as
// the started server reads it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "e2e/mcp_harness.hpp"
#include "support/as_root.hpp"
#include "support/other_user.hpp"
#include "support/refused_file.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace vorn::test {
namespace {

const std::string kStarting =
    " INFO vorn_lib::commands::mcp::server: Starting TqOS MCP server v1.2.1.2.140 (via vorn)";

// Logged text's lines without their time stamps.
std::vector<std::string> logged_lines(std::string text) {
  ServerRun fake;
  fake.result.err = std::move(text);
  return fake.log_lines();
}

std::vector<std::string> file_lines(const std::filesystem::path& path) {
  return logged_lines(read_file(path));
}

TEST(McpLogging, LogFileIsCreatedPrivateAndAppendedAcrossRuns) {
  TempDir dir;
  const auto log = dir.path() / "a" / "b" / "server.log";
  for (int run_no = 1; run_no <= 2; ++run_no) {
    ServerRun run = run_server(VORN_BINARY, {}, kInit, {{"VORN_LOG_PATH", log.string()}});
    EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.out_lines, std::vector<std::string>{initialize_answer("2025-06-18")});
    auto lines = file_lines(log);
    ASSERT_EQ(lines.size(), 7u * run_no);
    EXPECT_EQ(lines.front(), kStarting);
    EXPECT_EQ(lines[7 * (run_no - 1)], kStarting);
  }
  EXPECT_EQ(file_mode(log), 0600u);
}

// Opening a FIFO for writing waits for a reader: a log that no process reads
// fails start-up at once, naming it, by either way of naming a log file.
TEST(McpLogging, LogFifoWithoutReaderFailsAtOnce) {
  TempDir dir;
  const auto fifo = dir.path() / "log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ServerEnv env;
  };
  const Case cases[] = {
      {"--log-file", {"--log-output", "file", "--log-file", fifo.string()}, {}},
      {"VORN_LOG_PATH", {}, {{"VORN_LOG_PATH", fifo.string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRun run = run_server(VORN_BINARY, c.args, kInit, c.env);
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_LT(run.elapsed, std::chrono::seconds(20));
    EXPECT_EQ(run.result.exit_code, 1);
    EXPECT_TRUE(run.out_lines.empty());
    EXPECT_EQ(run.result.err, "Error: failed to open file `" + fifo.string() +
                                  "`\n\nCaused by:\n    no process reads this FIFO\n");
  }
}

class McpLoggingAsRoot : public vorn::test::AsRoot<> {};

// A log in a folder anyone may write to (as /tmp): a link another user
// planted at its name would take the assistant's requests into a file of the
// user's (a shell's start-up file), and a file or FIFO another user made
// there would hand them to that user. Each is refused at start-up, by either
// way of naming the log, and nothing is written anywhere.
TEST_F(McpLoggingAsRoot, AnotherUsersEntryAtTheLogNameIsRefused) {
  TempDir dir;
  const auto shared = dir.path() / "shared";
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, std::filesystem::perms(01777));
  const auto log = shared / "server.log";
  const auto profile = dir.path() / "profile";
  const std::string kProfile = "export PATH\n";
  // The step and its reason, told apart.
  const std::string theirs = vorn::test::others_file_text(log, shared);
  const std::size_t reason = theirs.find("`: ") + 1;
  const std::string others_entry = "Error: " + theirs.substr(0, reason) + "\n\nCaused by:\n    " +
                                   theirs.substr(reason + 2) + "\n";
  enum class Planted { Link, File, Fifo };
  struct Case {
    const char* what;
    Planted planted;
    std::string error;
  };
  const Case cases[] = {
      {"a link to the user's file", Planted::Link,
       "Error: " + vorn::test::planted_link_text(log, shared) + "\n"},
      {"a file of theirs", Planted::File, others_entry},
      {"a FIFO of theirs that they read", Planted::Fifo, others_entry},
  };
  for (const auto& c : cases) {
    for (const bool by_option : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (by_option ? ", --log-file" : ", VORN_LOG_PATH"));
      write_file(profile, kProfile);
      std::filesystem::remove(log);
      platform::FileHandle reader;
      switch (c.planted) {
        case Planted::Link:
          ASSERT_TRUE(vorn::test::plant_link_as(kOtherUser, profile, log));
          break;
        case Planted::File:
          write_file(log, "", 0666);
          ASSERT_EQ(::chown(log.c_str(), kOtherUser, kOtherUser), 0);
          break;
        case Planted::Fifo:
          ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
          ASSERT_EQ(::chown(log.c_str(), kOtherUser, kOtherUser), 0);
          // Read, so that only the rule can refuse it.
          reader = platform::FileHandle(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
          ASSERT_GE(reader.get(), 0);
          break;
      }
      ServerRun run =
          by_option ? run_server(VORN_BINARY, {"--log-output", "file", "--log-file", log.string()}, kInit)
                    : run_server(VORN_BINARY, {}, kInit, {{"VORN_LOG_PATH", log.string()}});
      EXPECT_EQ(run.result.exit_code, 1);
      EXPECT_TRUE(run.out_lines.empty());
      EXPECT_EQ(run.result.err, c.error);
      EXPECT_EQ(read_file(profile), kProfile);
      if (c.planted == Planted::File) {
        EXPECT_EQ(read_file(log), "");
      }
      if (c.planted == Planted::Fifo) {
        char byte = 0;
        EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "a line reached the other user";
      }
    }
  }
}

TEST(McpLogging, LogFifoWithReaderGetsTheLines) {
  TempDir dir;
  const auto fifo = dir.path() / "log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ServerRun run = run_server(VORN_BINARY, {}, kInit, {{"VORN_LOG_PATH", fifo.string()}});
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.out_lines, std::vector<std::string>{kInitAnswer});
  // The server has ended: everything it wrote is in the pipe, and the read
  // ends at the pipe's end.
  std::string logged;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(reader, buffer, sizeof buffer)) > 0) logged.append(buffer, n);
  ::close(reader);
  const auto lines = logged_lines(logged);
  ASSERT_EQ(lines.size(), 7u) << logged;
  EXPECT_EQ(lines.front(), kStarting);
}

// A log whose reader stops reading never holds up an answer: the lines it
// cannot take are dropped and counted, and the count is told in the log once
// it takes lines again, or on standard error at the end when it never does.
TEST(McpLogging, AStalledLogFifoNeverHoldsAnAnswer) {
  TempDir dir;
  const auto fifo = dir.path() / "log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Reader {
    int fd;
    ~Reader() { ::close(fd); }
  } reader{::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  ASSERT_GE(reader.fd, 0);
  auto drain = [&] {
    std::string got;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(reader.fd, buffer, sizeof buffer)) > 0) got.append(buffer, n);
    return got;
  };
  // The pipe left full, as by a reader that stopped.
  auto stall = [&] {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string block(4096, 'x');
    while (::write(writer, block.data(), block.size()) > 0) {
    }
    while (::write(writer, "x", 1) == 1) {
    }
    ::close(writer);
  };
  auto ping = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
  };
  auto pong = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})";
  };

  PipedServer server(VORN_BINARY, {"--log-level", "debug"}, {{"VORN_LOG_PATH", fifo.string()}});
  server.write_async(kInit + ping(1) + "\n");
  ASSERT_EQ(server.read_line(), kInitAnswer);
  ASSERT_EQ(server.read_line(), pong(1));
  stall();
  // Each ping logs two lines at DEBUG, all of them dropped.
  for (int id = 2; id <= 101; ++id) {
    server.write_async(ping(id) + "\n");
    ASSERT_EQ(server.read_line(std::chrono::seconds(2)), pong(id)) << "the answer waited for the log";
  }
  drain();
  server.write_async(ping(102) + "\n");
  ASSERT_EQ(server.read_line(), pong(102));
  EXPECT_EQ(logged_lines(drain()),
            (std::vector<std::string>{
                " WARN vorn_lib::log: 200 log lines were dropped while the log could not take them",
                "DEBUG vorn_lib::mcp::session: received request id=102 request=" + ping(102),
                "DEBUG vorn_lib::mcp::session: response message id=102 result={}"}));

  stall();
  server.write_async(ping(103) + "\n");
  ASSERT_EQ(server.read_line(), pong(103));
  server.close_input();
  EXPECT_EQ(server.wait_for(std::chrono::seconds(20)), 0);
  EXPECT_EQ(logged_lines(server.err()),
            std::vector<std::string>{
                " WARN vorn_lib::log: 5 log lines were dropped while the log could not take them"});
}

// A log on a disk with no room left drops its lines as a stalled one does:
// counted, and the count told on standard error at the end, once, instead of
// a failure for every line.
TEST(McpLogging, ALogOnAFullDiskCountsTheLinesItDrops) {
  ServerRun run = run_server(VORN_BINARY, {}, kInit, {{"VORN_LOG_PATH", "/dev/full"}});
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  EXPECT_EQ(run.out_lines, std::vector<std::string>{kInitAnswer});
  EXPECT_EQ(logged_lines(run.result.err),
            std::vector<std::string>{
                " WARN vorn_lib::log: 7 log lines were dropped while the log could not take them"});
}

// A log line holds one message: outside text that it quotes, with a line end
// and what looks like a line of the log after it, stays on its line.
TEST(McpLogging, ALogLineHoldsOneMessage) {
  TempDir dir;
  const auto log = dir.path() / "server.log";
  const std::string call = call_line(
      1, "load_trace_for_analysis",
      R"({"trace_path":"/none\n2026-01-01T00:00:00.000000Z  INFO forged"})");
  ServerRun run = run_server(VORN_BINARY, {}, kInit + call, {{"VORN_LOG_PATH", log.string()}});
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  const std::string text = read_file(log);
  static const std::regex log_line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) vorn_lib(::[a-z_]+)+: .*)");
  for (const auto& line : split_lines(text)) {
    EXPECT_TRUE(std::regex_match(std::string(line), log_line)) << line;
  }
  const auto lines = logged_lines(text);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      " INFO vorn_lib::core::perf: Loading trace from path: "
                      "/none\\u{a}2026-01-01T00:00:00.000000Z  INFO forged"),
            lines.end());
}

TEST(McpLogging, HubFolderHoldsTheDefaultLogFile) {
  TempDir xdg;
  std::filesystem::create_directories(xdg.path() / "kzp");
  const ServerEnv env{{"XDG_CONFIG_HOME", xdg.path().string()}};
  ServerRun run = run_server(VORN_BINARY, {}, kInit, env);
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(file_lines(xdg.path() / "kzp" / "mcp.log").front(), kStarting);

  // "File" is no destination name: the default applies, not a file named by --log-file.
  ServerRun capital =
      run_server(VORN_BINARY, {"--log-output", "File", "--log-file", (xdg / "x.log").string()},
                 kInit, env);
  EXPECT_EQ(capital.result.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(xdg / "x.log"));
  EXPECT_EQ(file_lines(xdg.path() / "kzp" / "mcp.log").size(), 14u);
}

// Every line of the server's log names its target, also the lines of the
// engine below the tools.
TEST(McpLogging, EveryLineNamesItsTarget) {
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"load_trace_for_analysis",)"
      R"("arguments":{"trace_path":"/dev/zero"}}})";
  ServerRun run = run_server(VORN_BINARY, {"--log-output", "stderr", "--log-level", "debug"},
                             kInit + call + "\n");
  EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  const auto lines = run.log_lines();
  static const std::regex with_target(R"(^(TRACE|DEBUG| INFO| WARN|ERROR) vorn_lib(::[a-z_]+)+: .*)");
  for (const auto& line : lines) {
    if (line.empty()) continue;
    EXPECT_TRUE(std::regex_match(line, with_target)) << line;
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      " INFO vorn_lib::core::perf: Loading trace from path: /dev/zero"),
            lines.end());
}

TEST(McpLogging, LevelsAndStartUpFailures) {
  TempDir xdg;
  write_file(xdg / "kzp" / "mcp-config.json", R"({"log_verbosity":"warn","extra":{"x":[1]}})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ServerEnv env;
    int exit_code;
    std::string first_line;  // of standard error; empty for none
  };
  const ServerEnv hub{{"XDG_CONFIG_HOME", xdg.path().string()}};
  const Case cases[] = {
      {"default level INFO", {"--log-output", "stderr"}, {}, 0, kStarting},
      {"digit 4 is debug", {"--log-output", "stderr", "--log-level", "4"}, {}, 0, kStarting},
      {"WARNING names a target and hides the server's lines",
       {"--log-output", "stderr", "--log-level", "WARNING"}, {}, 0, ""},
      {"the hub file's log_verbosity", {"--log-output", "stderr"}, hub, 0, ""},
      {"VORN_LOG_LEVEL before the hub file", {"--log-output", "stderr"},
       {{"XDG_CONFIG_HOME", xdg.path().string()}, {"VORN_LOG_LEVEL", "info"}}, 0, kStarting},
      {"--debug wins over --log-level",
       {"--log-output", "stderr", "--debug", "--log-level", "ERROR"}, {}, 0, kStarting},
      {"an invalid level fails", {"--log-output", "stderr", "--log-level", "a b"}, {}, 1,
       "Error: invalid filter directive"},
      {"a bad level after a target fails",
       {"--log-output", "stderr", "--log-level", "vorn_lib=loud"}, {}, 1,
       R"(Error: error parsing level filter: expected one of "off", "error", "warn", "info", "debug", "trace", or a number 0-5)"},
      {"no logging, no level check", {"--log-output", "none", "--log-level", "a b"}, {}, 0, ""},
      {"an empty VORN_LOG_PATH cannot be opened", {}, {{"VORN_LOG_PATH", ""}}, 1,
       "Error: failed to open file ``"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRun run = run_server(VORN_BINARY, c.args, kInit, c.env);
    EXPECT_EQ(run.result.exit_code, c.exit_code) << run.result.err;
    auto lines = run.log_lines();
    EXPECT_EQ(lines.empty() ? "" : lines.front(), c.first_line);
    EXPECT_EQ(run.out_lines.empty(), c.exit_code != 0);
  }
}

TEST(McpLogging, DebugLevelShowsTheSessionsTraffic) {
  ServerRun run = run_server(VORN_BINARY, {"--log-output", "stderr", "--debug"},
                             kInit + R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  EXPECT_EQ(run.result.exit_code, 0);
  auto lines = run.log_lines();
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has(R"(DEBUG vorn_lib::mcp::session: received request id=1 request={"jsonrpc":"2.0","id":1,"method":"ping"})"));
  EXPECT_TRUE(has("DEBUG vorn_lib::mcp::session: response message id=1 result={}"));
}

TEST(McpLogging, UnreadableHubFileFailsStartUp) {
  struct Case {
    const char* name;
    std::string content;  // empty with `directory` set: a folder in the file's place
    bool directory;
    std::string report;
  };
  const Case cases[] = {
      {"a duplicate field", R"({"client":"a","client":"b"})", false,
       "Error: duplicate field `client` at line 1 column 22\n"},
      {"a folder in the file's place", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir xdg;
    const auto file = xdg.path() / "kzp" / "mcp-config.json";
    if (c.directory) {
      std::filesystem::create_directories(file);
    } else {
      write_file(file, c.content);
    }
    ServerRun run = run_server(VORN_BINARY, {"--log-output", "none"}, kInit,
                               {{"XDG_CONFIG_HOME", xdg.path().string()}});
    EXPECT_EQ(run.result.exit_code, 1);
    EXPECT_TRUE(run.out_lines.empty());
    const std::string expected =
        c.directory ? "Error: failed to read from file `" + file.string() +
                          "`\n\nCaused by:\n    Is a directory\n"
                    : c.report;
    EXPECT_EQ(run.result.err, expected);
  }
}

// Another user's empty hub folder in a configuration folder others may
// change: the default log, which nobody asked for, goes to standard error
// with a warning naming why, and the server answers; a log asked for there
// is refused, as any other write is, and stops it.
TEST_F(McpLoggingAsRoot, AnotherUsersHubFolderMovesTheUnaskedLogToStandardError) {
  const std::pair<const char*, mode_t> kinds[] = {
      {"0777", 0777}, {"2770 of a group they are in", 02770}, {"1777", 01777}};
  for (const auto& [what, mode] : kinds) {
    SCOPED_TRACE(what);
    TempDir home;
    const auto xdg = home.path() / "xdg";
    std::filesystem::create_directory(xdg);
    ASSERT_EQ(::chown(xdg.c_str(), 0, mode == 02770 ? kOtherUser : 0), 0);
    ASSERT_EQ(::chmod(xdg.c_str(), mode), 0);
    const auto hub = xdg / "kzp";
    std::filesystem::create_directory(hub);
    ASSERT_EQ(::chown(hub.c_str(), kOtherUser, kOtherUser), 0);
    const ServerEnv env = {{"XDG_CONFIG_HOME", xdg.string()},
                           {"VORN_CONFIG_DIR", (home.path() / "config").string()}};
    const std::string why = others_folder_text(
        "refusing to use folder", hub,
        {xdg, (mode & S_IWOTH) != 0 ? vorn::test::mode_lets_others(mode)
                                    : vorn::test::group_lets_others(mode, "nogroup (gid 65534)")});

    ServerRun run = run_server(VORN_BINARY, {}, kInit, env);
    EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
    ASSERT_EQ(run.out_lines.size(), 1u) << run.result.err;
    EXPECT_EQ(run.out_lines[0], kInitAnswer);
    const auto err = logged_lines(run.result.err);
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err[0], "Warning: Logging to standard error instead of `" + (hub / "mcp.log").string() +
                          "`: " + why);
    EXPECT_EQ(err[1], kStarting);
    EXPECT_TRUE(std::filesystem::is_empty(hub));

    ServerRun asked = run_server(VORN_BINARY, {"--log-output", "file"}, kInit, env);
    EXPECT_EQ(asked.result.exit_code, 1);
    EXPECT_TRUE(asked.out_lines.empty());
    EXPECT_EQ(asked.result.err, "Error: " + why + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(hub));
  }
}

// A settings file vorn refuses to obey (the hub's or vorn's own; another
// user's in a folder others may write to, or the user's own that others may
// write to) does not keep the server from starting: whoever could put it
// there could otherwise keep the user's assistant from its tools. It starts
// on the defaults and says why once, on standard error; the config commands,
// which act on that very file, still fail on it.
struct RefusedSettings {
  const char* name;
  bool hub;  // the hub's file, else config.json
  Refusal how;
};

void expect_server_on_the_defaults(const std::vector<RefusedSettings>& cases) {
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const auto file = c.hub ? home.path() / "xdg" / "kzp" / "mcp-config.json"
                            : home.path() / "config" / "config.json";
    write_file(file, R"({"adb_path":"/nowhere/adb"})");
    ASSERT_TRUE(make_refused(file, c.how));
    const ServerEnv env = {{"XDG_CONFIG_HOME", (home.path() / "xdg").string()},
                           {"VORN_CONFIG_DIR", (home.path() / "config").string()}};
    const std::string why = refusal_text(file, c.how);
    ServerRun run = run_server(VORN_BINARY, {"--log-output", "none"}, kInit + list, env);
    EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
    EXPECT_EQ(run.result.err, c.hub ? "Warning: Using the default hub settings: " + why + "\n"
                                    : "Warning: Using the default settings: Failed to read config "
                                      "file " + file.string() + ": " + why + "\n");
    ASSERT_EQ(run.out_lines.size(), 2u);
    EXPECT_EQ(run.out_lines[0], kInitAnswer);
    const auto tools = nlohmann::json::parse(run.out_lines[1]);
    EXPECT_EQ(tools["id"], 1);
    EXPECT_FALSE(tools["result"]["tools"].empty()) << run.out_lines[1];
    if (c.hub) continue;
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"config", "get", "adb-path"},
          std::vector<std::string>{"config", "set", "color", "false"}}) {
      SCOPED_TRACE(words[1]);
      platform::ProcessOptions o;
      o.argv = {VORN_BINARY};
      o.argv.insert(o.argv.end(), words.begin(), words.end());
      o.env = server_env(home);
      o.env.insert(o.env.end(), env.begin(), env.end());
      o.timeout = std::chrono::seconds(60);
      const auto config = platform::run_process(o);
      EXPECT_EQ(config.exit_code, 1);
      EXPECT_EQ(config.out, "");
      EXPECT_EQ(config.err, "Error: Failed to read config file " + file.string() + ": " + why + "\n");
    }
  }
}

TEST(McpLogging, ARefusedSettingsFileLeavesTheServerOnTheDefaults) {
  expect_server_on_the_defaults({
      {"the hub's file, the user's own that others may write", true, Refusal::OthersMayWrite},
      {"config.json, the user's own that others may write", false, Refusal::OthersMayWrite},
  });
}

TEST_F(McpLoggingAsRoot, AnotherUsersSettingsFileLeavesTheServerOnTheDefaults) {
  expect_server_on_the_defaults({
      {"the hub's file, another user's", true, Refusal::AnotherUsers},
      {"config.json, another user's", false, Refusal::AnotherUsers},
  });
}

}  // namespace
}  // namespace vorn::test
