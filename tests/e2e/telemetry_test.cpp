// The built vorn with telemetry on: what a run stores, the relays' answers,
// the detached uploader it leaves behind, and the off switch.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devtelemetry/store.hpp"
#include "e2e/mcp_harness.hpp"
#include "e2e/run_vorn.hpp"
#include "support/as_root.hpp"
#include "support/fault_server.hpp"
#include "support/file_tree.hpp"
#include "support/other_user.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "unit/telemetry/front_support.hpp"
#include "unit/telemetry/telemetry_support.hpp"

using namespace vorn;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A private home, configuration and telemetry folder per test; telemetry on
// unless the test says otherwise; services on loopback.
class TelemetryRun : public ::testing::Test {
 protected:
  test::TempDir home;
  test::FakeService uploads{{test::FakeReply{400, "{}"}}};
  std::filesystem::path data = home / "telemetry-data";
  std::filesystem::path db = data / "telemetry" / "events.db";

  platform::ProcessResult vorn(const std::vector<std::string>& args, const EnvList& extra = {},
                               std::optional<std::string> input = std::nullopt) {
    return run({VORN_BINARY}, args, extra, std::move(input));
  }

  // The runs' environment: telemetry on, its files in the test's folder,
  // an endpoint that refuses, no uploader.
  EnvList telemetry_env() const {
    return {{"HOME", home.path().string()},
            {"VORN_CONFIG_DIR", (home / "config").string()},
            {"XDG_CONFIG_HOME", (home / "xdg").string()},
            {"VORN_DISABLE_TELEMETRY", std::nullopt},
            {"DEVTELEMETRY_DATA_DIR", data.string()},
            {"DEVTELEMETRY_NO_UPLOAD", "1"},
            // An uploader run by hand ends once the store is empty.
            {"DEVTELEMETRY_LINGER_MS", "0"},
            {"VORN_TELEMETRY_URL", uploads.url("/logging_client_events")},
            {"VORN_CONSENT_URL", test::refused_url("")},
            {"VORN_DEVICE", std::nullopt},
            {"SPDLOG_LEVEL", std::nullopt},
            {"NO_COLOR", "1"}};
  }

  // As vorn, with its streams redirected by the shell: "< folder", say.
  platform::ProcessResult vorn_redirected(const std::string& redirections,
                                          const std::vector<std::string>& args) {
    return run({"/bin/sh", "-c", "exec \"$@\" " + redirections, "sh", VORN_BINARY}, args, {},
               std::nullopt);
  }

  platform::ProcessResult run(std::vector<std::string> program, const std::vector<std::string>& args,
                              const EnvList& extra, std::optional<std::string> input) {
    platform::ProcessOptions o;
    o.argv = std::move(program);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = telemetry_env();
    o.env.insert(o.env.end(), extra.begin(), extra.end());
    if (input) {
      o.stdin_mode = platform::StdinMode::Data;
      o.stdin_data = *input;
    }
    o.timeout = 60s;
    return platform::run_process(o);
  }

  // Another process running the Python `script` with `path` and then the
  // file it makes once it is ready (sys.argv[2]); returned when it is.
  platform::Child other_process(const std::string& script, const std::filesystem::path& path) {
    const auto ready = home / "ready";
    std::filesystem::remove(ready);
    platform::ProcessOptions o;
    o.argv = {"python3", "-c", script, path.string(), ready.string()};
    o.stdout_mode = platform::OutputMode::Null;
    auto child = platform::Child::spawn(o);
    // A Python start takes seconds on a busy machine.
    for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i)
      std::this_thread::sleep_for(10ms);
    if (!std::filesystem::exists(ready)) ADD_FAILURE() << "the other process is not ready";
    return child;
  }

  // The detached uploader at work on the store (its pid in the upload lock),
  // or 0.
  pid_t uploader() const {
    std::ifstream in(data / "telemetry" / "events.db.upload.lock");
    pid_t pid = 0;
    if (!(in >> pid)) return 0;
    return pid;
  }

  // Waits for the uploader at work, if any, to end, up to `within`; one
  // still running then is ended. True when it ended by itself.
  bool uploader_ends(std::chrono::milliseconds within = std::chrono::seconds(30)) {
    const pid_t pid = uploader();
    if (pid == 0) return true;
    for (auto until = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < until;) {
      if (::kill(pid, 0) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    return false;
  }

  // The store's events since the last call: (event_name property or the
  // row's name, the properties).
  std::vector<std::pair<std::string, json>> new_events() {
    auto rows = test::stored_rows(db);
    std::vector<std::pair<std::string, json>> out;
    for (std::size_t i = seen_; i < rows.size(); ++i) {
      const auto& e = rows[i].extras;
      out.emplace_back(e.contains("event_name") ? e["event_name"].get<std::string>() : rows[i].name,
                       e);
    }
    seen_ = rows.size();
    return out;
  }

 private:
  std::size_t seen_ = 0;
};

// `pragma integrity_check` of the store, how many times each event name
// stands in it, and its sessions.
struct StoreCheck {
  std::string integrity;
  std::map<std::string, int> events;
  int sessions = 0;
  std::map<std::string, int> device_ids;  // sessions by their device id
};

StoreCheck check_store(const std::filesystem::path& db) {
  test::take_waiting_runs(db);
  StoreCheck check;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    check.integrity = sqlite3_errmsg(h);
    sqlite3_close(h);
    return check;
  }
  sqlite3_busy_timeout(h, 5000);
  auto each_row = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& f) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) != SQLITE_OK) {
      check.integrity += std::string(sqlite3_errmsg(h)) + "\n";
      return;
    }
    while (sqlite3_step(s) == SQLITE_ROW) f(s);
    sqlite3_finalize(s);
  };
  auto text = [](sqlite3_stmt* s, int column) {
    const auto* t = sqlite3_column_text(s, column);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  each_row("PRAGMA integrity_check", [&](sqlite3_stmt* s) { check.integrity += text(s, 0) + "\n"; });
  each_row("SELECT json_extract(extra_json, '$.event_name'), COUNT(*) FROM events GROUP BY 1",
           [&](sqlite3_stmt* s) { check.events[text(s, 0)] = sqlite3_column_int(s, 1); });
  each_row("SELECT COUNT(*) FROM sessions",
           [&](sqlite3_stmt* s) { check.sessions = sqlite3_column_int(s, 0); });
  each_row("SELECT device_id, COUNT(*) FROM sessions GROUP BY 1",
           [&](sqlite3_stmt* s) { check.device_ids[text(s, 0)] = sqlite3_column_int(s, 1); });
  sqlite3_close(h);
  return check;
}

