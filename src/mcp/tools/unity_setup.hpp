// The Unity set-up tool: Unity editor versions and the editors Unity Hub has
// installed, the editor's built-in packages, the URP-blank template of the
// Unity package registry, the skeleton of a new project, the auto-run marker
// and the check report, and the tool that ties them together.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mcp/router.hpp"
#include "util/error.hpp"

namespace vorn::mcp::tools::unity_setup {

// The setup script the tool writes into Assets/Editor/.
extern const std::string_view SETUP_SCRIPT;

enum class UnityReleaseType { Alpha, Beta, Final, Patch };

struct UnityVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  UnityReleaseType release_type = UnityReleaseType::Final;
  std::uint32_t build = 0;

  // "2022.3.15f1"; the failure text names what is wrong.
  static std::variant<UnityVersion, std::string> parse(std::string_view text);
  std::string text() const;
  auto operator<=>(const UnityVersion&) const = default;
};

inline constexpr UnityVersion MIN_UNITY_VERSION{2022, 3, 15, UnityReleaseType::Final, 1};

struct UnityEditorInstall {
  UnityVersion version;
  std::filesystem::path exe_path;
};

// Where Unity Hub keeps its editors, and the editor program inside one
// editor's folder.
std::filesystem::path unity_hub_editor_dir();
std::filesystem::path editor_exe_in(const std::filesystem::path& editor_dir);

// The editors in a folder listing, in listing order: names that are versions
// and whose editor program is a file.
std::vector<UnityEditorInstall> scan_unity_editors(const std::filesystem::path& folder);

std::variant<std::pair<std::uint32_t, std::uint32_t>, std::string> parse_unity_major_minor(
    std::string_view text);
std::variant<std::array<std::uint32_t, 3>, std::string> parse_template_semver(
    std::string_view text);

// The registry's version entries: version text → the Unity release it needs
// at least ("unity", absent when the entry has none).
using TemplateVersions = std::map<std::string, std::optional<std::string>>;
std::optional<std::string> latest_compatible_template_version(const TemplateVersions& versions,
                                                              std::uint32_t editor_major,
                                                              std::uint32_t editor_minor);

// The newest installed editor, at least MIN_UNITY_VERSION, or the text that
// says why there is none.
std::variant<UnityEditorInstall, std::string> find_unity_editor();

using PackageMap = std::map<std::string, std::string>;

class EditorManifestError : public Error {
 public:
  enum class Kind { NotFound, Read, Parse };
  EditorManifestError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

std::filesystem::path editor_manifest_path(const std::filesystem::path& install_dir);
// The editor's built-in modules (com.unity.modules.*) and their versions.
// Throws EditorManifestError.
PackageMap read_builtin_modules(const std::filesystem::path& install_dir);

using PackageRows = std::vector<std::pair<std::string, std::string>>;
const PackageRows& required_packages();
const PackageRows& optional_packages();
// The display names of the rows whose id is one of the installed packages.
std::vector<std::string> installed_optional_packages(const std::set<std::string>& installed,
                                                     const PackageRows& rows);

class UnityTemplateError : public Error {
 public:
  enum class Kind { Fetch, HttpStatus, Parse, Registry, NoVersions, Incompatible };
  UnityTemplateError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The registry's base address ($VORN_UNITY_REGISTRY_URL replaces it), its
// host name, and the template document's address.
std::string unity_registry_url();
std::string unity_registry_host();
std::string urp_template_address();

// The dependencies of the newest URP-blank template made for the editor's
// release, from a cache of 32 entries that keeps each for 24 hours. Throws
// UnityTemplateError.
PackageMap fetch_urp_template_manifest(std::uint32_t major, std::uint32_t minor);
// Empties the cache (tests).
void clear_template_cache();

// Either nothing or the text that says what failed.
using Outcome = std::optional<std::string>;

std::variant<bool, std::string> dir_is_empty(const std::filesystem::path& dir);
Outcome scaffold_unity_project(const std::filesystem::path& root, const UnityVersion& version,
                               const PackageMap& deps);
Outcome write_autorun_marker(const std::filesystem::path& root);
// The report, or the failure text.
ToolOutcome check_unity_project(const std::string& project_path);

// The manifest text of a new project: {"dependencies": {...}}, sorted keys.
std::string manifest_json(const PackageMap& deps);

ToolRoute vorn_unity_setup_route();

}  // namespace vorn::mcp::tools::unity_setup
