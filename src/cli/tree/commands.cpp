/*
 * Drives the top level of the command line from one table. Its rows supply the declaration of the
 * commands, the list of their names and the route from a finished parse to a typed value.
 * Declaring walks the table and can build a single command in full while the others stay as bare
 * names with summaries; reading finds the row by name and calls its reader. Small commands have
 * their builders and readers here, and larger families bring their own. A separate visitor then
 * sorts the typed value by whether and when it needs a headset.
 */
#include "cli/tree/commands.hpp"

#include <algorithm>

#include "cli/read.hpp"

namespace vorn::cli::tree {

namespace {

// One row a top-level command: how its arguments are declared, and how a
// finished parse is read back into its alternative of Commands::Value.
struct Row {
  // Serves both as the declared command name and as the key that the lookups below compare with,
  // so the two cannot drift apart.
  const char* name;
  const char* about;
  bool hidden;
  bool tree_marks;  // marks set here rather than by the family's builder
  // Called without a null check, as is from_matches, so a command with no arguments still needs a
  // function here. add_arguments_of is the one pointer that may be null.
  Command (*add_arguments)(Command);
  Commands::Value (*from_matches)(ArgMatches&);
  // For a family whose subcommands differ much in size: the family with one
  // subcommand made whole.
  Command (*add_arguments_of)(Command, std::string_view) = nullptr;
};

// Gives the families one function signature to store in the table. Their own from_matches
// functions return different types, and some take a const reference; the return here converts the
// result into the matching alternative of Commands::Value.
template <typename Family>
Commands::Value read_family(ArgMatches& m) {
  return Family::from_matches(m);
}

Command no_arguments(Command c) {
  return c;
}

Command log_arguments(Command c) {
  c.with_arg(Arg::option("lines", 'n', "lines", "LINES", "Number of recent lines to show")
                 .with_parser(ValueParser::u32())
                 .with_default("100"));
  c.with_arg(Arg::option("tag", 't', "tag", "TAG", "Filter by tag"));
  c.with_arg(Arg::option("level", 'l', "level", "LEVEL", "Minimum log level (V, D, I, W, E, F)"));
  c.with_arg(Arg::flag("clear", 'c', "clear", "Clear the log buffer before reading"));
  c.with_arg(Arg::flag("follow", 'f', "follow",
                       "Follow the log as it is written, as `adb logcat` does (with -n N: the last "
                       "N lines, then new ones); Ctrl-C ends it"));
  // The ids listed here are those declared just above, and read_log looks values up by the same
  // strings.
  c.with_group(ArgGroup{"Log", {"lines", "tag", "level", "clear", "follow"}, true, false});
  return c;
}

Command shell_arguments(Command c) {
  c = with_shell_arguments(std::move(c));
  // Comes after with_shell_arguments, which receives and returns the command by value; the group
  // goes on the returned one. Its four ids are those read_shell reads.
  c.with_group(ArgGroup{"Shell", {"no_stdin", "pty", "no_pty", "commands"}, true, false});
  return c;
}

Commands::Value read_log(ArgMatches& m) {
  LogArgs v;
  v.lines = static_cast<std::uint32_t>(required_unsigned(m, "lines"));
  v.tag = optional_text(m, "tag");
  v.level = optional_text(m, "level");
  if (!m.contains("clear")) required_text(m, "clear");
  v.clear = flag(m, "clear");
  v.follow = flag(m, "follow");
  // The number alone cannot tell a default from a typed value. With no option lines is 100 and
  // lines_given is false; with `-n 100` lines is also 100 but lines_given is true.
  v.lines_given = m.value_source("lines") == ValueSource::CommandLine;
  return v;
}

Commands::Value read_shell(ArgMatches& m) {
  // Filled by position, so the order must follow the fields of ShellArgs: commands, no_stdin, pty,
  // no_pty. pty takes a count of occurrences where its two neighbours are plain flags.
  return ShellArgs{text_list(m, "commands"), flag(m, "no_stdin"), m.get_count("pty"),
                   flag(m, "no_pty")};
}

Commands::Value read_self_update(ArgMatches&) {
  return SelfUpdate{};
}

Command completions_arguments(Command c) {
  c.with_arg(Arg::positional("shell", "SHELL", "Shell type to generate completions for")
                 .with_required()
                 .with_possible_values(possible_values<CompletionShell>()));
  c.with_group(ArgGroup{"Completions", {"shell"}, true, false});
  return c;
}

Commands::Value read_completions(ArgMatches& m) {
  // The possible values declared for this argument are generated from the same enum as this
  // lookup, so a new shell is added in the enum and not here. The result is checked before it is
  // dereferenced.
  auto shell = enum_from_name<CompletionShell>(required_text(m, "shell"));
  if (!shell) unknown_subcommand("completions");
  return CompletionsArgs{*shell};
}

// Row order is the order in which commands are declared and names() lists them, and it follows the
// alternatives of Commands::Value. A new command needs a row here and an alternative there at the
// same position. Seven families have tree_marks set to true; a family with false has to mark
// itself if it needs a subcommand, as VscodeCommand does.
const Row kRows[] = {
    {"init", "Set up vorn — install AI agent skills and configure MCP servers", false, false,
     &InitArgs::add_arguments, &read_family<InitArgs>},
    {"adb", "Low-level ADB-compatible commands (devices, shell, logcat, etc.)", false, true,
     &AdbCommand::add_arguments, &read_family<AdbCommand>, &AdbCommand::add_arguments_of},
    {"app", "Manage applications on the device (install, uninstall, launch, etc.)", false, true,
     &AppCommand::add_arguments, &read_family<AppCommand>},
    {"asset", "Search Vexa's 3D asset library for models", false, false, &AssetArgs::add_arguments,
     &read_family<AssetArgs>},
    {"audio", "Device audio volume and mute control", false, true, &AudioCommand::add_arguments,
     &read_family<AudioCommand>},
    {"capture", "Capture screenshots and screen recordings from the device", false, true,
     &CaptureCommand::add_arguments, &read_family<CaptureCommand>},
    {"config", "Manage vorn configuration settings", false, true, &ConfigCommand::add_arguments,
     &read_family<ConfigCommand>},
    {"device", "Manage connected Vexa Vyrel devices (list, info, connect, battery, etc.)", false,
     true, &DeviceCommand::add_arguments, &read_family<DeviceCommand>},
    {"docs", "Search and fetch Vexa Vyrel developer documentation", false, false,
     &DocsArgs::add_arguments, &read_family<DocsArgs>},
    {"files", "Manage files on the device (ls, push, pull, rm, mkdir)", false, true,
     &FilesCommand::add_arguments, &read_family<FilesCommand>},
    {"log", "View device logs (shortcut for `adb logcat`)", false, false, &log_arguments,
     &read_log},
    {"mcp", "MCP server for AI assistant integration", false, false, &McpCommand::add_arguments,
     &read_family<McpCommand>, &McpCommand::add_arguments_of},
    {"perf", "Performance analysis and Perfetto trace tools", false, false,
     &PerfArgs::add_arguments, &read_family<PerfArgs>},
    {"self-update", "Update vorn (use your package manager)", true, false, &no_arguments,
     &read_self_update},
    {"shell", "Run a shell command on the device (shortcut for `adb shell`)", false, false,
     &shell_arguments, &read_shell},
    {"auth", "Manage authentication (hidden)", true, false, &AuthArgs::add_arguments,
     &read_family<AuthArgs>},
    {"telemetry", "Manage telemetry consent settings (hidden)", true, false,
     &TelemetryArgs::add_arguments, &read_family<TelemetryArgs>},
    {"xxqeltz", "QELTZ integration (hidden)", true, false, &QeltzCommand::add_arguments,
     &read_family<QeltzCommand>},
    {"xxvscode", "VS Code extension integration (hidden)", true, false,
     &VscodeCommand::add_arguments, &read_family<VscodeCommand>},
    {"completions", "Generate shell completions", true, false, &completions_arguments,
     &read_completions},
};

}  // namespace

const std::vector<std::string_view>& Commands::names() {
  // Built once on first use and then shared. The views point at string literals in the table, so
  // they stay valid for the whole run.
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v;
    for (const auto& r : kRows) v.emplace_back(r.name);
    return v;
  }();
  return all;
}