// Streams of a run redirected by the shell, and the system's reason for
// what then fails.
struct Redirection {
  std::string shell;
  std::string reason;
};

std::string request_line(int id, const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":)" + params + "}\n";
}

const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
const std::string kResourceRead = R"({"uri":"nowhere://x"})";

std::vector<std::string> names(const std::vector<std::pair<std::string, json>>& events) {
  std::vector<std::string> out;
  for (const auto& [name, extras] : events) out.push_back(name);
  return out;
}

std::string proc_field(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process that has ended (also one left a zombie for its reaper).
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = proc_field(pid, "stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

}  // namespace

TEST_F(TelemetryRun, ACommandRecordsStartCommandAndShutdown) {
  auto r = vorn({"config", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto events = new_events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"cli_startup", "tool_call", "cli_shutdown"}));
  EXPECT_EQ(events[1].second["event_cmd"], "cli:config:list");
  EXPECT_EQ(events[1].second["feature"], "cli:config:list");
  EXPECT_EQ(events[1].second["event_result"], "SUCCESS");
  for (const auto& [name, extras] : events) EXPECT_FALSE(extras.contains("client")) << name;
  EXPECT_TRUE(uploads.received().empty()) << "the run sends nothing itself";
}

// A run that a signal ends (Ctrl-C is how `log -f` and a prompt nobody
// answers end) keeps what it recorded, with the command it ran as a failure
// the signal ended, and the runs after it keep theirs.
TEST_F(TelemetryRun, ARunEndedByASignalKeepsWhatItRecorded) {
  ASSERT_EQ(vorn({"config", "list"}).exit_code, 0);
  new_events();
  const auto fifo = home / "answers";
  const auto pid_file = home / "pid";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> asked = false;
  platform::ProcessResult r;
  std::thread waiting([&] {
    platform::ProcessOptions o;
    // The shell's pid is vorn's once it has made way for it.
    o.argv = {"/bin/sh", "-c", "echo $$ > \"$1\"; exec \"$3\" telemetry consent < \"$2\"", "sh",
              pid_file.string(), fifo.string(), VORN_BINARY};
    o.env = telemetry_env();
    o.on_stdout = [&](std::string_view) { asked = true; };
    o.on_stderr = [&](std::string_view) { asked = true; };
    o.timeout = 60s;
    r = platform::run_process(o);
  });
  // Kept open, so that the question waits for its answer.
  const int answers = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  for (int i = 0; i < 3000 && !asked; ++i) std::this_thread::sleep_for(10ms);
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(asked);
  ::kill(pid, SIGINT);
  waiting.join();
  ::close(answers);
  EXPECT_EQ(r.signal, SIGINT) << r.err;
  const auto ended = new_events();
  ASSERT_EQ(names(ended), (std::vector<std::string>{"cli_startup", "tool_call"}));
  const auto& command = ended[1].second;
  EXPECT_EQ(command["event_cmd"], "cli:telemetry:consent");
  EXPECT_EQ(command["event_result"], "FAILURE");
  EXPECT_EQ(command["error_message"], "ended by a signal");
  EXPECT_FALSE(command.contains("duration_ms")) << "how long it ran is unknown";
  ASSERT_EQ(vorn({"config", "list"}).exit_code, 0);
  EXPECT_EQ(names(new_events()),
            (std::vector<std::string>{"cli_startup", "tool_call", "cli_shutdown"}));
}

// The first run that records anything with a terminal for its error output
// says there, once, what is recorded and how to turn it off; a run whose
// error output is a pipe says nothing and leaves that to a later one.
TEST_F(TelemetryRun, TheFirstRecordingRunOnATerminalSaysWhatIsRecorded) {
  const EnvList env = telemetry_env();
  const std::string notice =
      "vorn records each command's name, options, result and duration (never the values you "
      "type).\nSet VORN_DISABLE_TELEMETRY=1 to turn it off. `vorn telemetry about` tells more.\n";
  auto off = test::run_vorn_on_terminal({"config", "get", "color"},
                                        {{"VORN_DISABLE_TELEMETRY", "1"}}, STDERR_FILENO);
  EXPECT_EQ(off.err, "") << "nothing recorded, nothing said";
  auto piped = vorn({"config", "get", "color"});
  EXPECT_EQ(piped.err, "");
  auto first = test::run_vorn_on_terminal({"config", "get", "color"}, env, STDERR_FILENO);
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, "true\n");
  EXPECT_EQ(first.err, notice);
  auto second = test::run_vorn_on_terminal({"config", "get", "color"}, env, STDERR_FILENO);
  EXPECT_EQ(second.err, "") << "said once";
  EXPECT_EQ(names(new_events()), (std::vector<std::string>{"cli_startup", "tool_call",
                                                           "cli_shutdown", "cli_startup",
                                                           "tool_call", "cli_shutdown",
                                                           "cli_startup", "tool_call",
                                                           "cli_shutdown"}));
  // After everything the run says, a failing command's error too.
  std::filesystem::remove_all(data);
  auto failing = test::run_vorn_on_terminal({"config", "set", "color", "maybe"}, env, STDERR_FILENO);
  EXPECT_NE(failing.exit_code, 0);
  ASSERT_TRUE(failing.err.ends_with(notice)) << failing.err;
  EXPECT_TRUE(failing.err.starts_with("Error: Invalid value for color")) << failing.err;
}

// No event holds what the user typed: a token, a path and an address on a
// shell line, or a value an error names, are kept only as their lengths; a
// value of a fixed set (the output format) is kept.
TEST_F(TelemetryRun, NoEventHoldsWhatTheUserTyped) {
  const std::string line =
      "TOKEN=s3cr3tvalue cat /data/local/tmp/private-notes.txt https://example.invalid/x?k=abc123";
  vorn({"--format", "json", "shell", line});
  auto refused = vorn({"config", "set", "color", "maybe-s3cr3t-value"});
  EXPECT_NE(refused.err.find("maybe-s3cr3t-value"), std::string::npos) << refused.err;
  auto events = new_events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(json::parse(events[1].second["event_request_json"].get<std::string>())["args"],
            json({{"commands", "<text, 90 characters>"},
                  {"format", "json"},
                  {"json", "false"},
                  {"markdown_help", "false"},
                  {"no_pty", "false"},
                  {"no_stdin", "false"},
                  {"pty", "0"},
                  {"quiet", "0"},
                  {"verbose", "0"}}));
  EXPECT_EQ(events[4].second["error_message"],
            "Invalid value for color: <text, 18 characters>. Valid values: true, false, 1, 0, "
            "yes, no, on, off");
  std::string stored;
  for (const auto& file : std::filesystem::directory_iterator(db.parent_path())) {
    if (file.is_regular_file()) stored += test::read_file(file.path());
  }
  for (const char* typed : {"s3cr3tvalue", "private-notes", "example.invalid", "maybe-s3cr3t"}) {
    EXPECT_EQ(stored.find(typed), std::string::npos) << typed;
  }
  EXPECT_NE(stored.find(R"(\"format\":\"json\")"), std::string::npos);
}

