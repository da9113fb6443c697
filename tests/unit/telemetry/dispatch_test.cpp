#include "commands/dispatch.hpp"

#include <gtest/gtest.h>

#include "telemetry/telemetry.hpp"
#include "util/error.hpp"

using namespace vorn;

namespace {

struct Recorder : telemetry::Backend {
  std::vector<std::pair<std::string, telemetry::CommandEvent>> events;
  void init(bool) override {}
  bool record_cli_lifecycle(std::string_view) override { return true; }
  void drain_if_above_high_water() override {}
  void close() override {}
  void record_cli_command(const telemetry::CommandEvent& e) override {
    events.emplace_back("shipped", e);
  }
  void log_cli_command(const telemetry::CommandEvent& e) override {
    events.emplace_back("stored", e);
  }
  void record_lifecycle(std::string_view) override {}
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { telemetry::set_backend(recorder); }
  void TearDown() override { telemetry::set_backend(nullptr); }
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

cli::ArgMatches path(std::vector<std::string> names) {
  cli::ArgMatches m;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    cli::ArgMatches parent;
    parent.set_subcommand(*it, std::move(m));
    m = std::move(parent);
  }
  return m;
}

TEST_F(Dispatch, RecordsOneShippedEventForASuccess) {
  testing::internal::CaptureStdout();
  commands::run_command(cli::Commands{cli::SelfUpdate{}}, std::nullopt, path({"self-update"}),
                        true, OutputFormat::Table);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "This build of vorn does not support self-update.\nPlease use your package manager "
            "to update:\n\n- npm: npm update -g @vexa-vyrel/vorn\n");
  ASSERT_EQ(recorder->events.size(), 1u);
  const auto& [how, e] = recorder->events.front();
  EXPECT_EQ(how, "shipped");
  EXPECT_EQ(e.kind, telemetry::CommandEventKind::ToolCall);
  EXPECT_EQ(e.command, "cli:self-update");
  EXPECT_TRUE(e.success);
  EXPECT_FALSE(e.error_message);
  EXPECT_EQ(e.request_json,
            R"({"args":{},"command_path":"self-update","subcommands":["self-update"]})");
  EXPECT_FALSE(e.reason);
}

TEST_F(Dispatch, FailureKeepsTheOutermostMessageAndRethrows) {
  cli::ArgMatches m = path({"log"});
  EXPECT_THROW(commands::run_command(cli::Commands{cli::LogArgs{}}, std::string("X"), m, true,
                                     OutputFormat::Table),
               Error);
  ASSERT_EQ(recorder->events.size(), 1u);
  EXPECT_FALSE(recorder->events.front().second.success);
  EXPECT_TRUE(recorder->events.front().second.error_message);
}

TEST_F(Dispatch, AssistantServerEventIsStoredOnlyAndTelemetryOffRecordsNothing) {
  // An install target fails at once in this build; the event is filed under
  // the path that was parsed.
  cli::McpCommand mcp{cli::McpInstallArgs{"cursor", {}}};
  EXPECT_ANY_THROW(commands::run_command(cli::Commands{mcp}, std::nullopt, path({"mcp", "server"}),
                                         true, OutputFormat::Table));
  ASSERT_EQ(recorder->events.size(), 1u);
  EXPECT_EQ(recorder->events.front().first, "stored");
  EXPECT_EQ(recorder->events.front().second.kind,
            telemetry::CommandEventKind::McpServerLifecycle);
  EXPECT_EQ(recorder->events.front().second.command, "cli:mcp:server");

  testing::internal::CaptureStdout();
  commands::run_command(cli::Commands{cli::SelfUpdate{}}, std::nullopt, path({"self-update"}),
                        false, OutputFormat::Table);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(recorder->events.size(), 1u);
}

TEST(DurationMillis, WholeMillisecondsSaturated) {
  using namespace std::chrono;
  EXPECT_EQ(commands::duration_millis(nanoseconds(1999999)), 1u);
  EXPECT_EQ(commands::duration_millis(seconds(3) + milliseconds(7)), 3007u);
  EXPECT_EQ(commands::duration_millis(nanoseconds::max()), 9223372036854u);
}

TEST(TelemetrySwitch, AnyTextValueTurnsItOff) {
  struct Case {
    const char* value;
    bool enabled;
  };
  const Case cases[] = {{nullptr, true}, {"", false}, {"0", false}, {"1", false},
                        {"false", false}, {"\xff", true}};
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
