// Codex keeps its servers in TOML. The file is edited as text, so that every
// comment and layout choice of the user survives: a registration is found by
// its table header, appended at the end, and with --force cut out first.
#include <fmt/format.h>

#include "commands/mcp/install/launch.hpp"
#include "commands/mcp/install/targets.hpp"
#include "util/text.hpp"

namespace vorn::commands::mcp_install::codex {

namespace fs = std::filesystem;

namespace {

std::string header_of(const std::string& name) { return fmt::format("[mcp_servers.{}]", name); }

// The text without white space at its end.
std::string_view trim_end(std::string_view text) {
  std::string_view kept = trim_unicode(text);
  if (kept.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(kept.data() - text.data()) + kept.size());
}

std::string append_block(std::string_view text, const std::string& name,
                         const McpServerEntry& entry) {
  return std::string(trim_end(text)) + "\n" + render_server_block(name, entry);
}

// The name becomes a bare TOML key: anything else would make a table that
// Codex can no longer read, or one the header search would not find again.
void check_name(const std::string& name) {
  bool bare = !name.empty();
  for (unsigned char c : name) {
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_') bare = false;
  }
  if (!bare) {
    throw InstallError(fmt::format(
        "Invalid server name '{}' for Codex: use only letters, digits, '-' and '_'", name));
  }
}

}  // namespace

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::vector<std::string> quote_toml_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(toml_string(a));
  return out;
}

fs::path config_path() { return home_directory() / ".codex" / "config.toml"; }

std::string render_server_block(const std::string& name, const McpServerEntry& entry) {
  return fmt::format("{}\ncommand = {}\nargs = [{}]\n", header_of(name), toml_string(entry.command),
                     fmt::join(quote_toml_args(entry.args), ", "));
}

bool server_block_matches(std::string_view text, const std::string& name,
                          const McpServerEntry& entry) {
  const std::string header = header_of(name);
  auto start = text.find(header);
  if (start == std::string_view::npos) return false;
  auto end = text.find("\n[", start + 1);
  std::string_view section =
      text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  return section.find(fmt::format("command = {}", toml_string(entry.command))) !=
         std::string_view::npos;
}

std::string add_server_block(const std::optional<std::string>& existing, const std::string& name,
                             const McpServerEntry& entry) {
  if (!existing) return render_server_block(name, entry);
  if (existing->find(header_of(name)) != std::string::npos) {
    throw InstallError(fmt::format(
        "Server '{}' already exists in configuration. Use --force to overwrite.", name));
  }
  return append_block(*existing, name, entry);
}

std::string replace_server_block(const std::optional<std::string>& existing,
                                 const std::string& name, const McpServerEntry& entry) {
  if (!existing) return render_server_block(name, entry);
  const std::string header = header_of(name);
  if (existing->find(header) == std::string::npos) return append_block(*existing, name, entry);
  std::string kept;
  bool skipping = false;
  for (std::string_view line : split_lines(*existing)) {
    if (line.substr(0, header.size()) == header) {
      skipping = true;
    } else if (skipping && (line.empty() || line.front() != '[')) {
      // a key, comment or blank line of the table being cut out
    } else {
      kept.append(line).append("\n");
      skipping = false;
    }
  }
  return append_block(kept, name, entry);
}

void install(Console& console, const CommonInstallArgs& args) {
  fs::path path = config_path();
  McpServerEntry entry = resolve_server_command(args.executable);
  check_name(args.name);
  std::optional<std::string> existing;
  if (file_exists(path)) {
    try {
      existing = current_text(path);
    } catch (const std::exception&) {
      std::throw_with_nested(InstallError("Failed to read existing config"));
    }
  }
  if (server_block_matches(existing.value_or(""), args.name, entry) && !args.force) {
    print_already_installed(console, args.name);
    return;
  }
  std::string new_text = args.force ? replace_server_block(existing, args.name, entry)
                                    : add_server_block(existing, args.name, entry);
  if (!show_changes_and_confirm(console, "Codex", path, existing.value_or(""), new_text,
                                args.confirm, args.dry_run)) {
    if (!args.dry_run) print_cancelled(console);
    return;
  }
  if (file_exists(path)) {
    fs::path backup = backup_config(path, "Failed to create backup", "toml");
    console.out << "📋 Created backup: " << backup.string() << '\n';
  }
  write_config_text(path, new_text, "Failed to create configuration directory",
                    "Failed to write configuration");
  print_install_success(console, "Codex", path, args.name);
}

}  // namespace vorn::commands::mcp_install::codex