// A query the user typed leaves in no form, whatever it holds: not as the
// request's address a failed search names (percent- or plus-encoded), not
// escaped, quoted or cut. The searches' failures are recorded by their kind.
TEST_F(TelemetryRun, ASearchesQueryLeavesInNoForm) {
  const std::string token = "MMTOK38";
  const std::string queries[] = {
      "MM37 access_token=" + token,
      "a&b=c/d?e#f " + token,
      "say \"" + token + "\" or 'it'",
      "tab\tand\\backslash " + token + std::string(300, 'x'),
  };
  const EnvList services = {{"VORN_ENDPOINT_PALTO_API_BASE_URL", test::refused_url("")},
                            {"VORN_DOCS_SITE_URL", test::refused_url("")},
                            {"VORN_OD", std::nullopt}};
  std::string calls = test::kInit;
  int id = 0;
  for (const auto& q : queries) {
    const auto r = vorn({"docs", "search", q}, services);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("Failed to connect"), std::string::npos) << r.err;
    calls += test::call_line(++id, "vexa_docs_search", json{{"query", q}}.dump());
    calls += test::call_line(++id, "search_api_reference", json{{"query", q}}.dump());
  }
  EnvList server_env = services;
  server_env.emplace_back("VORN_DISABLE_TELEMETRY", std::nullopt);
  const auto server = vorn({"mcp", "server", "--log-output", "none"}, server_env, calls);
  EXPECT_EQ(server.exit_code, 0) << server.err;
  EXPECT_NE(server.out.find(token), std::string::npos) << "the answers may name it, to the assistant";

  test::FakeService sent;
  const auto uploaded =
      vorn({"--devtelemetry-upload", db.string()}, {{"VORN_TELEMETRY_URL", sent.url("/logging_client_events")}});
  EXPECT_EQ(uploaded.exit_code, 0) << uploaded.err;
  std::string bodies;
  std::map<std::string, std::set<std::string>> errors;
  for (const auto& request : sent.received()) {
    bodies += request.body;
    const json body = json::parse(request.body);
    for (const auto& e : body["message"]["data"]) {
      if (e["extra"].contains("error_message")) {
        errors[e["extra"]["event_cmd"]].insert(e["extra"]["error_message"].get<std::string>());
      }
    }
  }
  EXPECT_EQ(errors["cli:docs:search"], std::set<std::string>{"Search failed"});
  EXPECT_EQ(errors["mcp:vexa_docs_search"], std::set<std::string>{"Search failed"});
  std::string stored;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    if (e.is_regular_file()) stored += test::read_file(e.path());
  }
  for (const std::string& form : {token, std::string("%4D%4D%54%4F%4B%33%38"),
                                  std::string("%4d%4d%54%4f%4b%33%38"), std::string("MMTOK")}) {
    EXPECT_EQ(bodies.find(form), std::string::npos) << form;
    EXPECT_EQ(stored.find(form), std::string::npos) << form;
  }
}

TEST_F(TelemetryRun, TelemetryCommandAnswers) {
  auto status = vorn({"telemetry", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, "Telemetry status: Essential only (default)\n");
  auto needed = vorn({"telemetry", "consent-needed", "--json"});
  EXPECT_EQ(needed.out, "{\"consent_needed\":true}\n");
  auto bare = vorn({"telemetry"});
  EXPECT_EQ(bare.exit_code, 2);
  new_events();
}

TEST_F(TelemetryRun, RelaysAnswerAndRecord) {
  auto q = vorn({"xxqeltz", "tool-call", "--tool-name", "ecs_pause", "--duration-ms", "12"});
  ASSERT_EQ(q.exit_code, 0) << q.err;
  EXPECT_EQ(q.out,
            "{\"duration_ms\":12,\"event\":\"tool_call\",\"result\":\"SUCCESS\",\"status\":\"ok\","
            "\"tool_name\":\"ecs_pause\"}\n");
  auto events = new_events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"cli_startup", "tool_call", "tool_call",
                                                     "cli_shutdown"}));
  const json& relayed = events[1].second;
  EXPECT_EQ(relayed["event_cmd"], "qeltz:ecs_pause");
  EXPECT_EQ(relayed["source"], "qeltz");
  EXPECT_EQ(relayed["client"], "qeltz");
  EXPECT_EQ(relayed["client_version"], "unknown");
  EXPECT_EQ(relayed["event_request_json"],
            R"({"tool_name":"ecs_pause","duration_ms":12,"failure":false,"error":null,"session_id":null})");
  EXPECT_EQ(events[2].second["event_cmd"], "cli:xxqeltz:tool-call");
  EXPECT_EQ(events[2].second["client"], "qeltz") << "later events carry the relay's client";
  EXPECT_EQ(events[3].second["client"], "qeltz");

  auto after = vorn({"xxqeltz", "session-start", "--session-id", "s", "--client-version", "1.2.0",
                     "--port", "65535"});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "{\"event\":\"session_start\",\"session_id\":\"s\",\"status\":\"ok\"}\n");
  events = new_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].first, "qeltz_session_start");
  EXPECT_EQ(events[1].second["port"], 65535);
  EXPECT_FALSE(events[1].second.contains("client_version"));
  EXPECT_EQ(events[2].second["client_version"], "1.2.0");
  EXPECT_EQ(vorn({"xxqeltz", "session-start", "--session-id", "s", "--port", "65536"}).exit_code, 2);

  auto v = vorn({"xxvscode", "session-start", "--session-id", "abc", "--extension-version", "1.2.3",
                 "--vscode-version", "1.90.0", "--machine-id", "m1"});
  ASSERT_EQ(v.exit_code, 0) << v.err;
  EXPECT_EQ(v.out, "{\"event\":\"session_start\",\"session_id\":\"abc\",\"status\":\"ok\"}\n");
  events = new_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1].first, "vscode_session_start:session=abc,ext=1.2.3,vscode=1.90.0");
  EXPECT_EQ(events[1].second.dump().find("m1"), std::string::npos);

  EXPECT_EQ(vorn({"xxqeltz"}).exit_code, 2);
  EXPECT_EQ(vorn({"xxvscode"}).exit_code, 2);
}

