// The installers of `vorn mcp install`, one per target, and the folders they
// look in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/enums.hpp"
#include "cli/matches.hpp"
#include "commands/mcp/install/common.hpp"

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

}  // namespace vorn::commands::mcp_install
