// The program's own child runs for the assistant's tools: the executable the
// children start, the runner's outcomes, and the tool-call telemetry of the
// frame that the app, file and device tools share.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "mcp/catalog/records.hpp"
#include "mcp/tools/system.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/telemetry_recorder.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/telemetry.hpp"
#include "unit/telemetry/front_support.hpp"

namespace vorn::mcp::tools {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Stands in for the program: "--format", the format, then a word that says
// what to do.
constexpr const char* kChildScript = R"(#!/bin/sh
case "$3" in
  only-stderr) echo "a warning" >&2; exit 0 ;;
  silent-0) exit 0 ;;
  silent-3) exit 3 ;;
  killed) kill -9 $$ ;;
  both) printf 'out\n'; printf 'err\n' >&2; exit 1 ;;
  only-out) printf 'out\n'; exit 1 ;;
  only-err) printf 'err\n' >&2; exit 2 ;;
  bad-utf8) printf 'caf\351 au lait'; printf 'a d\351j\340 vu' >&2; exit 1 ;;
  bad-utf8-ok) printf 'caf\351 au lait' ;;
  stdin) cat; echo "end $?" ;;
  slow) sleep 300 & echo $! > "$4"; wait ;;
  many) head -c "$4" /dev/zero | tr '\0' o; printf "$7"; head -c "$5" /dev/zero | tr '\0' e >&2
        exit "$6" ;;
  backslashes) head -c "$4" /dev/zero | tr '\0' '\\' ;;
  zeros) head -c "$4" /dev/zero; printf "$5" >&2; exit "$6" ;;
  *) printf '%s|' "$@" ;;
esac
)";

