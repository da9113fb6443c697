// How an assistant starts vorn's server: through a package runner (npx,
// bunx) or an installed executable; and the two questions the project
// installer settles before it writes a shared file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "cli/enums.hpp"
#include "commands/mcp_install/common.hpp"

namespace vorn::commands::mcp_install {

inline constexpr const char* kPackageSpec = "@vexa-vyrel/vorn@latest";

enum class InstallMethod { Other, NodePackage, Homebrew, WindowsPackageManager, SystemPackage };

McpServerEntry resolve_server_command(const std::optional<std::filesystem::path>& executable);
// The entry of resolve_server_command for `--executable`, with the headset of
// `-d` (with_device).
McpServerEntry server_entry(const CommonInstallArgs& args);
std::filesystem::path find_vorn_executable(const std::optional<std::filesystem::path>& executable);
McpServerEntry path_server_entry(const std::filesystem::path& executable);
McpServerEntry npx_server_entry();
McpServerEntry bunx_server_entry();
McpServerEntry entry_for_command_type(cli::CommandType type);

bool running_under_bun();
InstallMethod detect_install_method();
bool installed_as_node_package();
// The path checks of detect_install_method, on a given executable path
// (nothing when it is unknown); the environment is checked first by the
// caller.
InstallMethod install_method_of_path(const std::optional<std::string>& executable);

bool is_interactive_terminal();
cli::CommandType prompt_command_type(Console& console, std::optional<cli::CommandType> given,
                                     bool confirm, bool interactive);

// Whether the dot-file name is used, and a warning for the caller to print.
std::pair<bool, std::optional<std::string>> choose_project_config_file(
    const std::filesystem::path& project, std::optional<bool> dotfile);
std::filesystem::path project_config_path(const std::filesystem::path& project, bool dotfile);

}  // namespace vorn::commands::mcp_install