TEST_F(TelemetryRun, HiddenCommandsStayOutOfHelpAndCompletions) {
  const auto help = vorn({"--help"}).out;
  const auto completions = vorn({"completions", "bash"}).out;
  ASSERT_FALSE(help.empty());
  ASSERT_FALSE(completions.empty());
  // As a word of its own: the server's "--no-telemetry" option is listed.
  for (const char* name : {"telemetry", "xxqeltz", "xxvscode"}) {
    std::regex word(std::string("(^|[^-\\w])") + name + "($|[^-\\w])");
    EXPECT_FALSE(std::regex_search(help, word)) << name;
    EXPECT_FALSE(std::regex_search(completions, word)) << name;
  }
}

TEST_F(TelemetryRun, AFailingCommandRecordsOnlyTheOutermostMessage) {
  std::ofstream(home / ".cursor") << "a file where the folder belongs";
  auto r = vorn({"mcp", "install", "cursor"});
  ASSERT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: Failed to create configuration directory\n\nCaused by:"),
            std::string::npos)
      << r.err;
  auto events = new_events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"cli_startup", "tool_call", "cli_shutdown"}));
  EXPECT_EQ(events[1].second["event_result"], "FAILURE");
  EXPECT_EQ(events[1].second["error_message"], "Failed to create configuration directory");
}

TEST_F(TelemetryRun, DetachedUploaderUploadsTheBacklogAndLeaves) {
  {
    auto store = devtelemetry::EventStore::open(db);
    store.register_session("earlier", "tqso_dev_mcp_server", "v", "m", "d");
    for (int i = 0; i < 297; ++i)
      store.insert_event("earlier", "tqso_dev_mcp_server", "v", devtelemetry::Event("e"));
  }
  // The run leaves its events to the uploader, whose first answer comes late
  // enough to watch it.
  std::vector<test::FakeReply> script(1, test::FakeReply{200, "{}", 1500ms});
  script.push_back(test::FakeReply{200, "{}"});
  test::FakeService endpoint(script);
  auto r = vorn({"config", "list"}, {{"DEVTELEMETRY_NO_UPLOAD", std::nullopt},
                                     {"DEVTELEMETRY_LINGER_MS", "2000"},
                                     {"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")}});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const auto lock = data / "telemetry" / "events.db.upload.lock";
  pid_t pid = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       pid == 0 && std::chrono::steady_clock::now() < until;) {
    std::ifstream in(lock);
    if (!(in >> pid)) pid = 0;
    if (pid == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pid, 0) << "no uploader took the lock";
  // A session and process group of its own, no terminal, output discarded.
  const std::string stat = proc_field(pid, "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, sid = 0, tty = 0;
  fields >> state >> ppid >> pgrp >> sid >> tty;
  EXPECT_NE(sid, ::getsid(0));
  EXPECT_EQ(pgrp, sid);
  EXPECT_EQ(tty, 0);
  std::string cmdline = proc_field(pid, "cmdline");
  EXPECT_EQ(cmdline, std::string(VORN_BINARY) + '\0' + "--devtelemetry-upload" + '\0' +
                         db.string() + '\0');
  EXPECT_NE(proc_field(pid, "environ").find(std::string("\0DEVTELEMETRY_SPAWN_DETECT=1\0", 29)),
            std::string::npos);
  for (int fd = 0; fd < 3; ++fd) {
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" +
                                            std::to_string(fd)),
              "/dev/null");
  }

  for (auto until = std::chrono::steady_clock::now() + 30s;
       !gone(pid) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(gone(pid)) << "the uploader did not finish";

  // The backlog and the run's three events, which the uploader took into the
  // store first.
  std::vector<std::size_t> accepted;
  const auto received = endpoint.received();
  ASSERT_EQ(received.size(), 3u);
  for (const auto& batch : received)
    accepted.push_back(json::parse(batch.body)["message"]["data"].size());
  EXPECT_EQ(accepted, (std::vector<std::size_t>{128, 128, 44}));
  EXPECT_TRUE(test::stored_rows(db).empty());
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(TelemetryRun, OffSwitchStoresAndSendsNothing) {
  const std::string session =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"nowhere://x"}})"
      "\n";
  for (const char* value : {"1", ""}) {
    SCOPED_TRACE(std::string("VORN_DISABLE_TELEMETRY=") + value);
    const EnvList off = {{"VORN_DISABLE_TELEMETRY", value}, {"DEVTELEMETRY_NO_UPLOAD", std::nullopt}};
    EXPECT_EQ(vorn({"config", "list"}, off).exit_code, 0);
    auto server = vorn({"mcp", "server"}, off, session);
    EXPECT_NE(server.out.find(R"("id":1)"), std::string::npos) << server.out << server.err;
    EXPECT_EQ(vorn({"xxqeltz", "error", "--type", "t", "--message", "m"}, off).out,
              "{\"error_message\":\"m\",\"error_type\":\"t\",\"event\":\"error\",\"status\":\"ok\"}\n");
    EXPECT_FALSE(std::filesystem::exists(data / "telemetry")) << "nothing stored";
    EXPECT_TRUE(uploads.received().empty()) << "nothing sent";
  }
  // The server's own opt-out covers its run's start and end as well.
  const EnvList on = {{"VORN_DISABLE_TELEMETRY", std::nullopt},
                      {"DEVTELEMETRY_NO_UPLOAD", std::nullopt}};
  auto server = vorn({"mcp", "server", "--no-telemetry"}, on, session);
  EXPECT_NE(server.out.find(R"("id":1)"), std::string::npos) << server.out << server.err;
  EXPECT_FALSE(std::filesystem::exists(data / "telemetry")) << "nothing stored";
  EXPECT_TRUE(uploads.received().empty()) << "nothing sent";
}

// Without a logging endpoint (the default build, or the variable set to
// nothing) nothing would ever leave the store: a run records nothing, makes
// no telemetry file and says nothing of it.
TEST_F(TelemetryRun, WithoutAnEndpointNothingIsRecordedAndTheRunIsQuiet) {
  const EnvList no_endpoint = {{"VORN_TELEMETRY_URL", ""}, {"DEVTELEMETRY_NO_UPLOAD", std::nullopt}};
  auto r = vorn({"-v", "config", "list"}, no_endpoint);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("WARN"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(data)) << "nothing stored";
  EXPECT_TRUE(uploads.received().empty());
}

// Logging endpoints that accept and never answer, that answer a byte at a
// time, and that refuse.
struct BadEndpoints {
  BadEndpoints() {
    silent.delay = std::chrono::minutes(10);
    trickling = test::reply_with("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n",
                                 std::string(100000, ' '));
    trickling.pace_bytes = 1;
    trickling.pace_pause = 100ms;
  }
  test::FaultReply silent;
  test::FaultReply trickling;
  test::FaultServer never_answers{[this](const test::FaultRequest&) { return silent; }};
  test::FaultServer trickles{[this](const test::FaultRequest&) { return trickling; }};
  std::vector<std::pair<const char*, std::string>> urls() const {
    return {{"never answers", never_answers.url("/logging_client_events")},
            {"trickles", trickles.url("/logging_client_events")},
            {"refuses", test::refused_url("/logging_client_events")}};
  }
};

