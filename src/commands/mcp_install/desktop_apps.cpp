// Claude Desktop, Windsurf and Antigravity: one `mcpServers` file per user,
// edited by the standard sequence; they differ only in the file and label.
#include "commands/mcp_install/launch.hpp"
#include "commands/mcp_install/targets.hpp"

namespace vorn::commands::mcp_install {

namespace {

void install_into(Console& console, const CommonInstallArgs& args, const char* label,
                  const std::filesystem::path& path) {
  McpServerEntry entry = server_entry(args);
  run_json_install(console, mcp_servers_install(label, path, args.name, entry), args);
}

}  // namespace

std::filesystem::path claude_desktop::config_path() {
  return roaming_directory() / "Claude" / "claude_desktop_config.json";
}

void claude_desktop::install(Console& console, const CommonInstallArgs& args) {
  install_into(console, args, "Claude Desktop", config_path());
}

std::filesystem::path windsurf::config_path() {
  return home_directory() / ".codeium" / "windsurf" / "mcp_config.json";
}

void windsurf::install(Console& console, const CommonInstallArgs& args) {
  install_into(console, args, "Windsurf", config_path());
}

std::filesystem::path antigravity::config_path() {
  return home_directory() / ".gemini" / "antigravity" / "mcp_config.json";
}

void antigravity::install(Console& console, const CommonInstallArgs& args) {
  install_into(console, args, "Antigravity", config_path());
}

}  // namespace vorn::commands::mcp_install
