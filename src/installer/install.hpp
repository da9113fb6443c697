// Installing one tool of the catalog: the existing-install checks, the
// install location, the download into <tools dir>/downloads, the installer of
// the package kind, the manifest record and the install-progress file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "api/token.hpp"
#include "installer/catalog.hpp"
#include "installer/manifest.hpp"
#include "platform/file_lock.hpp"

namespace vorn::installer {

enum class ReleaseChannel : std::uint8_t { Staged, Alpha, Live };
std::string_view release_channel_text(ReleaseChannel c);
// No text is Live; "staged", "alpha", "live" in any ASCII case; else throws
// InstallError "Invalid --channel value".
ReleaseChannel parse_release_channel(const std::optional<std::string>& text);

struct InstallFlags {
  bool force = false;
  bool connections_explicit = false;
  bool elevate = false;
  std::uint8_t connections = 4;
};

// Installs of one tool take turns: they would share the download, the install
// directory, the progress file and the manifest. The lock is the change lock
// of the tool's progress file (install_progress_path), which only the holder
// writes; `downloads` is made on the way. Held from construction to
// destruction; throws the file system's error. An install kept waiting says
// so as every change lock does: "Waiting for another vorn run to finish
// changing <progress file>…".
class InstallLock {
 public:
  InstallLock(const std::filesystem::path& downloads, const std::string& key);
  ~InstallLock();
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

 private:
  std::string key_;
  platform::FileChangeLock lock_;
};

// The count asked for (0 is 1, above 16 is 16), else the environment or the
// settings, each explicit; else 4, not explicit.
std::pair<std::uint8_t, bool> resolve_download_connections(std::optional<std::uint8_t> connections);

PackageKind package_kind_for(const KnownTool& tool, const std::optional<std::string>& file_name,
                             const std::filesystem::path& path, ToolPlatform platform = kCurrentPlatform);

// Prunes the manifest under its lock (ToolManifest::update) and returns it;
// when it cannot be locked or saved, what could be read, pruned in memory.
// A manifest that cannot be read fails it (ManifestError, Unreadable).
ToolManifest prune_stale_install_entries();
// The same against the given catalog entries.
ToolManifest prune_stale_install_entries(const std::vector<KnownTool>& catalog);
// Adds the record to the manifest as it stands now (ToolManifest::update),
// keeping what other runs recorded meanwhile. Throws ManifestError.
void record_install(const InstalledTool& tool);
// Removes the install directory (or a link standing there) before an
// installer that is not staged; failures are ignored.
void remove_previous_install(const std::filesystem::path& dir);
// True when the tool counts as installed (lines printed on standard output).
bool check_existing_install(const KnownTool& tool, const std::string& key, const ToolManifest& manifest,
                            const std::string& version, bool force);
// The tool's system locations for a platform: the Windows paths on Windows,
// the /Applications paths on macOS, none on Linux.
std::vector<std::filesystem::path> system_locations(const KnownTool& tool, ToolPlatform platform);
// (directory, is system). Throws the configuration directory's error.
std::pair<std::filesystem::path, bool> choose_install_dir(const KnownTool& tool, bool elevate,
                                                          ToolPlatform platform = kCurrentPlatform);
std::filesystem::path system_install_path_or(const KnownTool& tool, const std::filesystem::path& fallback,
                                             ToolPlatform platform = kCurrentPlatform);

// The two roads of install_tool for a catalog entry with a fixed download
// address or a build in the internal blob storage (fetched with `strandel`).
// `key` names the manifest record and the install-progress file.
void install_from_static_url(const KnownTool& tool, const std::string& key, ToolPlatform platform,
                             const std::string& version, const InstallFlags& flags);
void install_from_blob_store(const KnownTool& tool, const std::string& key, ToolPlatform platform,
                             const std::string& version, const InstallFlags& flags);

// Throws InstallError (causes nested) or the errors of the steps it runs.
void install_tool(const std::string& name, const std::optional<std::string>& channel,
                  const std::optional<api::Token>& token, std::optional<std::uint8_t> connections,
                  bool force, bool elevate);

}  // namespace vorn::installer
