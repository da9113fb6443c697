// Zed keeps its servers under `context_servers` of its general settings file,
// in a shape of its own, so it has its own sequence around the shared change
// display.
#include <fmt/format.h>

#include "commands/mcp_install/launch.hpp"
#include "commands/mcp_install/targets.hpp"

namespace vorn::commands::mcp_install::zed {

namespace fs = std::filesystem;

fs::path config_path() { return roaming_directory() / "zed" / "settings.json"; }

Json server_value(const McpServerEntry& entry) {
  Json command = Json::object();
  command["path"] = entry.command;
  command["args"] = entry.args;
  Json value = Json::object();
  value["command"] = std::move(command);
  return value;
}

namespace {

// Zed's other form, which its own "Add Custom Server" writes: `command` the
// program's path, `args` and `env` beside it.
bool is_flat(const Json& server) {
  return server.is_object() && server.contains("command") && server["command"].is_string();
}

Json flat_server_value(const McpServerEntry& entry) {
  Json value = Json::object();
  value["command"] = entry.command;
  value["args"] = entry.args;
  return value;
}

// The program and the arguments of a stored server, in either form.
struct StoredCommand {
  const Json* path = nullptr;
  const Json* args = nullptr;
};
StoredCommand stored_command(const Json& server) {
  if (is_flat(server)) {
    auto args = server.find("args");
    return {&server["command"], args == server.end() ? nullptr : &*args};
  }
  return {stored_entry(server, "command", "path"), stored_entry(server, "command", "args")};
}

// The command line of a stored Zed server: the path, then the strings of the
// arguments.
CommandLine command_line(const Json& server) {
  CommandLine line;
  const StoredCommand stored = stored_command(server);
  if (!stored.path || !stored.path->is_string()) return line;
  line.push_back(stored.path->get<std::string>());
  if (stored.args && stored.args->is_array()) {
    for (const auto& word : *stored.args) {
      if (word.is_string()) line.push_back(word.get<std::string>());
    }
  }
  return line;
}

}  // namespace

bool server_matches(const Json& settings, const std::string& name, const McpServerEntry& entry) {
  const Json* server = stored_entry(settings, "context_servers", name);
  if (!server || !server->is_object()) return false;
  const StoredCommand stored = stored_command(*server);
  if (!stored.path || !stored.path->is_string() || stored.path->get<std::string>() != entry.command) {
    return false;
  }
  if (!stored.args || !stored.args->is_array() || stored.args->size() != entry.args.size()) {
    return false;
  }
  for (std::size_t i = 0; i < entry.args.size(); ++i) {
    const Json& arg = (*stored.args)[i];
    if (!arg.is_string() || arg.get<std::string>() != entry.args[i]) return false;
  }
  return true;
}

void install(Console& console, const CommonInstallArgs& args) {
  fs::path path = config_path();
  McpServerEntry entry = server_entry(args);
  Json value = server_value(entry);

  // Zed's settings are JSON with comments: its own new file opens with a
  // block of them.
  constexpr auto kSyntax = util::JsonSyntax::WithComments;
  ConfigChange change(path, args.dry_run, "Failed to create configuration directory");
  Json settings = read_config(ConfigReader::Settings, path, kSyntax);
  if (server_matches(settings, args.name, entry) && !args.force) {
    print_already_installed(console, args.name);
    return;
  }
  // Zed's settings of another shape are refused in Zed's own words; the
  // shared map below then only adds `context_servers` when it is missing.
  if (!settings.is_object()) throw InstallError("settings.json must be a JSON object");
  if (auto it = settings.find("context_servers"); it != settings.end() && !it->is_object()) {
    throw InstallError("context_servers must be a JSON object");
  }
  Json& servers = server_map(settings, "context_servers", path);
  if (servers.contains(args.name) && !args.force) {
    throw InstallError(fmt::format(
        "Server '{}' already exists in configuration. Use --force to overwrite.", args.name));
  }
  ChangeNotes notes;
  notes.syntax = kSyntax;
  if (auto old = servers.find(args.name); old != servers.end()) {
    // The entry keeps the form the user's Zed gave it.
    if (is_flat(*old)) value = flat_server_value(entry);
    notes.replaced = ReplacedEntry::of(args.name, *old, command_line(*old), value,
                                       command_line(value));
    value = merged_entry(*old, value);
  }
  servers[args.name] = std::move(value);

  std::string old_text = current_text(path);
  std::string new_text = updated_config_text(old_text, settings, kSyntax);
  if (!show_changes_and_confirm(console, "Zed", path, old_text, new_text, args.confirm,
                                args.dry_run, notes)) {
    if (!args.dry_run) print_cancelled(console);
    return;
  }
  if (file_exists(path)) {
    fs::path backup = backup_config(path, "Failed to create backup");
    console.out << "📋 Created backup: " << backup.string() << '\n';
  }
  write_config_text(path, new_text, "Failed to create configuration directory",
                    "Failed to write settings file");
  change.written();
  print_install_success(console, "Zed", path, args.name, notes.replaced);
}

}  // namespace vorn::commands::mcp_install::zed
