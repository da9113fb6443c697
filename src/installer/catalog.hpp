// The catalog of developer tools the program can install: where each tool's
// builds come from per host platform, which installer kind each download is,
// where a copy installed by other means usually lives and how to recognise
// it; and the lookup of an installed tool through the manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "installer/handlers.hpp"
#include "platform/opened_program.hpp"

namespace vorn::installer {

enum class ToolPlatform : std::uint8_t { MacOsArm64, MacOsX64, WindowsX64, LinuxX64, LinuxArm64 };
inline constexpr ToolPlatform kCurrentPlatform = ToolPlatform::LinuxX64;
std::string_view platform_text(ToolPlatform p);

struct CoreApplication {
  std::map<ToolPlatform, std::string> app_ids;
};
struct StaticUrls {
  std::string version;
  std::map<ToolPlatform, std::string> urls;
};
struct BlobStore {
  std::string version;
  std::string base_path;
  std::map<ToolPlatform, std::string> paths;
  std::string file_name;
};
using ToolSource = std::variant<CoreApplication, StaticUrls, BlobStore>;

struct AppBundle {
  std::string name;
};
struct Binaries {
  std::map<ToolPlatform, std::string> names;
};
struct Named {
  std::string name;
};
struct Unspecified {};
using EntryPoint = std::variant<AppBundle, Binaries, Named, Unspecified>;

struct KnownTool {
  std::string key;
  std::string display_name;
  std::string description;
  std::vector<std::string> aliases;
  ToolSource source;
  std::map<ToolPlatform, PackageKind> package_kinds;
  EntryPoint entry_point;
  std::string install_dir_name;
  std::vector<std::string> system_install_paths;
  std::vector<std::string> artifact_prefixes;
  std::optional<std::string> executable;
};

struct SystemInstall {
  std::filesystem::path path;
  std::optional<std::string> version;
};

// The base address that replaces the download hosts of the catalog's fixed
// builds (their paths stay), for serving tools from elsewhere.
inline constexpr const char* kToolsDownloadUrlVariable = "VORN_TOOLS_DOWNLOAD_URL";

std::vector<KnownTool> known_tools();
// By key or alias, ASCII letters in any case; the first match that has a
// build for `platform`, else the first match.
std::optional<KnownTool> find_known_tool(std::string_view name, ToolPlatform platform = kCurrentPlatform);
bool supports_platform(const KnownTool& tool, ToolPlatform platform);
std::vector<ToolPlatform> supported_platforms(const KnownTool& tool);
std::optional<std::string> static_url_for(const KnownTool& tool, ToolPlatform platform);
// (base path, platform path, file name)
std::optional<std::tuple<std::string, std::string, std::string>> blob_store_location_for(
    const KnownTool& tool, ToolPlatform platform);
// The version of a fixed build: one leading lowercase "v" dropped.
std::optional<std::string> source_version(const KnownTool& tool);

// Dotted versions ranked number by number; parts without leading digits are
// dropped, missing parts count as 0.
int compare_dotted_versions(std::string_view a, std::string_view b);

std::optional<std::pair<std::string, std::filesystem::path>> highest_version_dir(
    const std::filesystem::path& dir);
std::optional<std::string> windows_file_version(const std::filesystem::path& dir,
                                                const std::optional<std::string>& executable);
std::optional<SystemInstall> find_system_install(const KnownTool& tool);
std::optional<SystemInstall> find_hub_install(const KnownTool& tool);

struct HubPackageMatch {
  std::filesystem::path path;
  std::string name;
  std::string category;
  bool operator==(const HubPackageMatch&) const = default;
};
std::optional<std::filesystem::path> hub_packages_dir();
std::optional<HubPackageMatch> find_hub_tool_package(const std::filesystem::path& packages,
                                                     const std::vector<std::string>& prefixes);
std::optional<HubPackageMatch> find_hub_archive(const std::filesystem::path& packages,
                                                const std::vector<std::string>& names);

// The installed program when the manifest records `tool_id` at the catalog's
// version and the file exists. Never throws.
std::optional<std::filesystem::path> find_installed_tool(const std::string& tool_id,
                                                         const std::string& executable);

// An installed program (as find_installed_tool gives it) held for running
// (platform::OpenedProgram): checked from the tools folder down when it lies
// there, as every install on this platform does, else from its own folder.
// Throws platform::Refusal naming what another user may have changed, or
// platform::FsError.
platform::OpenedProgram open_installed_program(const std::filesystem::path& program);

}  // namespace vorn::installer