// Adds one subcommand per row to whatever cmd already holds, so a second call on the same command
// would add them again. With only = "adb" and a name in only_sub, adb goes through
// add_arguments_of and the other 19 rows stay bare. With only = "log", only_sub has no effect,
// because that row has no such builder. Giving only_sub without only builds everything.
Command Commands::add_arguments(Command cmd, std::optional<std::string_view> only,
                                std::optional<std::string_view> only_sub) {
  for (const auto& row : kRows) {
    Command c(row.name);
    // Set before the builder runs and also on rows that stay bare, so a family in this group
    // carries the mark whether or not its subcommands are built.
    if (row.tree_marks) c.needs_subcommand();
    if (only && *only == row.name && only_sub && row.add_arguments_of) {
      c = row.add_arguments_of(std::move(c), *only_sub);
    } else if (!only || *only == row.name) {
      c = row.add_arguments(std::move(c));
    }
    // These assignments follow the builder on purpose: a summary, long text or hidden mark that a
    // family set on its own node is replaced by the table's. Bare rows get the same treatment, so
    // the top-level listing does not depend on which command was built in full.
    c.about = row.about;
    c.long_about.reset();
    c.hidden = row.hidden;
    cmd.subcommands.push_back(std::move(c));
  }
  // This replaces the description on the command passed in, so a caller that wants its own text
  // has to set it after this call.
  cmd.about = "Top-level CLI commands";
  cmd.long_about.reset();
  return cmd;
}

