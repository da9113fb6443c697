// The installers of `vorn mcp install`, one per target, and the folders they
// look in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/enums.hpp"
#include "cli/matches.hpp"
#include "commands/mcp_install/common.hpp"

namespace vorn::commands::mcp_install {

// $HOME (else the user database), or "Could not determine home directory".
std::filesystem::path home_directory();
// The per-user folder where desktop programs keep their settings
// ($XDG_CONFIG_HOME, else ~/.config); the home folder must be known too.
std::filesystem::path roaming_directory();

namespace claude_desktop {
std::filesystem::path config_path();
void install(Console& console, const CommonInstallArgs& args);
}  // namespace claude_desktop

namespace windsurf {
std::filesystem::path config_path();
void install(Console& console, const CommonInstallArgs& args);
}  // namespace windsurf

namespace antigravity {
std::filesystem::path config_path();
void install(Console& console, const CommonInstallArgs& args);
}  // namespace antigravity

namespace android_studio {
struct AndroidStudioInstallArgs {
  CommonInstallArgs common;
  std::optional<std::string> version;
  static AndroidStudioInstallArgs from_matches(const cli::ArgMatches& m);
};
inline constexpr const char* kFallbackVersion = "AndroidStudio2024.2";
// The qualifying version folders of the Google folder, in listing order.
std::vector<std::filesystem::path> find_version_dirs(const std::filesystem::path& google);
std::filesystem::path config_path(const std::optional<std::string>& version);
void install(Console& console, const AndroidStudioInstallArgs& args);
}  // namespace android_studio

namespace zed {
std::filesystem::path config_path();
Json server_value(const McpServerEntry& entry);
bool server_matches(const Json& settings, const std::string& name, const McpServerEntry& entry);
void install(Console& console, const CommonInstallArgs& args);
}  // namespace zed

namespace project {
struct ProjectInstallArgs {
  CommonInstallArgs common;
  std::optional<std::filesystem::path> project;
  std::optional<bool> dotfile;
  std::optional<cli::CommandType> command_type;
  static ProjectInstallArgs from_matches(const cli::ArgMatches& m);
};
void install(Console& console, const ProjectInstallArgs& args);
}  // namespace project

// The record of the targets whose only own option is `--workspace`.
struct WorkspaceInstallArgs {
  CommonInstallArgs common;
  std::optional<std::filesystem::path> workspace;
  static WorkspaceInstallArgs from_matches(const cli::ArgMatches& m);
};

namespace vscode {
struct VscodeInstallArgs {
  CommonInstallArgs common;
  std::optional<std::filesystem::path> workspace;
  bool quillo = false;
  bool file = false;
  static VscodeInstallArgs from_matches(const cli::ArgMatches& m);
};
std::filesystem::path workspace_config_path(const std::filesystem::path& workspace);
std::filesystem::path quillo_config_path();
std::string install_link(std::string_view scheme, const std::string& name,
                         const McpServerEntry& entry);
// The Quillo file, in the `mcpServers` form.
void install_file(Console& console, const std::string& label, const std::filesystem::path& path,
                  const McpServerEntry& entry, const CommonInstallArgs& args);
// `.vscode/mcp.json` of the workspace, in VS Code's own form: the entry under
// `servers`, with `"type": "stdio"`.
void install_workspace_file(Console& console, const std::string& label,
                            const std::filesystem::path& workspace, const McpServerEntry& entry,
                            const CommonInstallArgs& args);
void install(Console& console, const VscodeInstallArgs& args);
}  // namespace vscode

namespace vscode_insiders {
struct VscodeInsidersInstallArgs {
  CommonInstallArgs common;
  std::optional<std::filesystem::path> workspace;
  bool file = false;
  static VscodeInsidersInstallArgs from_matches(const cli::ArgMatches& m);
};
void install(Console& console, const VscodeInsidersInstallArgs& args);
}  // namespace vscode_insiders

namespace lm_studio {
std::string install_link(const std::string& name, const McpServerEntry& entry);
void install(Console& console, const CommonInstallArgs& args);
}  // namespace lm_studio

namespace gemini_cli {
std::filesystem::path config_path();
std::filesystem::path workspace_config_path(const std::filesystem::path& dir);
// The report's last line: the same registration through Gemini's own
// command, its command and arguments in single quotes for a shell.
std::string cli_alternative(const std::string& name, const McpServerEntry& entry);
void install(Console& console, const WorkspaceInstallArgs& args);
}  // namespace gemini_cli

namespace cursor {
std::filesystem::path config_path();
std::filesystem::path workspace_config_path(const std::filesystem::path& dir);
McpServerEntry path_server_entry(const std::filesystem::path& executable);
void install(Console& console, const WorkspaceInstallArgs& args);
}  // namespace cursor

namespace opencode {
std::filesystem::path config_path();
std::filesystem::path workspace_config_path(const std::filesystem::path& dir);
// The file OpenCode reads of `json` (an `opencode.json`): `opencode.jsonc`
// beside it where that is there and `json` is not.
std::filesystem::path file_in_use(const std::filesystem::path& json);
void install(Console& console, const WorkspaceInstallArgs& args);
}  // namespace opencode

namespace codex {
std::filesystem::path config_path();
// A TOML basic string: backslashes doubled, quotes and control characters
// escaped.
std::string toml_string(std::string_view text);
std::vector<std::string> quote_toml_args(const std::vector<std::string>& args);
std::string render_server_block(const std::string& name, const McpServerEntry& entry);
// The command line of the server's table in a text that reads as TOML:
// `command`, then the strings of `args`; nothing when there is no such table.
std::optional<CommandLine> server_command_line(std::string_view text, const std::string& name);
bool server_block_matches(std::string_view text, const std::string& name,
                          const McpServerEntry& entry);
std::string add_server_block(const std::optional<std::string>& existing, const std::string& name,
                             const McpServerEntry& entry);
std::string replace_server_block(const std::optional<std::string>& existing,
                                 const std::string& name, const McpServerEntry& entry);
// Throws InstallError unless `new_text` (to be written to `path`) reads as
// TOML and holds the server's table under `mcp_servers`; the error names the
// problem of `existing` when that text did not read either.
void check_new_text(const std::optional<std::string>& existing, std::string_view new_text,
                    const std::filesystem::path& path, const std::string& name);
// The text as the change display shows it: every value that may be a secret
// by its key (util::secret_shown: `bearer_token = …`, the values of
// `[mcp_servers.x.env]`, `env.KEY = …`, `env = { KEY = … }`, also inside an
// inline table or array; a server's name below `mcp_servers` never counts)
// written as "…", each further line of such a value as "…", every line of
// such a table that holds no key as "…" (its comments too, and a comment
// after a value in it), every string in the words util::shown_word shows and
// an array's in those of util::shown_words, and the rest as it was.
std::string with_values_hidden(std::string_view text);
void install(Console& console, const CommonInstallArgs& args);
}  // namespace codex

namespace claude_code {
struct ClaudeCodeInstallArgs {
  CommonInstallArgs common;
  bool execute = false;
  static ClaudeCodeInstallArgs from_matches(const cli::ArgMatches& m);
};
// The `claude mcp add` line, quoted for a shell (util::shell_word).
std::string display_line(const std::string& name, const McpServerEntry& entry);
void install(Console& console, const ClaudeCodeInstallArgs& args);
}  // namespace claude_code

}  // namespace vorn::commands::mcp_install
