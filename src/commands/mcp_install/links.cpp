// VS Code, VS Code Insiders and LM Studio take an install link of their own
// scheme; the two editors can also be given an `mcp.json` to edit.
#include <fmt/format.h>

#include "cli/read.hpp"
#include "commands/mcp_install/launch.hpp"
#include "commands/mcp_install/targets.hpp"
#include "platform/browser.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/url.hpp"

namespace vorn::commands::mcp_install {

namespace fs = std::filesystem;

namespace {

void install_by_link(Console& console, const std::string& label, const std::string& link,
                     bool dry_run, const std::optional<Json>& decoded) {
  std::ostream& out = console.out;
  if (dry_run) {
    out << "🔍 Dry run - would open deep link:\n   " << link << '\n';
    if (decoded) out << "\n   Config (decoded):\n   " << pretty_json(*decoded) << '\n';
    out.flush();
    return;
  }
  out << fmt::format("🚀 Opening {} to install MCP server...\n", label) << "   Deep link: " << link
      << "\n\n";
  out.flush();
  // The link goes to the opener as one argument, so its `%` and `&` reach the
  // application untouched. Only an opener that said so opened it; otherwise
  // the link is the user's to paste, and the install has done its part.
  try {
    if (platform::open_url_and_wait(link, platform::kOpenerWait) == platform::OpenerAnswer::Opened) {
      out << fmt::format("✅ Deep link opened in {}.\n", label)
          << fmt::format("   Follow the prompts in {} to complete installation.\n\n", label);
    } else {
      out << fmt::format("⏳ The opener has not answered yet; {} may still open.\n\n", label);
    }
    out << fmt::format("   If {} doesn't open, copy and paste this URL:\n", label);
  } catch (const std::exception& e) {
    out << fmt::format("⚠️  The deep link was not opened: {}.\n", e.what())
        << fmt::format("   To install into {}, copy and paste this URL into a browser:\n", label);
  }
  out << "   " << link << '\n';
  out.flush();
}

Json lm_studio_config(const McpServerEntry& entry) {
  Json config = Json::object();
  config["args"] = entry.args;
  config["command"] = entry.command;
  return config;
}

// VS Code reads no `mcpServers` in a workspace's file: an entry of the name
// there (an earlier vorn wrote one, or a user following another assistant's
// form) moves to `servers`, where VS Code looks, unless one stands there
// already; either way it leaves `mcpServers`, and so does that map once empty.
std::vector<std::string> move_out_of_mcp_servers(Json& document, const std::string& name) {
  if (!document.is_object()) return {};
  auto old_map = document.find("mcpServers");
  if (old_map == document.end() || !old_map->is_object() || !old_map->contains(name)) return {};
  auto servers = document.find("servers");
  // Servers of another shape are refused as they are, with nothing moved.
  if (servers != document.end() && !servers->is_object()) return {};
  Json old = std::move((*old_map)[name]);
  old_map->erase(name);
  if (old_map->empty()) document.erase(old_map);
  Json& map = document["servers"];
  if (map.is_null()) map = Json::object();
  if (map.contains(name)) {
    return {fmt::format(
        "   ✕ Removing MCP server \"{}\" from mcpServers, which VS Code does not read", name)};
  }
  if (old.is_object() && !old.contains("type")) old["type"] = "stdio";
  map[name] = std::move(old);
  return {fmt::format(
      "   ↪ Moving MCP server \"{}\" from mcpServers, which VS Code does not read, to servers",
      name)};
}

// A workspace's `.vscode/mcp.json` in VS Code's own form: `servers`, each
// entry with its `type`.
JsonInstall workspace_install(const std::string& label, const fs::path& path,
                              const std::string& name, const McpServerEntry& entry) {
  JsonInstall target;
  target.label = label;
  target.path = path;
  target.name = name;
  target.map_key = "servers";
  target.summary_key = "servers";
  target.syntax = util::JsonSyntax::WithComments;
  target.entry = entry.to_json();
  target.entry["type"] = "stdio";
  target.command_line = mcp_command_line;
  const CommandLine line = mcp_command_line(target.entry);
  target.matches = [name, line](const Json& doc) {
    const Json* stored = stored_entry(doc, "servers", name);
    if (!stored || !stored->is_object()) return false;
    auto type = stored->find("type");
    return type != stored->end() && *type == "stdio" && mcp_command_line(*stored) == line;
  };
  target.prepare = [name](Json& doc) { return move_out_of_mcp_servers(doc, name); };
  return target;
}

}  // namespace

fs::path vscode::workspace_config_path(const fs::path& workspace) {
  return workspace / ".vscode" / "mcp.json";
}

fs::path vscode::quillo_config_path() { return home_directory() / ".quillo" / "mcp.json"; }

std::string vscode::install_link(std::string_view scheme, const std::string& name,
                                 const McpServerEntry& entry) {
  Json payload = Json::object();
  payload["name"] = name;
  payload["command"] = entry.command;
  payload["args"] = entry.args;
  return fmt::format("{}:mcp/install?{}", scheme, util::percent_encode(util::json_text(payload)));
}

void vscode::install_file(Console& console, const std::string& label, const fs::path& path,
                          const McpServerEntry& entry, const CommonInstallArgs& args) {
  JsonInstall target = mcp_servers_install(label, path, args.name, entry);
  // The editor reads its `mcp.json` as JSON with comments.
  target.syntax = util::JsonSyntax::WithComments;
  run_json_install(console, target, args);
}

void vscode::install_workspace_file(Console& console, const std::string& label,
                                    const fs::path& workspace, const McpServerEntry& entry,
                                    const CommonInstallArgs& args) {
  run_json_install(
      console, workspace_install(label, workspace_config_path(workspace), args.name, entry), args);
}

vscode::VscodeInstallArgs vscode::VscodeInstallArgs::from_matches(const cli::ArgMatches& m) {
  VscodeInstallArgs a;
  a.common = CommonInstallArgs::from_matches(m);
  if (auto w = cli::optional_text(m, "workspace")) a.workspace = fs::path(*w);
  a.quillo = cli::required_flag(m, "quillo");
  a.file = cli::required_flag(m, "file");
  return a;
}

void vscode::install(Console& console, const VscodeInstallArgs& args) {
  McpServerEntry entry = server_entry(args.common);
  if (args.workspace) {
    install_workspace_file(console, "VS Code (workspace)", *args.workspace, entry, args.common);
  } else if (args.quillo || args.file) {
    install_file(console, "VS Code (Quillo)", quillo_config_path(), entry, args.common);
  } else {
    install_by_link(console, "VS Code", install_link("vscode", args.common.name, entry),
                    args.common.dry_run, std::nullopt);
  }
}

vscode_insiders::VscodeInsidersInstallArgs vscode_insiders::VscodeInsidersInstallArgs::from_matches(
    const cli::ArgMatches& m) {
  VscodeInsidersInstallArgs a;
  a.common = CommonInstallArgs::from_matches(m);
  if (auto w = cli::optional_text(m, "workspace")) a.workspace = fs::path(*w);
  a.file = cli::required_flag(m, "file");
  return a;
}

void vscode_insiders::install(Console& console, const VscodeInsidersInstallArgs& args) {
  McpServerEntry entry = server_entry(args.common);
  if (args.workspace) {
    vscode::install_workspace_file(console, "VS Code Insiders (workspace)", *args.workspace, entry,
                                   args.common);
  } else if (args.file) {
    vscode::install_file(console, "VS Code Insiders (Quillo)", vscode::quillo_config_path(), entry,
                         args.common);
  } else {
    install_by_link(console, "VS Code Insiders",
                    vscode::install_link("vscode-insiders", args.common.name, entry),
                    args.common.dry_run, std::nullopt);
  }
}

std::string lm_studio::install_link(const std::string& name, const McpServerEntry& entry) {
  return fmt::format(
      "lmstudio://add_mcp?name={}&config={}", util::percent_encode(name),
      util::percent_encode(util::base64_encode(util::json_text(lm_studio_config(entry)))));
}

void lm_studio::install(Console& console, const CommonInstallArgs& args) {
  McpServerEntry entry = server_entry(args);
  install_by_link(console, "LM Studio", install_link(args.name, entry), args.dry_run,
                  lm_studio_config(entry));
}

}  // namespace vorn::commands::mcp_install
