/*
 * Pins down how logging for the MCP server is chosen and started. Two tables feed options,
 * environment values and hub settings to choose_log_output and choose_log_level, which settle the
 * destination and the level text. That text is what parse_log_directive turns into a filter,
 * checked here through the level it gives to particular module names. The last test passes a level
 * and a destination to init_mcp_logging and compares the whole error chain when the log file
 * cannot be opened.
 */
#include <gtest/gtest.h>

#include "commands/mcp/server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vorn::commands::mcp {
namespace {

using Kind = LogOutput::Kind;

cli::tree::McpServerArgs args_with(std::optional<std::string> output,
                                   std::optional<std::string> file) {
  cli::tree::McpServerArgs a;
  a.log_output = std::move(output);
  a.log_file = std::move(file);
  return a;
}

TEST(McpLogSetup, DestinationFromOptionsEnvironmentAndHubFolder) {
  test::TempDir xdg;
  const std::string hub_log = (xdg / "kzp" / "mcp.log").string();
  struct Case {
    const char* name;
    std::optional<std::string> output;
    std::optional<std::string> file;
    std::optional<std::string> log_path;  // VORN_LOG_PATH
    bool hub;
    // The third value is true just in the rows where the hub folder was picked without a valid
    // output option. An explicit "file" reaches the same hub path without it.
    LogOutput expected;
  };
  const Case cases[] = {
      {"nothing anywhere", {}, {}, {}, false, {Kind::Stderr, ""}},
      {"hub folder", {}, {}, {}, true, {Kind::File, hub_log, true}},
      {"VORN_LOG_PATH before the hub", {}, {}, "/l/x.log", true, {Kind::File, "/l/x.log"}},
      {"VORN_LOG_PATH without the hub", {}, {}, "/l/x.log", false, {Kind::File, "/l/x.log"}},
      {"--log-file alone is ignored", {}, "/f.log", {}, false, {Kind::Stderr, ""}},
      {"file with --log-file", "file", "/f.log", "/l/x.log", true, {Kind::File, "/f.log"}},
      {"file with VORN_LOG_PATH", "file", {}, "/l/x.log", true, {Kind::File, "/l/x.log"}},
      {"file with the hub", "file", {}, {}, true, {Kind::File, hub_log}},
      {"file with nothing", "file", {}, {}, false, {Kind::File, "mcp.log"}},
      {"none", "none", "/f.log", "/l/x.log", true, {Kind::None, ""}},
      {"stderr despite the hub", "stderr", {}, "/l/x.log", true, {Kind::Stderr, ""}},
      {"File is no known value", "File", "/f.log", {}, true, {Kind::File, hub_log, true}},
      {"syslog is no known value", "syslog", {}, {}, false, {Kind::Stderr, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier row created. The last row has no hub, so the check after the loop
    // would catch a folder made by choose_log_output itself.
    std::filesystem::remove_all(xdg / "kzp");
    if (c.hub) std::filesystem::create_directories(xdg / "kzp");
    test::ScopedEnv env{{"XDG_CONFIG_HOME", xdg.path().string()}, {"VORN_LOG_PATH", c.log_path}};
    EXPECT_EQ(choose_log_output(args_with(c.output, c.file)), c.expected);
  }
  EXPECT_FALSE(std::filesystem::exists(xdg / "kzp")) << "the hub folder is never created";
}

TEST(McpLogSetup, LevelPrecedence) {
  struct Case {
    bool debug;
    std::optional<std::string> option;
    std::optional<std::string> env;
    // The order is debug flag, option, VORN_LOG_LEVEL, hub setting, then "INFO". An empty optional
    // falls through to the next source, but an empty string counts as set: "" in the environment
    // beats "trace" from the hub and is returned as "".
    std::optional<std::string> hub;
    const char* expected;
  };
  const Case cases[] = {
      {true, "ERROR", "warn", "trace", "DEBUG"},
      {false, "ERROR", "warn", "trace", "ERROR"},
      {false, {}, "warn", "trace", "warn"},
      {false, {}, "", "trace", ""},
      {false, {}, {}, "trace", "trace"},
      {false, {}, {}, {}, "INFO"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env{{"VORN_LOG_LEVEL", c.env}};
    cli::tree::McpServerArgs a;
    a.debug = c.debug;
    a.log_level = c.option;
    vorn::mcp::Config config;
    config.log_verbosity = c.hub;
    EXPECT_EQ(choose_log_level(a, config), c.expected);
  }
}

TEST(McpLogSetup, OneFilterDirective) {
  using log::Level;
  struct Case {
    const char* text;
    Level our_level;    // for the server's own lines
    Level other_level;  // for another module's lines
  };
  // Numbers run from 0 for off to 5 for trace, and level words match in either case. A directive
  // with a target covers the modules below it, so `vorn_lib::mcp=info` gives Info to
  // `vorn_lib::mcp::session` and leaves `adb` off.
  const Case cases[] = {
      {"debug", Level::Debug, Level::Debug}, {"DEBUG", Level::Debug, Level::Debug},
      {"4", Level::Debug, Level::Debug},     {"0", Level::Off, Level::Off},
      {"5", Level::Trace, Level::Trace},     {"Warn", Level::Warn, Level::Warn},
      {"off", Level::Off, Level::Off},
      // A bare word names a target: everything of it, nothing else.
      {"WARNING", Level::Off, Level::Off},   {"vorn_lib", Level::Trace, Level::Off},
      {"vorn_lib::mcp=info", Level::Info, Level::Off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    log::Filter f = parse_log_directive(c.text);
    EXPECT_EQ(f.level_for("vorn_lib::mcp::session"), c.our_level);
    EXPECT_EQ(f.level_for("adb"), c.other_level);
  }
  const std::pair<const char*, const char*> errors[] = {
      {"a b", "invalid filter directive"},
      {"", "invalid filter directive"},
      {"=info", "invalid filter directive"},
      {"x=loud",
       R"(error parsing level filter: expected one of "off", "error", "warn", "info", "debug", "trace", or a number 0-5)"},
  };
  for (const auto& [text, message] : errors) {
    SCOPED_TRACE(text);
    try {
      parse_log_directive(text);
      // Without this, a directive that is wrongly accepted would pass unnoticed, as the comparison
      // sits in the catch block.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(McpLogSetup, FileDestinationFailuresNameTheirPath) {
  test::TempDir dir;
  // A regular file used as a parent folder makes directory creation fail, while the temporary
  // folder itself, given as the log file, makes opening fail.
  test::write_file(dir / "plain", "x");
  // With no destination, a level text that is no valid directive gives false instead of an
  // exception.
  EXPECT_FALSE(init_mcp_logging("not a level", {Kind::None, ""}));
  const std::pair<std::filesystem::path, std::vector<std::string>> cases[] = {
      {dir / "plain" / "sub" / "m.log",
       {"failed to create directory `" + (dir / "plain" / "sub").string() + "`", "Not a directory"}},
      {dir.path(), {"failed to open file `" + dir.path().string() + "`", "Is a directory"}},
  };
  for (const auto& [path, chain] : cases) {
    try {
      init_mcp_logging("info", {Kind::File, path.string()});
      ADD_FAILURE() << "accepted " << path;
    } catch (const Error& e) {
      // The chain runs from the outer message, which names the path, to the system's reason.
      EXPECT_EQ(error_chain(e), chain);
    }
  }
}

}  // namespace
}  // namespace vorn::commands::mcp