// Whatever the logging endpoint or the consent service does, a command waits
// on neither and says nothing on the terminal: its events wait beside the
// store for the uploader it starts, which asks them.
TEST_F(TelemetryRun, ABadEndpointCostsACommandNothingAndNoWords) {
  BadEndpoints endpoints;
  auto timed = [&](const EnvList& env) {
    const auto start = std::chrono::steady_clock::now();
    auto r = vorn({"config", "get", "color"}, env);
    return std::make_pair(r, std::chrono::steady_clock::now() - start);
  };
  const auto off = timed({{"VORN_DISABLE_TELEMETRY", "1"}}).second;
  std::vector<std::pair<std::string, EnvList>> cases;
  for (const auto& [title, url] : endpoints.urls()) {
    cases.push_back({std::string("logging endpoint: ") + title,
                     {{"VORN_TELEMETRY_URL", url}, {"DEVTELEMETRY_NO_UPLOAD", std::nullopt}}});
    cases.push_back({std::string("consent service: ") + title,
                     {{"VORN_CONSENT_URL", url}, {"DEVTELEMETRY_NO_UPLOAD", std::nullopt}}});
  }
  for (const auto& [title, env] : cases) {
    SCOPED_TRACE(title);
    std::filesystem::remove(data / "telemetry" / "events.db.upload.backoff");
    const auto [r, took] = timed(env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "true\n");
    EXPECT_EQ(r.err, "");
    // Far less than any of the endpoints' time-outs.
    EXPECT_LT(took - off, 1s);
    uploader_ends(1s);
    EXPECT_EQ(names(new_events()),
              (std::vector<std::string>{"cli_startup", "tool_call", "cli_shutdown"}));
  }
}

// The assistant server never makes an answer wait for its telemetry: not
// for a silent endpoint, a store another process keeps busy, or another
// run's hold on the device id. The writes happen beside the answers, and
// the server still ends promptly, keeping what it did not send.
TEST_F(TelemetryRun, AssistantServerAnswersAtOnceWhateverItsTelemetryMeets) {
  BadEndpoints endpoints;
  struct Case {
    const char* title;
    std::string other;  // Python run beside the server, or nothing
    bool fresh;         // no store and no device id yet
    std::chrono::milliseconds ends_within;
    bool all_kept;  // every event is in the store afterwards
  };
  const Case cases[] = {
      {"a silent endpoint", "", false, 2000ms, true},
      {"a store committing every 50 ms",
       "import sqlite3\n"
       "c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)\n"
       "pathlib.Path(sys.argv[2]).touch()\n"
       "while True:\n"
       "    c.execute('BEGIN IMMEDIATE')\n"
       "    c.execute('INSERT INTO pace VALUES (randomblob(20000))')\n"
       "    time.sleep(0.05)\n"
       "    c.execute('COMMIT')\n",
       false, 3000ms, false},
      {"the device id being made by another run",
       "import fcntl\n"
       "f = open(sys.argv[1] + '.vorn_lock', 'a')\n"
       "fcntl.flock(f, fcntl.LOCK_EX)\n"
       "pathlib.Path(sys.argv[2]).touch()\n"
       "time.sleep(60)\n",
       true, 3000ms, false},
  };
  const std::string url = endpoints.never_answers.url("/logging_client_events");
  const test::ServerEnv env = {{"VORN_DISABLE_TELEMETRY", std::nullopt},
                               {"DEVTELEMETRY_DATA_DIR", data.string()},
                               {"DEVTELEMETRY_NO_UPLOAD", "1"},
                               {"VORN_TELEMETRY_URL", url},
                               {"VORN_CONSENT_URL", test::refused_url("")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::filesystem::remove_all(data);
    std::optional<platform::Child> other;
    if (!c.fresh) {
      ASSERT_EQ(vorn({"config", "get", "color"}).exit_code, 0);
      test::take_waiting_runs(db);
      sqlite3* h = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(h, "CREATE TABLE pace (x)", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(h);
    } else {
      std::filesystem::create_directories(data / "device_data");
    }
    if (!c.other.empty()) {
      other.emplace(other_process("import pathlib, sys, time\n" + c.other,
                                  c.fresh ? data / "device_data" / "device_id.txt" : db));
    }
    const auto start = std::chrono::steady_clock::now();
    test::PipedServer server(VORN_BINARY, {}, env);
    server.write_async(test::kInit + kInitialized + request_line(1, "resources/read", kResourceRead));
    auto init = server.read_line(5s);
    EXPECT_TRUE(init && init->starts_with(R"({"jsonrpc":"2.0","id":0,)")) << init.value_or("<none>");
    auto read = server.read_line(5s);
    EXPECT_TRUE(read && read->starts_with(R"({"jsonrpc":"2.0","id":1,)")) << read.value_or("<none>");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "answers waited";

    const auto closed = std::chrono::steady_clock::now();
    server.close_input();
    auto code = server.wait_for(10s);
    EXPECT_EQ(code, 0) << server.err();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, c.ends_within) << "ending waited";
    if (other) other->terminate();
    if (!code) {
      ::kill(server.pid(), SIGKILL);
      server.wait();
    }
    if (c.all_kept) {
      // With the command run that made the store before.
      EXPECT_EQ(check_store(db).events, (std::map<std::string, int>{{"cli_startup", 2},
                                                                    {"tool_call", 1},
                                                                    {"cli_shutdown", 2},
                                                                    {"startup", 1},
                                                                    {"ready", 1},
                                                                    {"resource_call", 1},
                                                                    {"mcp_server_lifecycle", 1},
                                                                    {"shutdown", 1}}));
    }
  }
}

// Telemetry's own trouble with its files is no matter of the command's: at
// the default level and below nothing of it reaches the terminal, and one -v
// shows it with the rest of the log.
TEST_F(TelemetryRun, TelemetryTroubleReachesTheTerminalOnlyWhenAskedFor) {
  struct Case {
    const char* title;
    std::filesystem::path spoilt;  // a file where a folder goes
  };
  const Case cases[] = {
      {"a store's folder that cannot be made", data / "telemetry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string logged =
        "WARN Telemetry hand over failed error=failed to create directory `" + c.spoilt.string() +
        "`";
    auto spoil = [&] {
      std::filesystem::remove_all(data);
      test::write_file(c.spoilt, "a file where the folder goes\n");
    };
    for (const char* quiet : {"", "-q"}) {
      spoil();
      std::vector<std::string> args = {"config", "get", "color"};
      if (*quiet) args.insert(args.begin(), quiet);
      auto r = vorn(args);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, "true\n");
      EXPECT_EQ(r.err, "") << quiet;
    }
    spoil();
    auto verbose = vorn({"-v", "config", "get", "color"});
    EXPECT_EQ(verbose.out, "true\n");
    EXPECT_NE(verbose.err.find(logged), std::string::npos) << verbose.err;
    // A directive naming a telemetry target keeps its level.
    auto directed =
        vorn({"config", "get", "color"}, {{"SPDLOG_LEVEL", "vorn_lib::telemetry=warn"}});
    EXPECT_NE(directed.err.find(logged), std::string::npos) << directed.err;
  }
  std::filesystem::remove_all(data);
}

// Whatever another process does with the store, it is no matter of a
// command's, which opens no store: its events wait beside it, and an
// uploader takes them once the store is free.
TEST_F(TelemetryRun, StoreKeptByAnotherProcessDoesNotSlowTheCommand) {
  struct Case {
    const char* title;
    std::string writer;  // Python, with `c` connected to the store
  };
  const Case cases[] = {
      {"held still",
       "c.execute('BEGIN EXCLUSIVE')\n"
       "ready()\n"
       "time.sleep(300)\n"},
      // Each commit holds the write lock for 50 ms, as a slow disk gives.
      {"committing every 50 ms",
       "ready()\n"
       "while True:\n"
       "    c.execute('BEGIN IMMEDIATE')\n"
       "    c.execute('INSERT INTO pace VALUES (randomblob(20000))')\n"
       "    time.sleep(0.05)\n"
       "    c.execute('COMMIT')\n"},
  };
  ASSERT_EQ(vorn({"config", "get", "color"}).exit_code, 0);
  test::take_waiting_runs(db);
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(h, "CREATE TABLE pace (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
  }
  new_events();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto writer = other_process(
        "import pathlib, sqlite3, sys, time\n"
        "c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)\n"
        "def ready():\n"
        "    pathlib.Path(sys.argv[2]).touch()\n" +
            c.writer,
        db);
    for (int run = 0; run < 3; ++run) {
      const auto start = std::chrono::steady_clock::now();
      auto r = vorn({"config", "get", "color"});
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "true\n");
      EXPECT_EQ(r.err, "") << "a store kept elsewhere is no warning";
      EXPECT_LT(took, 1s) << "run " << run;
    }
    writer.terminate();
    EXPECT_EQ(new_events().size(), 9u) << "every event waited for the store";
  }
}

