/*
 * Builds the command tree for running the MCP server and for installing its configuration into AI
 * tools, then reads the parsed result into McpCommand. The server's options become a typed
 * McpServerArgs at once. An install keeps only the target's name and its raw matches, which leaves
 * the reading of target options to the code that receives them. Both public builders go through
 * mcp_subcommands, which can fill in one branch and leave the other bare. Argument ids are the
 * link between declaring and reading, so they must match exactly.
 */
#include "cli/tree/mcp_command.hpp"

#include <vector>

#include "cli/enums.hpp"
#include "cli/read.hpp"

namespace vorn::cli::tree {

namespace {

// Gives every install target the same five options. The group at the end repeats their ids, so an
// option added here belongs in that list too.
Command common_install_args(Command c) {
  c.with_arg(Arg::flag("dry_run", std::nullopt, "dry-run", "Perform dry run without writing changes"));
  c.with_arg(Arg::option("name", std::nullopt, "name", "NAME", "Custom server name (default: \"vorn\")")
                 .with_default("vorn"));
  c.with_arg(Arg::flag("force", std::nullopt, "force", "Force overwrite existing configuration"));
  c.with_arg(Arg::option("executable", std::nullopt, "executable", "EXECUTABLE",
                         "Path to vorn executable (auto-detected if not specified)")
                 .with_parser(ValueParser::path()));
  c.with_arg(Arg::flag("confirm", 'y', "confirm",
                       "Skip confirmation prompt (automatically accept changes)"));
  c.with_group(ArgGroup{"CommonInstallArgs", {"dry_run", "name", "force", "executable", "confirm"},
                        true, false});
  return c;
}

// Uses id as the long option name as well, which suits one-word ids such as "workspace". An id
// with an underscore would put the underscore into the option the user types; "command_type" below
// is declared in full for that reason.
Arg path_option(const char* id, const char* value_name, const char* help) {
  return Arg::option(id, std::nullopt, id, value_name, help).with_parser(ValueParser::path());
}

// One target: the common options, then the target's own, in their group.
Command target(const char* name, const char* about, const char* group, std::vector<Arg> own) {
  Command c = common_install_args(Command(name));
  ArgGroup g{group, {}, true, false};
  for (auto& a : own) {
    // Copy the id before the argument is moved into the command on the next line; afterwards a.id
    // would be in a moved-from state.
    g.args.push_back(a.id);
    c.with_arg(std::move(a));
  }
  // Added even when own is empty, as for claude-desktop, so a target without options still has its
  // named group.
  c.with_group(std::move(g));
  c.about = about;
  return c;
}

// The first string of each target is what the user types and what from_matches later passes on as
// the target name, so renaming one also affects whatever compares that name.
Command install_targets(Command install) {
  install.needs_subcommand();
  install.with_subcommand(target(
      "android-studio", "Install into Android Studio (Gemini MCP servers)",
      "AndroidStudioInstallArgs",
      {Arg::option("version", std::nullopt, "version", "VERSION",
                   "Android Studio version directory name (e.g., \"AndroidStudio2024.2\") If not "
                   "specified, will attempt to find the latest version")}));
  install.with_subcommand(target(
      "cursor", "Install into Cursor AI editor", "CursorInstallArgs",
      {path_option("workspace", "WORKSPACE",
                   "Install to workspace directory (creates .cursor/mcp.json in the specified "
                   "directory)")}));
  install.with_subcommand(
      target("claude-desktop", "Install into Claude Desktop", "ClaudeDesktopInstallArgs", {}));
  install.with_subcommand(target(
      "claude-code", "Show command to install into Claude Code CLI", "ClaudeCodeInstallArgs",
      {Arg::flag("execute", std::nullopt, "execute", "Execute the installation command directly")}));
  install.with_subcommand(target(
      "vscode", "Install into VS Code (uses deep link by default, or --file for mcp.json)",
      "VscodeInstallArgs",
      {path_option("workspace", "WORKSPACE",
                   "Install to workspace directory (creates .vscode/mcp.json in the specified "
                   "directory) Uses file-based installation by default"),
       Arg::flag("quillo", std::nullopt, "quillo",
                 "Install to Quillo configuration (~/.quillo/mcp.json) instead of using deep link"),
       Arg::flag("file", std::nullopt, "file",
                 "Use file-based installation instead of deep link (writes to ~/.quillo/mcp.json) "
                 "This is the default for --workspace installs")}));
  install.with_subcommand(target(
      "vscode-insiders", "Install into VS Code Insiders (uses deep link by default)",
      "VscodeInsidersInstallArgs",
      {path_option("workspace", "WORKSPACE",
                   "Install to workspace directory (creates .vscode/mcp.json in the specified "
                   "directory) Uses file-based installation by default"),
       Arg::flag("file", std::nullopt, "file", "Use file-based installation instead of deep link")}));
  install.with_subcommand(
      target("codex", "Install into OpenAI Codex CLI (TOML config)", "CodexInstallArgs", {}));
  install.with_subcommand(target("zed", "Install into Zed editor", "ZedInstallArgs", {}));
  install.with_subcommand(
      target("windsurf", "Install into Windsurf (Codeium)", "WindsurfInstallArgs", {}));
  install.with_subcommand(
      target("antigravity", "Install into Google Antigravity", "AntigravityInstallArgs", {}));
  install.with_subcommand(target(
      "gemini-cli", "Install into Gemini CLI", "GeminiCliInstallArgs",
      {path_option("workspace", "WORKSPACE",
                   "Install to project directory (creates .gemini/settings.json)")}));
  install.with_subcommand(target(
      "open-code", "Install into OpenCode", "OpenCodeInstallArgs",
      {path_option("workspace", "WORKSPACE", "Install to project directory (creates opencode.json)")}));
  install.with_subcommand(
      target("lm-studio", "Install into LM Studio (uses deep link)", "LmStudioInstallArgs", {}));
  // The dotfile argument is an option with a boolean value, not a flag, so that true, false and
  // not given stay three separate cases; the last leaves the choice to detection. The values
  // allowed for command_type come from the CommandType enum, so the list here follows its
  // definition.
  install.with_subcommand(target(
      "project", "Install into a project directory (creates mcp.json or .mcp.json)",
      "ProjectInstallArgs",
      {path_option("project", "PROJECT", "Project directory (defaults to current working directory)"),
       Arg::option("dotfile", std::nullopt, "dotfile", "DOTFILE",
                   "Use dotfile format (.mcp.json instead of mcp.json) If not specified, "
                   "auto-detects based on existing files in the project")
           .with_parser(ValueParser::boolean()),
       Arg::option("command_type", std::nullopt, "command-type", "COMMAND_TYPE",
                   "Command type to use in configuration If not specified, will prompt "
                   "interactively (or auto-detect based on how vorn was invoked)")
           .with_possible_values(possible_values<CommandType>())}));
  return install;
}

}  // namespace

// Transport has a default and is read with required_text. The three log options have none, so
// from_matches can leave them empty and a fallback such as VORN_LOG_LEVEL can still be told apart
// from a typed value.
Command McpServerArgs::add_arguments(Command server) {
  server.with_arg(Arg::option("transport", std::nullopt, "transport", "TRANSPORT",
                              "Transport type (stdio, sse, streamable-http)")
                      .with_default("stdio"));
  server.with_arg(Arg::option("log_level", std::nullopt, "log-level", "LOG_LEVEL",
                              "Logging level (DEBUG, INFO, WARNING, ERROR). Can also be set via "
                              "VORN_LOG_LEVEL env var"));
  server.with_arg(Arg::option("log_output", std::nullopt, "log-output", "LOG_OUTPUT",
                              "Where to send logs (stderr, file, none). Defaults to 'file' if KZP "
                              "is installed, otherwise 'stderr'"));
  server.with_arg(Arg::option("log_file", std::nullopt, "log-file", "LOG_FILE",
                              "Path to log file. Can also be set via VORN_LOG_PATH env var"));
  server.with_arg(Arg::flag("debug", std::nullopt, "debug", "Enable debug mode"));
  // Can also come from the environment variable of the same name; the hidden setting keeps its
  // current value out of the help text.
  server.with_arg(Arg::option("vexa_plim_token", std::nullopt, "vexa-plim-token",
                              "VEXA_PLIM_TOKEN", "Vexa Plim API token for 3D model search")
                      .with_env("VEXA_PLIM_TOKEN")
                      .with_hidden_env_value());
  server.with_arg(Arg::flag("no_telemetry", std::nullopt, "no-telemetry", "Disable telemetry"));
  server.with_arg(Arg::flag("enable_full_docs", std::nullopt, "enable-full-docs",
                            "Enable full documentation tools"));
  server.with_arg(Arg::flag("disable_perf_tools", std::nullopt, "disable-perf-tools",
                            "Disable performance profiling tools"));
  server.with_arg(Arg::flag("update", std::nullopt, "update",
                            "Check for updates before starting the server (self-update builds "
                            "only)"));
  server.with_group(ArgGroup{"McpServerArgs",
                             {"transport", "log_level", "log_output", "log_file", "debug",
                              "vexa_plim_token", "no_telemetry", "enable_full_docs",
                              "disable_perf_tools", "update"},
                             true, false});
  return server;
}

// Uses optional_text for options declared without a default, so an absent one stays distinct from
// one given as text.
McpServerArgs McpServerArgs::from_matches(const ArgMatches& m) {
  McpServerArgs a;
  a.transport = required_text(m, "transport");
  a.log_level = optional_text(m, "log_level");
  a.log_output = optional_text(m, "log_output");
  a.log_file = optional_text(m, "log_file");
  a.debug = flag(m, "debug");
  a.vexa_plim_token = optional_text(m, "vexa_plim_token");
  a.no_telemetry = flag(m, "no_telemetry");
  a.enable_full_docs = flag(m, "enable_full_docs");
  a.disable_perf_tools = flag(m, "disable_perf_tools");
  a.update = flag(m, "update");
  // The id "device" is not among those that add_arguments above declares or puts in its group, so
  // it does not change along with them.
  a.device = optional_text(m, "device");
  return a;
}

namespace {

// With only empty, both branches are built in full. With only set to "server", whole("server") is
// true and whole("install") is false, so install is still listed with its description but has no
// targets. A name that is neither leaves both bare.
Command mcp_subcommands(Command mcp, std::optional<std::string_view> only) {
  // Testing !only first matters: the optional is dereferenced only when it holds a name.
  auto whole = [&](std::string_view name) { return !only || *only == name; };
  mcp.needs_subcommand();
  Command server("server");
  if (whole("server")) server = McpServerArgs::add_arguments(std::move(server));
  // Set outside the condition, so a bare subcommand has its description too.
  server.about = "Start the MCP server for AI assistant integration";
  mcp.with_subcommand(std::move(server));
  Command install("install");
  if (whole("install")) install = install_targets(std::move(install));
  install.about = "Install MCP server configuration into an AI tool";
  mcp.with_subcommand(std::move(install));
  return mcp;
}

}  // namespace

Command McpCommand::add_arguments(Command mcp) {
  return mcp_subcommands(std::move(mcp), std::nullopt);
}

// Use this when the subcommand is already known and the other's arguments are not needed. The tree
// it returns can't parse the options of the branch left bare.
Command McpCommand::add_arguments_of(Command mcp, std::string_view only) {
  return mcp_subcommands(std::move(mcp), only);
}

// Takes mutable matches because the subcommand's own matches are handed on rather than copied out
// field by field.
McpCommand McpCommand::from_matches(ArgMatches& matches) {
  auto [name, m] = required_subcommand(matches);
  McpCommand out;
  if (name == "server") {
    out.value = McpServerArgs::from_matches(m);
  } else if (name == "install") {
    // Install has a second level: for "install cursor", name is "install" and target_name is
    // "cursor". Both parts are moved into McpInstallArgs, so they must not be used again here.
    auto [target_name, target_matches] = required_subcommand(m);
    out.value = McpInstallArgs{std::move(target_name), std::move(target_matches)};
  } else {
    unknown_subcommand(name);
  }
  return out;
}

}  // namespace vorn::cli::tree
