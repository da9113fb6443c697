/*
 * Runs commands through run_command with a hand-built parse result and checks the telemetry record
 * that each run leaves. Calling session.rows() ends the run, so its events are handed over, then
 * reads the store and starts a new run. The store keeps earlier runs' events, so counts add up
 * within one test. The last two tests check the duration conversion and the environment switch by
 * themselves.
 */
#include "commands/dispatch.hpp"

#include <gtest/gtest.h>

#include "telemetry/telemetry.hpp"
#include "unit/telemetry/front_support.hpp"
#include "util/datetime.hpp"
#include "util/error.hpp"

using namespace vorn;

namespace {

// Builds the nesting from the innermost name outwards: for {"mcp", "server"}, an empty match is
// wrapped as "server", and that result as "mcp". The returned root therefore holds mcp, which
// holds server.
cli::ArgMatches path(std::vector<std::string> names) {
  cli::ArgMatches m;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    cli::ArgMatches parent;
    parent.set_subcommand(*it, std::move(m));
    m = std::move(parent);
  }
  return m;
}

// The run's events wait in the store for an uploader, where the test reads
// them; the run sends nothing itself.
class Dispatch : public ::testing::Test {
 protected:
  // Declared before the session, which needs its address, and so destroyed after the session has
  // closed its run.
  test::FakeService uploads{{test::FakeReply{400, "{}"}}};
  test::FrontSession session{uploads.url("/logging_client_events")};
};

TEST_F(Dispatch, RecordsOneEventForASuccess) {
  MemoryStreams io;
  commands::run_command(io, cli::tree::Commands{cli::tree::SelfUpdate{}}, std::nullopt,
                        path({"self-update"}), true, OutputFormat::Table);
  EXPECT_EQ(io.out_text(),
            "This build of vorn does not support self-update.\nPlease use your package manager "
            "to update:\n\n- npm: npm update -g @vexa-vyrel/vorn\n");
  auto rows = session.rows();
  EXPECT_TRUE(uploads.received().empty()) << "the run waits on no endpoint";
  ASSERT_EQ(rows.size(), 1u);
  auto e = rows.front().extras;
  EXPECT_EQ(rows.front().name, "tqos_dev_mcp_server_events");
  EXPECT_EQ(e["event_name"], "tool_call");
  EXPECT_EQ(e["event_type"], "tool_execution");
  EXPECT_EQ(e["event_cmd"], "cli:self-update");
  EXPECT_EQ(e["feature"], "cli:self-update");
  EXPECT_EQ(e["event_result"], "SUCCESS");
  EXPECT_TRUE(e["duration_ms"].is_number_unsigned());
  EXPECT_FALSE(e.contains("error_message"));
  EXPECT_FALSE(e.contains("client"));
  // Compared as text, so the order of the keys counts too. The args object is empty because path()
  // sets subcommand names and no arguments.
  EXPECT_EQ(e["event_request_json"],
            R"({"args":{},"command_path":"self-update","subcommands":["self-update"]})");
}

// A headset that is not attached: the record names the error's kind, not
// the headsets (the one chosen, those attached).
TEST_F(Dispatch, FailureIsRecordedByItsKindAndRethrown) {
  cli::ArgMatches m = path({"log"});
  std::vector<std::string> chain;
  MemoryStreams io;
  try {
    commands::run_command(io, cli::tree::Commands{cli::tree::LogArgs{}}, std::string("X"), m, true,
                          OutputFormat::Table);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    chain = error_chain(e);
  }
  auto rows = session.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().extras["event_result"], "FAILURE");
  // The user's message does carry the "X" that was asked for, which shows that the shorter text in
  // the record below is a deliberate difference.
  EXPECT_NE(chain.front().find("Device not found: X"), std::string::npos) << chain.front();
  EXPECT_EQ(rows.front().extras["error_message"], "Device not found");
}

TEST_F(Dispatch, AssistantServerEventIsStoredOnlyAndTelemetryOffRecordsNothing) {
  // An install target fails at once in this build; the event is filed under
  // the path that was parsed.
  cli::tree::McpCommand mcp{cli::tree::McpInstallArgs{"cursor", {}}};
  MemoryStreams io;
  EXPECT_ANY_THROW(commands::run_command(io, cli::tree::Commands{mcp}, std::nullopt,
                                         path({"mcp", "server"}), true, OutputFormat::Table));
  EXPECT_TRUE(uploads.received().empty());
  auto rows = session.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().extras["event_name"], "mcp_server_lifecycle");
  EXPECT_EQ(rows.front().extras["event_type"], "server_lifecycle");
  EXPECT_EQ(rows.front().extras["event_cmd"], "cli:mcp:server");

  commands::run_command(io, cli::tree::Commands{cli::tree::SelfUpdate{}}, std::nullopt,
                        path({"self-update"}), false, OutputFormat::Table);
  // Still the one event from the failed install: the run with telemetry off added nothing to it.
  EXPECT_EQ(session.rows().size(), 1u);
}

TEST(DurationMillis, WholeMillisecondsSaturated) {
  using namespace std::chrono;
  // The fraction is cut, not rounded: 1,999,999 ns is just short of 2 ms and gives 1.
  EXPECT_EQ(util::duration_millis(nanoseconds(1999999)), 1u);
  EXPECT_EQ(util::duration_millis(seconds(3) + milliseconds(7)), 3007u);
  EXPECT_EQ(util::duration_millis(nanoseconds::max()), 9223372036854u);
}

TEST(TelemetrySwitch, AnyTextValueTurnsItOff) {
  struct Case {
    const char* value;
    bool enabled;
  };
  const Case cases[] = {{nullptr, true}, {"", false}, {"0", false}, {"1", false},
                        {"false", false}, {"\xff", true}};
  // A null value stands for an unset variable. The byte 0xff is not valid UTF-8, so it does not
  // count as text and leaves telemetry on.
  for (const auto& c : cases) {
    if (c.value) {
      setenv("VORN_DISABLE_TELEMETRY", c.value, 1);
    } else {
      unsetenv("VORN_DISABLE_TELEMETRY");
    }
    EXPECT_EQ(telemetry::enabled_by_environment(), c.enabled) << (c.value ? c.value : "unset");
  }
  setenv("VORN_DISABLE_TELEMETRY", "1", 1);
}

}  // namespace