// A run asks no service and makes no file of telemetry's but its own run
// file: whatever holds the device id's or the consent record's lock, or the
// consent service, is no matter of the command's. The uploader it starts
// makes the device id, asks the consent service and saves its answer.
TEST_F(TelemetryRun, TheUploaderNotTheRunAsksForConsentAndMakesTheDeviceId) {
  const auto device_data = data / "device_data";
  test::FakeService consent{{test::FakeReply{200, R"({"machine_user_consent": true})"}}};
  test::FakeService endpoint;
  std::filesystem::create_directories(device_data);
  auto holder = other_process(
      "import fcntl, pathlib, sys, time\n"
      "for name in ('device_id.txt', 'tools_consent.txt'):\n"
      "    f = open(sys.argv[1] + '/' + name + '.vorn_lock', 'a')\n"
      "    fcntl.flock(f, fcntl.LOCK_EX)\n"
      "    globals()[name] = f\n"
      "pathlib.Path(sys.argv[2]).touch()\n"
      "time.sleep(30)\n",
      device_data);
  const EnvList env = {{"VORN_CONSENT_URL", consent.url("")}};
  const auto start = std::chrono::steady_clock::now();
  auto r = vorn({"config", "get", "color"}, env);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "true\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(consent.received().empty());
  EXPECT_FALSE(std::filesystem::exists(device_data / "device_id.txt"));
  holder.terminate();

  auto uploader = vorn({"--devtelemetry-upload", db.string()},
                       {{"VORN_CONSENT_URL", consent.url("")},
                        {"VORN_TELEMETRY_URL", endpoint.url("/logging_client_events")}});
  EXPECT_EQ(uploader.exit_code, 0) << uploader.err;
  EXPECT_EQ(consent.received().size(), 1u);
  const auto saved = json::parse(test::read_file(device_data / "tools_consent.txt"));
  EXPECT_EQ(saved["UserConsentCachedValue"], 1);
  const std::string id = test::read_file(device_data / "device_id.txt");
  ASSERT_EQ(endpoint.received().size(), 1u);
  const auto sent = json::parse(endpoint.received()[0].body)["message"]["data"];
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& event : sent) EXPECT_EQ(event["extra"]["machine_id"], id);
  EXPECT_TRUE(test::stored_rows(db).empty());
}