bool Commands::builds_one_subcommand(std::string_view name) {
  for (const auto& row : kRows) {
    // The answer comes from whether the row has the optional builder, which holds for adb and mcp.
    // An unknown name gives false as well, so false does not show that the command exists.
    if (name == row.name) return row.add_arguments_of != nullptr;
  }
  return false;
}

bool Commands::is_known_command(std::string_view name) {
  const auto& all = names();
  // An exact, case-sensitive match. Hidden commands count as known too, since names() does not
  // filter on the hidden mark.
  return std::find(all.begin(), all.end(), name) != all.end();
}

Commands Commands::from_matches(ArgMatches& matches) {
  auto [name, m] = required_subcommand(matches);
  for (const auto& row : kRows) {
    // The row's reader gets the inner matches of the chosen subcommand, not the top-level ones.
    if (name == row.name) return Commands{row.from_matches(m)};
  }
  // No return follows, so this function relies on unknown_subcommand not coming back.
  unknown_subcommand(name);
}

Command InitArgs::add_arguments(Command init) {
  // The first string is the id that from_matches reads, with an underscore; the long name the user
  // types has a hyphen. No conflicts are declared between these flags, so `init --cursor --codex`
  // is accepted and sets both fields.
  init.with_arg(Arg::flag("no_prompt", 'y', "no-prompt",
                          "Skip interactive prompts (install to all six agents, detected or not)"));
  init.with_arg(
      Arg::flag("claude_code", std::nullopt, "claude-code", "Install skill for Claude Code"));
  init.with_arg(Arg::flag("cursor", std::nullopt, "cursor", "Install skill for Cursor"));
  init.with_arg(Arg::flag("gemini", std::nullopt, "gemini", "Install skill for Gemini CLI"));
  init.with_arg(Arg::flag("copilot", std::nullopt, "copilot", "Install skill for GitHub Copilot"));
  init.with_arg(Arg::flag("codex", std::nullopt, "codex", "Install skill for OpenAI Codex"));
  init.with_arg(Arg::flag("opencode", std::nullopt, "opencode", "Install skill for OpenCode"));
  init.with_arg(Arg::flag("guided", std::nullopt, "guided",
                          "Run in guided interactive mode (legacy flag, now the default)")
                    .with_hidden());
  return init;
}

InitArgs InitArgs::from_matches(const ArgMatches& m) {
  InitArgs a;
  a.no_prompt = flag(m, "no_prompt");
  a.claude_code = flag(m, "claude_code");
  a.cursor = flag(m, "cursor");
  a.gemini = flag(m, "gemini");
  a.copilot = flag(m, "copilot");
  a.codex = flag(m, "codex");
  a.opencode = flag(m, "opencode");
  a.guided = flag(m, "guided");
  return a;
}

Command VscodeCommand::add_arguments(Command c) {
  // The row for this family leaves tree_marks false, so the mark has to be set here.
  c.needs_subcommand();
  c.with_subcommand(
      Command("session-start")
          .with_about("Signal the start of a VS Code session")
          .with_arg(Arg::option("session_id", std::nullopt, "session-id", "SESSION_ID",
                                "Unique session ID from VS Code")
                        .with_required())
          .with_arg(Arg::option("extension_version", std::nullopt, "extension-version",
                                "EXTENSION_VERSION", "VS Code extension version"))
          .with_arg(Arg::option("vscode_version", std::nullopt, "vscode-version", "VSCODE_VERSION",
                                "VS Code version"))
          .with_arg(Arg::option("machine_id", std::nullopt, "machine-id", "MACHINE_ID",
                                "Machine ID (anonymized)")));
  c.with_subcommand(
      Command("session-end")
          .with_about("Signal the end of a VS Code session")
          .with_arg(Arg::option("session_id", std::nullopt, "session-id", "SESSION_ID",
                                "Unique session ID from VS Code (should match session-start)")
                        .with_required())
          .with_arg(Arg::option("reason", std::nullopt, "reason", "REASON",
                                "Reason for session end (e.g., \"user_closed\", "
                                "\"extension_deactivated\")")));
  c.with_subcommand(
      Command("auth-status").with_about("Get auth status in JSON format (non-interactive)"));
  return c;
}