fs::path write_script(const fs::path& dir) {
  fs::path path = dir / "child.sh";
  std::ofstream(path) << kChildScript;
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(RunVornCommand, Outcomes) {
  TempDir dir;
  const fs::path child = write_script(dir.path());
  struct Case {
    std::vector<std::string> args;
    std::string format;
    ToolOutcome outcome;
  };
  const Case cases[] = {
      // A success without output says what it said on its error output, or
      // that it said nothing.
      {{"only-stderr"}, "json",
       ToolOutcome::success("a warning\n\n\nCommand succeeded with exit code: Some(0)")},
      {{"silent-0"}, "json",
       ToolOutcome::success("Command succeeded with exit code: Some(0); it printed nothing")},
      {{"silent-3"}, "json", ToolOutcome::failure("Command failed with exit code: Some(3)")},
      {{"killed"}, "json", ToolOutcome::failure("Command failed with exit code: None")},
      {{"both"}, "json", ToolOutcome::failure("out\n\n\nStderr:\nerr\n")},
      {{"only-out"}, "json", ToolOutcome::failure("out\n")},
      {{"only-err"}, "json", ToolOutcome::failure("err\n")},
      // A Latin-1 word is text, replaced where it is no UTF-8.
      {{"bad-utf8"}, "json",
       ToolOutcome::failure("caf\xEF\xBF\xBD au lait\n\nStderr:\na d\xEF\xBF\xBDj\xEF\xBF\xBD vu")},
      {{"bad-utf8-ok"}, "json", ToolOutcome::success("caf\xEF\xBF\xBD au lait")},
      // A child that reads standard input gets its end at once, never the
      // server's protocol stream.
      {{"stdin"}, "json", ToolOutcome::success("end 0\n")},
      {{"argv", "two words", ""}, "xml", ToolOutcome::success("--format|xml|argv|two words||")},
      {{}, "json", ToolOutcome::failure("No command specified")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    ToolOutcome got = run_vorn_command(child, ChildCommandLine(c.args), c.format);
    EXPECT_EQ(got.failed, c.outcome.failed);
    EXPECT_EQ(got.text, c.outcome.text);
  }
}

// An answer holds at most kMaxChildAnswer of what the child printed, counted
// as JSON writes it (a backslash two bytes), cut at a character, and says
// what it left out; standard error, which says why a run failed, keeps at
// least half when both outputs are long. Binary data is only summarised.
TEST(RunVornCommand, AnAnswerHoldsAtMostItsLimitOfOutputEscapesIncluded) {
  TempDir dir;
  const fs::path child = write_script(dir.path());
  constexpr std::size_t kLimit = kMaxChildAnswer;
  auto note = [](std::size_t shown, std::size_t written, const std::string& which) {
    return "\n(Showing the first " + std::to_string(shown) + " of " + std::to_string(written) +
           " bytes of the command's " + which +
           ": an answer is limited to 4.00 MiB once written as JSON, escapes included. Narrow "
           "the command, or run it in a terminal with its " + which +
           " written to a file, for the rest.)";
  };
  const std::string out = "output";
  const std::string err = "error output";
  auto binary = [](std::size_t bytes) {
    return "binary output, " + std::to_string(bytes) +
           " bytes, not shown; write it to a file with `vorn shell \u2026 > FILE`";
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;  // what to print, and how much
    ToolOutcome outcome;
  };
  const Case cases[] = {
      {"exactly the limit", {"many", std::to_string(kLimit), "0", "0", ""},
       ToolOutcome::success(std::string(kLimit, 'o'))},
      {"past the limit", {"many", "200000000", "0", "0", ""},
       ToolOutcome::success(std::string(kLimit, 'o') + note(kLimit, 200000000, out))},
      {"a character across the cut", {"many", std::to_string(kLimit - 1), "0", "0", "\\303\\251"},
       ToolOutcome::success(std::string(kLimit - 1, 'o') + note(kLimit - 1, kLimit + 1, out))},
      {"backslashes, half of them", {"backslashes", "3000000"},
       ToolOutcome::success(std::string(kLimit / 2, '\\') + note(kLimit / 2, 3000000, out))},
      {"a failure with both outputs long", {"many", "9000000", "9000000", "1", ""},
       ToolOutcome::failure(std::string(kLimit / 2, 'o') + note(kLimit / 2, 9000000, out) +
                            "\n\nStderr:\n" + std::string(kLimit / 2, 'e') +
                            note(kLimit / 2, 9000000, err))},
      {"a failure with a long error output", {"many", "10", "9000000", "1", ""},
       ToolOutcome::failure(std::string(10, 'o') + "\n\nStderr:\n" +
                            std::string(kLimit - 10, 'e') + note(kLimit - 10, 9000000, err))},
      {"a failure with a long output", {"many", "9000000", "10", "1", ""},
       ToolOutcome::failure(std::string(kLimit - 10, 'o') + note(kLimit - 10, 9000000, out) +
                            "\n\nStderr:\n" + std::string(10, 'e'))},
      {"binary data, more than is kept", {"zeros", "9000000", "", "0"},
       ToolOutcome::success(binary(9000000))},
      {"binary data and words", {"zeros", "2000000", "disk full\\n", "1"},
       ToolOutcome::failure(binary(2000000) + "\n\nStderr:\ndisk full\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolOutcome got = run_vorn_command(child, ChildCommandLine(c.args), "json");
    EXPECT_EQ(got.failed, c.outcome.failed);
    EXPECT_EQ(got.text.size(), c.outcome.text.size());
    EXPECT_TRUE(got.text == c.outcome.text) << "ends with: " << got.text.substr(got.text.size() - std::min<std::size_t>(got.text.size(), 300));
  }
}

// Where the text names the status always, a failure names it after its
// words, and a success whose output is only summarised names it too.
TEST(RunVornCommand, TheStatusNamedAfterWordsAndSummaries) {
  TempDir dir;
  const fs::path child = write_script(dir.path());
  const std::string zeros = "binary output, 5 bytes, not shown; write it to a file with `vorn "
                            "shell \u2026 > FILE`";
  const std::pair<std::vector<std::string>, ToolOutcome> cases[] = {
      {{"both"},
       ToolOutcome::failure("out\n\n\nStderr:\nerr\n\n\nCommand failed with exit code: Some(1)")},
      {{"only-err"}, ToolOutcome::failure("err\n\n\nCommand failed with exit code: Some(2)")},
      {{"silent-3"}, ToolOutcome::failure("Command failed with exit code: Some(3)")},
      {{"zeros", "5", "", "0"},
       ToolOutcome::success(zeros + "\n\nCommand succeeded with exit code: Some(0)")},
      {{"zeros", "5", "", "4"},
       ToolOutcome::failure(zeros + "\n\nCommand failed with exit code: Some(4)")},
      {{"only-stderr"},
       ToolOutcome::success("a warning\n\n\nCommand succeeded with exit code: Some(0)")},
      {{"argv"}, ToolOutcome::success("--format|json|argv|")},
  };
  for (const auto& [args, outcome] : cases) {
    SCOPED_TRACE(args.front());
    ToolOutcome got = run_vorn_command(child, ChildCommandLine(args), "json", {}, kChildRunLimit,
                                       SuccessText::Output, StatusText::Always);
    EXPECT_EQ(got.failed, outcome.failed);
    EXPECT_EQ(got.text, outcome.text);
  }
}

// A child that does not end is stopped by the ceiling or by the call's
// cancellation, with what it started, and the answer says so.
TEST(RunVornCommand, ACeilingOrACancellationStopsTheChild) {
  TempDir dir;
  const fs::path child = write_script(dir.path());
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "ceiling");
    const fs::path pid_file = dir.path() / (cancel ? "cancelled.pid" : "ceiling.pid");
    std::stop_source source;
    std::jthread canceller;
    if (cancel) {
      canceller = std::jthread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        source.request_stop();
      });
    }
    ToolOutcome got = run_vorn_command(child, ChildCommandLine({"slow", pid_file.string()}), "json",
                                       source.get_token(),
                                       cancel ? std::chrono::minutes(5) : std::chrono::seconds(2));
    EXPECT_TRUE(got.failed);
    EXPECT_EQ(got.text, cancel ? "Command stopped: the call was cancelled"
                               : "Command stopped: it did not finish within 2 seconds");
    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    ASSERT_TRUE(in >> grandchild);
    EXPECT_TRUE(test::ends_within(grandchild, std::chrono::seconds(5)));
    if (!test::ended(grandchild)) ::kill(grandchild, SIGKILL);
  }
  EXPECT_EQ(stopped_run_text(false, kChildRunLimit),
            "Command stopped: it did not finish within 10 minutes");
}