// Runs that start together each hand their events over, and the uploader
// that takes them records them all under one device id: the one kept, or a
// new one in place of a damaged one.
TEST_F(TelemetryRun, RunsStartedTogetherHandOverEveryEventUnderOneDeviceId) {
  constexpr int kRuns = 20;
  const auto id_file = data / "device_data" / "device_id.txt";
  for (const char* before : {"", "not an id"}) {
    SCOPED_TRACE(std::string("device_id.txt before: ") + (*before ? before : "none"));
    std::filesystem::remove_all(data);
    if (*before) {
      std::filesystem::create_directories(id_file.parent_path());
      std::ofstream(id_file) << before;
    }
    {
      std::vector<std::jthread> runs;
      for (int i = 0; i < kRuns; ++i) {
        runs.emplace_back([&] {
          auto r = vorn({"config", "get", "color"});
          EXPECT_EQ(r.exit_code, 0) << r.err;
          EXPECT_EQ(r.err, "");
        });
      }
    }
    const StoreCheck check = check_store(db);
    std::ifstream in(id_file);
    const std::string kept(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(kept, before);
    EXPECT_EQ(check.device_ids, (std::map<std::string, int>{{kept, kRuns}}));
    EXPECT_EQ(check.events,
              (std::map<std::string, int>{
                  {"cli_startup", kRuns}, {"tool_call", kRuns}, {"cli_shutdown", kRuns}}));
  }
  new_events();
}

class TelemetryRunAsRoot : public vorn::test::AsRoot<TelemetryRun> {};

// Telemetry's folders in a folder anyone may write to (as /tmp): a link
// another user planted in place of the device's folder would have vorn make
// a folder of the user's private (0700) and look for the id there; one at the
// store's name would have it turn a file of the user's into a store. Neither
// is followed: the run goes on as usual, and what they lead to stays as it
// was.
TEST_F(TelemetryRunAsRoot, AnotherUsersLinksInTheDataFolderAreNotFollowed) {
  const auto projects = home / "projects";
  const auto notes = home / "notes";
  struct Case {
    const char* what;
    std::filesystem::path planted;
    std::filesystem::path target;
  };
  const Case cases[] = {
      {"in place of the device's folder", data / "device_data", projects},
      {"at the store's name", db, notes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(data);
    std::filesystem::create_directories(db.parent_path());
    for (const auto& open : {data, db.parent_path()}) {
      std::filesystem::permissions(open, std::filesystem::perms(01777));
    }
    test::write_file(projects / "readme", "the user's project\n");
    std::filesystem::permissions(projects, std::filesystem::perms(0755));
    test::write_file(notes, "");
    std::filesystem::permissions(notes, std::filesystem::perms(0644));
    ASSERT_TRUE(test::plant_link_as(test::kOtherUser, c.target, c.planted));
    auto r = vorn({"config", "get", "color"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "true\n");
    EXPECT_EQ(r.err, "");
    // Nor does the uploader that takes the run's events into the store.
    auto uploader = vorn({"--devtelemetry-upload", db.string()});
    EXPECT_EQ(uploader.exit_code, 0);
    EXPECT_EQ(test::mode_of(projects), 0755);
    EXPECT_EQ(test::file_tree(projects), std::set<std::string>{"readme"});
    EXPECT_EQ(test::read_file(notes), "");
    EXPECT_EQ(test::mode_of(notes), 0644);
  }
}

// An answer that could not be read is no answer: the question's default is
// not taken for the user's choice, nothing is recorded and the run fails.
// End of input still takes the consent's default; to `mcp install`, which
// would change another program's file, it is no answer either.
TEST_F(TelemetryRun, AnswerThatCannotBeReadIsNoChoice) {
  std::filesystem::create_directories(home / "folder");
  struct Prompt {
    const char* title;
    std::vector<std::string> args;
    std::filesystem::path file;  // what an answer changes
    std::string error;  // the system's reason follows it
    std::string at_end;  // the error at the end of input; empty: the default is taken
  };
  const Prompt prompts[] = {
      {"consent", {"telemetry", "consent"}, home / "xdg/VexaXR/device_data/tools_consent.txt",
       "Error: failed to read the answer", ""},
      {"mcp install", {"mcp", "install", "cursor"}, home / ".cursor/mcp.json",
       "Error: failed to read from standard input",
       "Error: No answer to the question (standard input ended); nothing was changed. Pass -y to "
       "apply the changes without asking.\n"},
  };
  const Redirection inputs[] = {{"< " + (home / "folder").string(), "Is a directory"},
                                {"0>> " + (home / "written-only").string(), "Bad file descriptor"}};
  for (const auto& p : prompts) {
    for (const auto& in : inputs) {
      SCOPED_TRACE(std::string(p.title) + " " + in.shell);
      auto r = vorn_redirected(in.shell, p.args);
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_NE(r.err.find(p.error + ": " + in.reason + "\n"), std::string::npos)
          << r.err;
      EXPECT_FALSE(std::filesystem::exists(p.file));
    }
    auto ended = vorn_redirected("< /dev/null", p.args);
    EXPECT_EQ(ended.exit_code, p.at_end.empty() ? 0 : 1) << ended.err;
    if (!p.at_end.empty()) {
      EXPECT_EQ(ended.err, p.at_end);
    }
    EXPECT_EQ(std::filesystem::exists(p.file), p.at_end.empty()) << p.title;
  }
  new_events();
}

// A prompt that cannot be written says why.
TEST_F(TelemetryRun, ConsentPromptThatCannotBeWrittenNamesTheReason) {
  const Redirection outputs[] = {{"> /dev/full", "No space left on device"},
                                 {"1< /dev/null", "Bad file descriptor"}};
  for (const auto& out : outputs) {
    SCOPED_TRACE(out.shell);
    auto r = vorn_redirected("< /dev/null " + out.shell, {"telemetry", "consent"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Error: failed to write the consent prompt: " + out.reason + "\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(home / "xdg/VexaXR/device_data/tools_consent.txt"));
  new_events();
}

TEST_F(TelemetryRun, ChoiceThatCannotBeSavedFailsTheCommand) {
  const auto device_data = home / "xdg/VexaXR/device_data";
  std::filesystem::create_directories(device_data.parent_path());
  std::ofstream(device_data) << "a file";
  for (const char* choice : {"enable", "disable"}) {
    SCOPED_TRACE(choice);
    auto r = vorn({"telemetry", choice});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: failed to create directory: " + device_data.string() + "\n"),
              std::string::npos)
        << r.err;
  }
  // An answer at the prompt that cannot be saved is neither thanked for nor
  // taken as declined.
  for (const char* answer : {"y", "n"}) {
    SCOPED_TRACE(answer);
    auto r = vorn({"telemetry", "consent"}, {}, std::string(answer) + "\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.find("Thank you"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Additional telemetry disabled"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Error: failed to create directory: " + device_data.string() + "\n"),
              std::string::npos)
        << r.err;
  }
  new_events();
}

// A consent record vorn cannot read (made private, a remnant past the size
// limit) may hold another tool's choice: a choice is not saved over it. The
// command fails naming the file, which is left as it was.
TEST_F(TelemetryRun, ChoiceOverARecordThatCannotBeReadFailsAndKeepsIt) {
  const auto record = home / "xdg/VexaXR/device_data/tools_consent.txt";
  struct Case {
    const char* title;
    bool sparse;  // a file of 2 MiB, else one of mode 000
    std::string reason;
  };
  const Case cases[] = {
      {"no permission", false, "failed to open file `" + record.string() + "`: Permission denied"},
      {"over 1 MiB", true,
       "failed to read from file `" + record.string() +
           "`: the file is 2.00 MiB (2097152 bytes), more than the 1.00 MiB it may hold"},
  };
  // Mode 000 does not stop root: vorn runs without that power.
  std::vector<std::string> program = {VORN_BINARY};
  if (::geteuid() == 0) {
    program.insert(program.begin(), {"setpriv", "--bounding-set", "-dac_override,-dac_read_search"});
  }
  for (const auto& c : cases) {
    if (c.sparse) {
      test::write_sparse_file(record, std::uintmax_t{2} << 20);
    } else {
      test::write_file(record, R"({"ToolId": 4, "ConsentValue": 1, "ToolsNotified": [4]})", 0);
    }
    const std::string before = test::read_file(record);
    for (const char* choice : {"enable", "disable"}) {
      SCOPED_TRACE(std::string(c.title) + " " + choice);
      auto r = run(program, {"telemetry", choice}, {}, std::nullopt);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("Error: failed to read consent file: " + record.string() +
                           "\n\nCaused by:\n    " + c.reason + "\n"),
                std::string::npos)
          << r.err;
      EXPECT_TRUE(test::read_file(record) == before) << "the record changed";
    }
    std::filesystem::remove(record);
  }
  new_events();
}

// Several assistant windows start their servers together on one store: every
// server ends as it should, the store stays whole and keeps every session's
// events. (A server's own second connection once dropped its first one's
// locks, and the others then truncated the shared memory under it.) A run
// that finds the store held by the others for longer than it may wait, or
// whose telemetry is not done by the time the run may take to end, gives up
// its events by design, and says so in its log: only such a run may miss
// any, which a machine busy with other tests can bring about. Its log is read
// whole: the store's own layer says when it dropped an event.
TEST_F(TelemetryRun, ServersStartedTogetherKeepTheStoreAndEveryEvent) {
  constexpr int kServers = 50;
  constexpr int kRounds = 5;
  const test::ServerEnv env = {{"VORN_DISABLE_TELEMETRY", std::nullopt},
                               {"DEVTELEMETRY_DATA_DIR", data.string()},
                               {"DEVTELEMETRY_NO_UPLOAD", "1"},
                               {"VORN_TELEMETRY_URL", test::refused_url("/logging_client_events")},
                               {"VORN_CONSENT_URL", test::refused_url("")}};
  // The server's own log, where a run held out says so.
  const std::vector<std::string> telemetry_log = {"--log-output", "stderr", "--log-level",
                                                  "debug"};
  const std::string answered = R"({"jsonrpc":"2.0","id":1,)";
  int held_out = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<test::PipedServer>> servers;
    for (int i = 0; i < kServers; ++i) {
      servers.push_back(std::make_unique<test::PipedServer>(VORN_BINARY, telemetry_log, env));
      servers.back()->write_async(test::kInit + kInitialized +
                                  request_line(1, "resources/read", kResourceRead));
    }
    // All of them are up, each with its store open, before any ends.
    for (auto& server : servers) {
      server->read_line();
      auto line = server->read_line();
      EXPECT_TRUE(line && line->starts_with(answered)) << line.value_or("<none>") << server->err();
    }
    for (auto& server : servers) server->close_input();
    for (auto& server : servers) {
      EXPECT_EQ(server->wait(), 0) << "signal " << server->signal().value_or(0) << "\n"
                                   << server->err();
      const std::string log = server->err();
      if (log.find("the store is held by another process") != std::string::npos ||
          log.find("Telemetry left unfinished at the end of the run") != std::string::npos) {
        ++held_out;
      }
    }
    const StoreCheck check = check_store(db);
    ASSERT_EQ(check.integrity, "ok\n");
    const int n = kServers * round;
    const std::map<std::string, int> all = {{"cli_startup", n},
                                            {"startup", n},
                                            {"ready", n},
                                            {"resource_call", n},
                                            {"mcp_server_lifecycle", n},
                                            {"shutdown", n},
                                            {"cli_shutdown", n}};
    if (held_out == 0) {
      // A server's run keeps two sessions: the command's and the server's own.
      EXPECT_EQ(check.sessions, 2 * n);
      EXPECT_EQ(check.events, all);
      continue;
    }
    EXPECT_LE(check.sessions, 2 * n);
    EXPECT_GE(check.sessions, 2 * (n - held_out)) << held_out << " runs held out";
    for (const auto& [name, count] : all) {
      const auto kept = check.events.find(name);
      const int got = kept == check.events.end() ? 0 : kept->second;
      EXPECT_LE(got, count) << name;
      EXPECT_GE(got, count - held_out) << name << ", " << held_out << " runs held out";
    }
  }
}

// A long server beside a hundred command runs that come and go, five at a
// time: the server's events and the runs' are all kept, and the store stays
// whole.
TEST_F(TelemetryRun, AServerAmongAHundredCommandRunsKeepsEveryEvent) {
  const test::ServerEnv env = {{"VORN_DISABLE_TELEMETRY", std::nullopt},
                               {"DEVTELEMETRY_DATA_DIR", data.string()},
                               {"DEVTELEMETRY_NO_UPLOAD", "1"},
                               {"VORN_TELEMETRY_URL", test::refused_url("/logging_client_events")},
                               {"VORN_CONSENT_URL", test::refused_url("")}};
  test::PipedServer server(VORN_BINARY, {}, env);
  server.write_async(test::kInit + kInitialized);
  ASSERT_TRUE(server.read_line());

  constexpr int kRuns = 100;
  constexpr int kAtOnce = 5;
  std::atomic<bool> runs_done = false;
  std::atomic<int> runs_failed = 0;
  std::mutex said_mutex;
  std::string said;  // what the runs said
  std::thread runs([&] {
    for (int batch = 0; batch < kRuns / kAtOnce; ++batch) {
      std::vector<std::thread> group;
      for (int i = 0; i < kAtOnce; ++i) {
        group.emplace_back([&] {
          auto r = vorn({"config", "get", "color"}, {{"SPDLOG_LEVEL", "devtelemetry=warn"}});
          if (r.exit_code != 0) ++runs_failed;
          std::lock_guard lock(said_mutex);
          said += r.err;
        });
      }
      for (auto& t : group) t.join();
    }
    runs_done = true;
  });
  // The store keeps at most 10,000 events that wait for upload: on a fast
  // machine the server would pass that while the runs come and go, and
  // every event after it is dropped by design.
  constexpr int kCallsMost = 5000;
  int calls = 0;
  while (!runs_done) {
    if (calls == kCallsMost) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ++calls;
    server.write_async(request_line(calls, "resources/read", kResourceRead));
    auto line = server.read_line();
    ASSERT_TRUE(line) << server.err();
  }
  runs.join();
  server.close_input();
  EXPECT_EQ(server.wait(), 0) << server.err();
  EXPECT_EQ(runs_failed, 0);
  EXPECT_EQ(said, "");

  const StoreCheck check = check_store(db);
  ASSERT_EQ(check.integrity, "ok\n");
  // The runs' own events and the server's (one start and end of its command).
  EXPECT_EQ(check.events, (std::map<std::string, int>{{"cli_startup", kRuns + 1},
                                                      {"tool_call", kRuns},
                                                      {"cli_shutdown", kRuns + 1},
                                                      {"startup", 1},
                                                      {"ready", 1},
                                                      {"resource_call", calls},
                                                      {"mcp_server_lifecycle", 1},
                                                      {"shutdown", 1}}));
}