VscodeCommand VscodeCommand::from_matches(ArgMatches& matches) {
  auto [name, m] = required_subcommand(matches);
  VscodeCommand out;
  if (name == "session-start") {
    vscode::SessionStartArgs a;
    // The session id is declared as required and read as such. The other three have neither a
    // default nor a required mark, so they stay empty when left out.
    a.session_id = required_text(m, "session_id");
    a.extension_version = optional_text(m, "extension_version");
    a.vscode_version = optional_text(m, "vscode_version");
    a.machine_id = optional_text(m, "machine_id");
    out.value = std::move(a);
  } else if (name == "session-end") {
    vscode::SessionEndArgs a;
    a.session_id = required_text(m, "session_id");
    a.reason = optional_text(m, "reason");
    out.value = std::move(a);
  } else if (name == "auth-status") {
    out.value = AuthStatus{};
  } else {
    unknown_subcommand(name);
  }
  return out;
}

namespace {

// The alternatives are named by the caller and the variant type is deduced from the argument. The
// fold stops at the first match, and naming a type the variant does not contain fails to compile.
template <typename... Alternatives, typename Variant>
bool holds_any(const Variant& value) {
  return (std::holds_alternative<Alternatives>(value) || ...);
}

// The overloads for named families win over the template, because a plain function is preferred to
// a template that matches equally well. The rest, such as init, config, docs and mcp, fall to the
// template and give None. A new command that talks to a headset therefore needs its own overload;
// without one it still compiles and counts as needing none.
struct HeadsetUseOf {
  template <typename T>
  HeadsetUse operator()(const T&) const {
    return HeadsetUse::None;
  }
  HeadsetUse operator()(const AdbCommand& c) const {
    using C = AdbCommand;
    // Lists the exceptions, so an adb subcommand added later counts as needing an attached headset
    // until it is named here.
    const bool host_only = holds_any<C::Devices, C::Connect, C::Disconnect, C::Version>(c.value);
    return host_only ? HeadsetUse::None : HeadsetUse::Attached;
  }
  HeadsetUse operator()(const AppCommand&) const { return HeadsetUse::Attached; }
  HeadsetUse operator()(const AudioCommand&) const { return HeadsetUse::Attached; }
  HeadsetUse operator()(const CaptureCommand&) const { return HeadsetUse::Attached; }
  HeadsetUse operator()(const DeviceCommand& c) const {
    using C = DeviceCommand;
    if (std::holds_alternative<C::Wait>(c.value)) return HeadsetUse::MayCome;
    // Without a change or --status, proximity only prints a hint.
    if (const auto* p = std::get_if<C::Proximity>(&c.value)) {
      // `device proximity` with no flags gives None, while `device proximity --status` gives
      // Attached. The duration needs no test of its own, since the parser accepts it only together
      // with --disable.
      return p->enable || p->disable || p->status ? HeadsetUse::Attached : HeadsetUse::None;
    }
    // A headset named as the command's own operand is looked for in the list.
    if (const auto* info = std::get_if<C::Info>(&c.value)) {
      // `device info` with an id gives None, and without one it gives Attached.
      return info->device_id ? HeadsetUse::None : HeadsetUse::Attached;
    }
    // The listing and the commands that name their own address.
    const bool own_target = holds_any<C::List, C::Connect, C::Disconnect, C::Setup>(c.value);
    // What is left over, such as reboot, wake and battery, acts on the chosen headset.
    return own_target ? HeadsetUse::None : HeadsetUse::Attached;
  }
  HeadsetUse operator()(const FilesCommand&) const { return HeadsetUse::Attached; }
  HeadsetUse operator()(const LogArgs&) const { return HeadsetUse::Attached; }
  HeadsetUse operator()(const PerfArgs& a) const {
    using C = PerfCommand;
    // Here the listed kinds are the ones that need a headset, the reverse of the adb list above: a
    // perf subcommand added later gives None until it is named.
    const bool capture = holds_any<C::Capture, C::Start, C::Stop>(a.command.value);
    return capture ? HeadsetUse::Later : HeadsetUse::None;
  }
  HeadsetUse operator()(const ShellArgs&) const { return HeadsetUse::Attached; }
};

}  // namespace

// Works from the typed value alone, so it can run after from_matches and before the command starts
// any work.
HeadsetUse headset_use(const Commands& command) {
  return std::visit(HeadsetUseOf{}, command.value);
}

}  // namespace vorn::cli::tree