TEST(RunVornCommand, AProgramThatCannotStart) {
  TempDir dir;
  ToolOutcome got = run_vorn_command(dir.path() / "missing", ChildCommandLine({"device", "list"}), "json");
  EXPECT_TRUE(got.failed);
  EXPECT_EQ(got.text, "Failed to execute command: failed to run `" +
                          (dir.path() / "missing").string() + "`: No such file or directory");
}

// A VORN_BINARY that cannot run fails with the system's own reason.
TEST(RunVornCommand, AProgramThatIsNoProgram) {
  TempDir dir;
  std::ofstream(dir.path() / "plain") << "#!/bin/sh\n";
  for (const fs::path& program : {dir.path() / "plain", dir.path()}) {
    ToolOutcome got = run_vorn_command(program, ChildCommandLine({"device", "list"}), "json");
    EXPECT_TRUE(got.failed);
    EXPECT_EQ(got.text,
              "Failed to execute command: failed to run `" + program.string() + "`: Permission denied");
  }
}

TEST(ResolveVornBinary, Choices) {
  struct Case {
    const char* name;
    std::vector<std::string> siblings;  // files made beside the running program
    std::string running;                // the running program's file name
    std::optional<std::string> vorn_binary;  // "@dir" stands for the folder itself
    std::string expected;  // a file name in the folder, "@running", "@env"
  };
  const Case cases[] = {
      {"env names a file", {"vorn", "other"}, "tqos-dev-mcp", "other", "@env"},
      {"env names nothing", {}, "vorn", "missing", "@running"},
      {"env empty", {}, "vorn", "", "@running"},
      {"env names a folder", {}, "vorn", "@dir", "@env"},
      {"alternative name, only vorn.exe", {"vorn.exe"}, "tqos-dev-mcp", std::nullopt, "vorn.exe"},
      {"alternative name, both", {"vorn", "vorn.exe"}, "tqos-dev-mcp", std::nullopt, "vorn"},
      {"alternative name with extension", {"vorn"}, "tqos-dev-mcp.exe", std::nullopt, "vorn"},
      {"underscore name, no sibling", {}, "tqos_dev_mcp", std::nullopt, "@running"},
      {"name in capitals", {"vorn"}, "TQOS-DEV-MCP", std::nullopt, "@running"},
      {"ordinary name", {"vorn"}, "vorn.exe", std::nullopt, "@running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& sibling : c.siblings) std::ofstream(dir.path() / sibling) << "x";
    const fs::path running = dir.path() / c.running;
    std::optional<std::string> env = c.vorn_binary;
    if (env && *env == "@dir") {
      env = dir.path().string();
    } else if (env && !env->empty()) {
      env = (dir.path() / *env).string();
    }
    ScopedEnv scoped{{"VORN_BINARY", env}};
    fs::path expected = c.expected == "@running" ? running
                        : c.expected == "@env"   ? fs::path(*env)
                                                 : dir.path() / c.expected;
    EXPECT_EQ(resolve_vorn_binary(running), expected);
  }
}

TEST(BuildOrvaneXrInstallArgs, FlagAndName) {
  using Args = std::vector<std::string>;
  const std::pair<const char*, Args> cases[] = {
      {R"({})", Args{"orvane-xr", "setup", "claude-code"}},
      {R"({"execute":true,"name":"x"})",
       Args{"orvane-xr", "setup", "claude-code", "--execute", "--name", "x"}},
      {R"({"execute":false,"name":""})", Args{"orvane-xr", "setup", "claude-code", "--name", ""}},
  };
  for (const auto& [request, args] : cases) {
    SCOPED_TRACE(request);
    EXPECT_EQ(build_orvane_xr_install_args(
                  read_request(catalog::vorn_orvane_xr_install_request(), Json::parse(request)))
                  .argv(),
              args);
  }
}

// Every call is stored once as a tool call, and a failed call as a failure
// with its text, whether the builder, the child or nothing failed.
TEST(CliToolFrame, RecordsEveryCallOnceWithItsOutcome) {
  TempDir dir;
  ScopedEnv env{{"VORN_BINARY", write_script(dir.path()).string()}};
  test::FakeService uploads;
  test::FrontSession telemetry_session(uploads.url("/logging_client_events"));
  auto stored = [&] { return telemetry_session.rows(); };
  std::size_t seen = 0;
  struct Case {
    const char* request;
    ToolOutcome outcome;
    std::string recorded;  // the request, which keeps of a path only its length
  };
  const Case cases[] = {
      {R"({"action":"ls","path":"/sdcard/x"})",
       ToolOutcome::success("--format|json|files|ls|--|/sdcard/x|"),
       R"({"action":"ls","path":"<text, 9 characters>","src":null,"dest":null,"recursive":null,)"
       R"("parents":null,"all":null,"target":null,"format":"json"})"},
      {R"({"action":"rm"})",
       ToolOutcome::failure("action='rm' requires 'path' (remote path on device)"),
       R"({"action":"rm","path":null,"src":null,"dest":null,"recursive":null,"parents":null,)"
       R"("all":null,"target":null,"format":"json"})"},
  };
  const auto builder = [](const RequestRecord& r) -> ChildArgs {
    auto action = *r.get<std::string>("action");
    if (action == "rm") return std::string("action='rm' requires 'path' (remote path on device)");
    return ChildCommandLine({"files", "ls"}).value(*r.get<std::string>("path"));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RequestRecord request = read_request(catalog::vorn_files_request(), Json::parse(c.request));
    ToolOutcome got = run_cli_tool("vorn_files", "t", "Tool called: x", request, builder);
    EXPECT_EQ(got.failed, c.outcome.failed);
    EXPECT_EQ(got.text, c.outcome.text);
    auto rows = stored();
    ASSERT_EQ(rows.size(), seen + 1);
    const auto& e = rows.back().extras;
    seen = rows.size();
    EXPECT_EQ(e["event_name"], "tool_call");
    EXPECT_EQ(e["event_cmd"], "mcp:vorn_files");
    EXPECT_EQ(e["event_result"], c.outcome.failed ? "FAILURE" : "SUCCESS");
    if (c.outcome.failed) {
      EXPECT_EQ(e["error_message"], c.outcome.text);
    } else {
      EXPECT_FALSE(e.contains("error_message"));
    }
    EXPECT_EQ(e["event_request_json"], c.recorded);
  }
  // A child that fails is a failure too.
  RequestRecord request =
      read_request(catalog::vorn_files_request(), Json::parse(R"({"action":"ls"})"));
  ToolOutcome got = run_cli_tool("vorn_files", "t", "x", request, [](const RequestRecord&) {
    return ChildArgs(ChildCommandLine({"silent-3"}));
  });
  EXPECT_EQ(got.text, "Command failed with exit code: Some(3)");
  auto rows = stored();
  ASSERT_EQ(rows.size(), seen + 1);
  EXPECT_EQ(rows.back().extras["event_result"], "FAILURE");
  EXPECT_EQ(rows.back().extras["error_message"], "Command failed with exit code: Some(3)");
  // Tool calls are stored only, never shipped one by one.
  EXPECT_TRUE(uploads.received().empty());
}

}  // namespace
}  // namespace vorn::mcp::tools
