// Gemini CLI, Cursor and OpenCode: JSON files of their own, for the user or
// for one project, edited by the standard sequence with their own endings.
#include <fmt/format.h>

#include "cli/read.hpp"
#include "commands/mcp_install/launch.hpp"
#include "commands/mcp_install/targets.hpp"
#include "util/shell_quote.hpp"
#include "util/utf8.hpp"

namespace vorn::commands::mcp_install {

namespace fs = std::filesystem;

namespace {

// The command line of a stored OpenCode entry: the strings of its `command`.
CommandLine opencode_command_line(const Json& stored) {
  // A stored entry that is not an object, or whose `command` is absent or not an array, gives an
  // empty command line instead of an error. Elements that are not strings are skipped, so ["vorn",
  // 5, "mcp"] becomes vorn, mcp.
  CommandLine line;
  if (!stored.is_object()) return line;
  auto command = stored.find("command");
  if (command == stored.end() || !command->is_array()) return line;
  for (const auto& word : *command) {
    if (word.is_string()) line.push_back(word.get<std::string>());
  }
  return line;
}

}  // namespace

WorkspaceInstallArgs WorkspaceInstallArgs::from_matches(const cli::ArgMatches& m) {
  WorkspaceInstallArgs a;
  a.common = CommonInstallArgs::from_matches(m);
  // Left unset, workspace makes the install functions below edit the file under the home
  // directory.
  if (auto w = cli::optional_text(m, "workspace")) a.workspace = fs::path(*w);
  return a;
}

fs::path gemini_cli::config_path() { return home_directory() / ".gemini" / "settings.json"; }

fs::path gemini_cli::workspace_config_path(const fs::path& dir) {
  return dir / ".gemini" / "settings.json";
}

// The arguments are joined with spaces before quoting, so the shell hands them over as a single
// word after --args: mcp and server arrive as "mcp server". Quoting each one separately would
// change what the command receives.
std::string gemini_cli::cli_alternative(const std::string& name, const McpServerEntry& entry) {
  return fmt::format("      gemini mcp add {} --command {} --args {}", util::shell_word(name),
                     util::shell_quote(entry.command),
                     util::shell_quote(fmt::format("{}", fmt::join(entry.args, " "))));
}

void gemini_cli::install(Console& console, const WorkspaceInstallArgs& args) {
  fs::path path = args.workspace ? workspace_config_path(*args.workspace) : config_path();
  McpServerEntry entry = server_entry(args.common);
  std::string label = args.workspace ? "Gemini CLI (workspace)" : "Gemini CLI";
  JsonInstall target = mcp_servers_install(label, path, args.common.name, entry);
  // These fields replace what mcp_servers_install filled in, so they must be set after that call
  // and before run_json_install.
  target.reader = ConfigReader::Settings;
  // Gemini CLI reads its settings as JSON with comments.
  target.syntax = util::JsonSyntax::WithComments;
  target.backup_context = "Failed to create backup";
  target.restart = "Gemini CLI";
  // The lambda holds args and entry by reference. That works because run_json_install is called
  // while both are still alive; a target kept beyond this function would dangle.
  target.report_after = [&](Console& c) {
    c.out << "\n   Alternative: use the CLI command directly:\n"
          << cli_alternative(args.common.name, entry) << '\n';
  };
  run_json_install(console, target, args.common);
}

fs::path cursor::config_path() { return home_directory() / ".cursor" / "mcp.json"; }

fs::path cursor::workspace_config_path(const fs::path& dir) { return dir / ".cursor" / "mcp.json"; }

// Bytes of the path that are not valid UTF-8 are replaced, since the entry is stored as JSON text.
McpServerEntry cursor::path_server_entry(const fs::path& executable) {
  // Cursor's own quoting of a path with spaces goes through `cmd`, which
  // Linux lacks; an argument vector needs no quoting anyway.
  return {util::utf8_lossy(executable.string()), {"mcp", "server"}, {}};
}

void cursor::install(Console& console, const WorkspaceInstallArgs& args) {
  fs::path path = args.workspace ? workspace_config_path(*args.workspace) : config_path();
  McpServerEntry entry;
  // The order matters: an executable named by the user wins over any detected launcher, bun is
  // tested before the node package, and only then is an executable looked up with no path given.
  if (args.common.executable) {
    entry = path_server_entry(find_vorn_executable(args.common.executable));
  } else if (running_under_bun()) {
    entry = bunx_server_entry();
  } else if (installed_as_node_package()) {
    entry = npx_server_entry();
  } else {
    entry = path_server_entry(find_vorn_executable(std::nullopt));
  }
  // Applied after the choice, so that the device option reaches the entry whichever branch built
  // it.
  entry = with_device(std::move(entry), args.common);
  run_json_install(console, mcp_servers_install("Cursor", path, args.common.name, entry),
                   args.common);
}

fs::path opencode::config_path() {
  return home_directory() / ".config" / "opencode" / "opencode.json";
}

fs::path opencode::workspace_config_path(const fs::path& dir) { return dir / "opencode.json"; }

// The .jsonc sibling is chosen only when it exists and the .json file does not. With both present,
// or neither, the .json path is returned, so a fresh install creates opencode.json.
fs::path opencode::file_in_use(const fs::path& json) {
  fs::path jsonc = json;
  // += appends to the file name without a separator, turning opencode.json into opencode.jsonc; /=
  // would add a path component.
  jsonc += "c";
  return !file_exists(json) && file_exists(jsonc) ? jsonc : json;
}

void opencode::install(Console& console, const WorkspaceInstallArgs& args) {
  fs::path path =
      file_in_use(args.workspace ? workspace_config_path(*args.workspace) : config_path());
  // Converted once here, because both the JSON to write and the comparison in matches use the
  // OpenCode form of the entry.
  OpenCodeServerEntry entry = to_opencode_entry(server_entry(args.common));
  std::string label = args.workspace ? "OpenCode (workspace)" : "OpenCode";
  const std::string& name = args.common.name;
  JsonInstall target;
  target.label = label;
  target.path = path;
  // The extension is read from the path file_in_use settled on, so the reader follows the file
  // actually edited.
  target.reader =
      path.extension() == ".jsonc" ? ConfigReader::OpenCodeWithComments : ConfigReader::OpenCode;
  // OpenCode reads its files as JSON with comments, whatever their name.
  target.syntax = util::JsonSyntax::WithComments;
  target.name = name;
  target.map_key = "mcp";
  target.entry = entry.to_json();
  // OpenCode entries hold the program and its arguments in one `command` array, hence a reader of
  // their own.
  target.command_line = opencode_command_line;
  // name and entry are captured by reference, so both must outlive the run_json_install call
  // below.
  target.matches = [&](const Json& doc) { return opencode_entry_matches(doc, name, entry); };
  target.backup_context = "Failed to create backup";
  target.restart = "OpenCode";
  run_json_install(console, target, args.common);
}

}  // namespace vorn::commands::mcp_install
