/*
 * Takes a catalog tool from its name to a recorded install. install_tool finds the entry, checks
 * the platform, settles the connection count and picks a road by the kind of source: core
 * application, fixed address or blob store. The static and blob roads keep one order: take the
 * InstallLock, prune the manifest, look for an existing install, download, then finish_install.
 * The lock comes before the manifest is read, so a run that had to wait sees what the earlier run
 * recorded. The manifest record and the progress file share one key, and the progress state is
 * moved on while the lock is held.
 */
#include "installer/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "installer/download.hpp"
#include "installer/install_progress.hpp"
#include "installer/progress.hpp"
#include "installer/release.hpp"
#include "platform/atomic_file.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallLog = "vorn_lib::core::tools";

void print(const std::string& text) {
  print_install_text(text);
}

// The steps after the download: the installer of the package kind, then the
// manifest record, which is made only once the install is complete and in
// place.
void finish_install(const KnownTool& tool, const std::string& key, ToolPlatform platform,
                    const std::string& version, const InstallFlags& flags, const PackageFile& downloaded,
                    const std::string& file_name, const std::optional<std::string>& checksum) {
  const PackageKind kind = package_kind_for(tool, file_name, downloaded.path, platform);
  auto [dir, is_system] = choose_install_dir(tool, flags.elevate, platform);
  // The staged kinds swap the old install out themselves once the new one is whole, so removing it
  // here would lose it if the install then failed. The platform installers write straight into
  // `dir`, so for them it is cleared first.
  if (!installs_through_staging(kind)) remove_previous_install(dir);
  install_with_progress(downloaded, dir, tool.display_name, kind, flags.elevate);
  // The order from here matters: an installer that throws leaves no manifest record, and the
  // progress file says complete only after the record is saved. The download is discarded last, so
  // an error in an earlier step leaves it in place.
  record_install(InstalledTool::create(key, tool.display_name, version, std::nullopt, dir, file_name, checksum));
  write_install_complete(key);
  platform::discard_entry(downloaded.path);
  print(fmt::format("\nSuccessfully installed {} {} to {}\n", tool.display_name, version, dir.string()));
}

}  // namespace

void install_from_static_url(const KnownTool& tool, const std::string& key, ToolPlatform platform,
                             const std::string& version, const InstallFlags& flags) {
  auto url = static_url_for(tool, platform);
  if (!url) {
    throw InstallError(fmt::format("No download URL for {} on {}", tool.display_name, platform_text(platform)));
  }
  print(fmt::format("{} {} for {}...\n", tool.display_name, version, platform_text(platform)));
  const fs::path downloads = tools_dir() / "downloads";
  InstallLock lock(downloads, key);
  ToolManifest manifest = prune_stale_install_entries();
  if (check_existing_install(tool, key, manifest, version, flags.force)) return;
  // The name is what follows the last slash: "a/b/tool.zip" gives "tool.zip", and an address
  // without a slash is taken whole. It decides the package kind when the catalog sets none, and
  // goes into the manifest record.
  auto slash = url->rfind('/');
  const std::string file_name = slash == std::string::npos ? *url : url->substr(slash + 1);
  std::optional<std::string> checksum;
  // A record can be found here only under `force`, since check_existing_install has otherwise
  // returned true for it. Its checksum is used for the same version alone; another version's
  // package would have a different one.
  if (const InstalledTool* e = manifest.get(key); e && e->version == version) checksum = e->checksum;
  update_install_state(key, InstallState::Downloading, version);
  auto progress = install_progress_reporter(key, version);
  DownloadResult result = download_artifact(file_name, checksum, progress, *url, downloads,
                                            flags.connections, flags.connections_explicit);
  update_install_state(key, InstallState::Extracting, version);
  // PackageFile keeps just the descriptor's number, so `result` has to stay in scope until
  // finish_install returns. With no open file the number is -1 and the installers go by the path.
  const PackageFile downloaded(result.path, result.file ? result.file->get() : -1);
  finish_install(tool, key, platform, version, flags, downloaded, file_name, result.md5);
}

void install_from_blob_store(const KnownTool& tool, const std::string& key, ToolPlatform platform,
                             const std::string& version, const InstallFlags& flags) {
  auto location = blob_store_location_for(tool, platform);
  if (!location) {
    throw InstallError(fmt::format("No Strandel artifact is configured for {} on {}", tool.display_name,
                                   platform_text(platform)));
  }
  const auto& [base_path, path, file_name] = *location;
  print(fmt::format("{} {} for {}...\n", tool.display_name, version, platform_text(platform)));
  const fs::path downloads = tools_dir() / "downloads";
  try {
    // InstallLock makes this directory too; making it here first gives a failure an InstallError
    // that names the directory, with the cause nested.
    platform::create_directories(downloads, 0755);
  } catch (...) {
    std::throw_with_nested(
        InstallError(fmt::format("Failed to create Strandel download directory at {}", downloads.string())));
  }
  InstallLock lock(downloads, key);
  ToolManifest manifest = prune_stale_install_entries();
  if (check_existing_install(tool, key, manifest, version, flags.force)) return;
  const fs::path destination = downloads / file_name;
  const std::string blob = base_path + "/" + path;
  // This road has no byte reporter: the progress record stays in the downloading state, with the
  // counts it already had, until the child process has ended.
  update_install_state(key, InstallState::Downloading, version);
  print(fmt::format("Downloading {} from Strandel...\n", tool.display_name));
  platform::ProcessResult run;
  // strandel writes the file itself, so where no other user can reach it
  // (platform::ChildOutput); vorn takes it into place once complete.
  std::optional<platform::ChildOutput> file;
  try {
    // Built inside the try, so a failure to prepare the output file is reported like a failure to
    // start the program. The object itself is declared outside, because commit() is called on it
    // after the run.
    file.emplace(destination, ".vorn_download", platform::Flush::Unsynced);
    platform::ProcessOptions o;
    o.argv = {"strandel",
              "get",
              blob,
              file->for_child(),
              "--threads",
              std::to_string(flags.connections),
              "--overwrite_local_path"};
    run = platform::run_process(o);
  } catch (...) {
    std::throw_with_nested(InstallError(fmt::format("Failed to start strandel download for {}", blob)));
  }
  if (!run.success()) {
    // A run ended by a signal is shown as the negative signal number, so signal 9 reads as -9 and
    // cannot be confused with exit code 9.
    const int code = run.signal ? -*run.signal : run.exit_code;
    throw InstallError(fmt::format("strandel get failed for {} with exit code {}", blob, code));
  }
  // The file as it was checked when taken into place is what gets installed:
  // its name may lead elsewhere by now.
  platform::FileHandle fetched;
  try {
    fetched = file->commit();
  } catch (const platform::FsError&) {
    std::throw_with_nested(InstallError(fmt::format("strandel get failed for {}", blob)));
  }
  update_install_state(key, InstallState::Extracting, version);
  // The descriptor is borrowed from `fetched`, which must outlive finish_install. No checksum is
  // recorded on this road, hence the nullopt below.
  const PackageFile downloaded(destination, fetched.get());
  finish_install(tool, key, platform, version, flags, downloaded, file_name, std::nullopt);
}

// The lambda makes both directories before the lock is built, as the lock belongs to the progress
// file inside the second one. install_lock_taken runs in the body, when the lock is already held,
// because it may write a fresh progress record. If taking the lock throws, the destructor does not
// run, so nothing is released that was not taken.
InstallLock::InstallLock(const fs::path& downloads, const std::string& key)
    : key_(key), lock_([&] {
        platform::create_directories(downloads, 0755);
        const fs::path record = install_progress_path(key);
        platform::create_directories(record.parent_path(), 0700);
        return record;
      }()) {
  install_lock_taken(key_);
}

// The body runs before the member lock_ is destroyed. The hold on the progress file and the record
// kept for the signal path are therefore dropped while other runs are still shut out.
InstallLock::~InstallLock() { install_lock_released(key_); }

std::string_view release_channel_text(ReleaseChannel c) {
  switch (c) {
    case ReleaseChannel::Staged: return "Staged";
    case ReleaseChannel::Alpha: return "Alpha";
    case ReleaseChannel::Live: return "Live";
  }
  return "Live";
}

ReleaseChannel parse_release_channel(const std::optional<std::string>& text) {
  if (!text) return ReleaseChannel::Live;
  const std::string low = ascii_lower(*text);
  if (low == "live") return ReleaseChannel::Live;
  if (low == "alpha") return ReleaseChannel::Alpha;
  if (low == "staged") return ReleaseChannel::Staged;
  throw InstallError("Invalid --channel value");
}

std::pair<std::uint8_t, bool> resolve_download_connections(std::optional<std::uint8_t> connections) {
  if (connections) return {std::clamp<std::uint8_t>(*connections, 1, 16), true};
  config::Settings settings;
  try {
    // A load that throws leaves the default-constructed settings, so a broken settings file does
    // not stop the install and the lookup below still runs.
    settings = config::Settings::load();
  } catch (const std::exception&) {
  }
  if (auto n = config::configured_download_connections(settings)) return {*n, true};
  return {4, false};
}

PackageKind package_kind_for(const KnownTool& tool, const std::optional<std::string>& file_name,
                             const fs::path& path, ToolPlatform platform) {
  // The catalog's kind for the platform wins over any name. Without it the file name decides, then
  // the path; a path that is not valid UTF-8 is replaced by "download", which has no known ending
  // and so counts as Binary.
  if (auto it = tool.package_kinds.find(platform); it != tool.package_kinds.end()) return it->second;
  if (file_name) return package_kind_from_name(*file_name);
  const std::string text = path.string();
  return package_kind_from_name(util::is_valid_utf8(text) ? text : "download");
}

std::vector<fs::path> system_locations(const KnownTool& tool, ToolPlatform platform) {
  std::vector<fs::path> out;
  for (const auto& text : tool.system_install_paths) {
    // A leading slash is what tells the two styles apart; an empty text counts as not Unix style.
    // The catalog's order is kept, and it matters: choose_install_dir and system_install_path_or
    // take the first entry.
    const bool unix_style = !text.empty() && text.front() == '/';
    if (platform == ToolPlatform::WindowsX64 && !unix_style) out.emplace_back(text);
    if ((platform == ToolPlatform::MacOsArm64 || platform == ToolPlatform::MacOsX64) && unix_style) {
      out.emplace_back(text);
    }
  }
  return out;
}

ToolManifest prune_stale_install_entries() {
  return prune_stale_install_entries(known_tools());
}

ToolManifest prune_stale_install_entries(const std::vector<KnownTool>& catalog) {
  // Returns whether anything was removed. It is run on the manifest that update hands it and, if
  // that fails, again on a copy loaded below, so it must depend on nothing but its argument and
  // the catalog.
  auto prune = [&](ToolManifest& manifest) {
    auto removed = manifest.prune_missing();
    // Keys are gathered first and removed after the loop, so the container is not changed while it
    // is being walked.
    std::vector<std::string> stale;
    for (const auto& [key, entry] : manifest.tools) {
      for (const auto& tool : catalog) {
        if (tool.key != key || tool.system_install_paths.empty()) continue;
        bool at_system = false;
        for (const auto& p : tool.system_install_paths) {
          if (fs::path(p) == entry.install_path) at_system = true;
        }
        // An entry recorded at one of the tool's system paths goes only when neither the system
        // lookup nor the hub lookup finds the tool. An entry installed elsewhere, such as under
        // the tools directory, is left to prune_missing.
        if (at_system && !find_system_install(tool) && !find_hub_install(tool)) stale.push_back(key);
      }
    }
    for (const auto& key : stale) {
      log::debug(kInstallLog, "Pruning stale system install entry: {}", key);
      manifest.remove(key);
    }
    return !removed.empty() || !stale.empty();
  };
  // A manifest that cannot be read is never taken for an empty one: every
  // installed tool would be fetched and recorded again.
  auto unreadable = [](const ManifestError& e) { return e.kind() == ManifestError::Kind::Unreadable; };
  try {
    return ToolManifest::update(prune);
  } catch (const ManifestError& e) {
    if (unreadable(e)) throw;
    log::debug(kInstallLog, "Failed to prune the manifest: {}", error_chain_text(e));
  } catch (const std::exception& e) {
    log::debug(kInstallLog, "Failed to prune the manifest: {}", error_chain_text(e));
  }
  // A manifest that cannot be locked or saved: the install goes on with what
  // can be read.
  ToolManifest manifest;
  try {
    manifest = ToolManifest::load();
  } catch (const ManifestError& e) {
    if (unreadable(e)) throw;
  } catch (const std::exception&) {
  }
  // This prunes the copy in memory and saves nothing, so the result is ignored.
  prune(manifest);
  return manifest;
}

void record_install(const InstalledTool& tool) {
  ToolManifest::update([&](ToolManifest& manifest) {
    manifest.insert(tool);
    return true;
  });
}

void remove_previous_install(const fs::path& dir) {
  std::error_code ec;
  platform::remove_tree(dir, ec);
}

bool check_existing_install(const KnownTool& tool, const std::string& key, const ToolManifest& manifest,
                            const std::string& version, bool force) {
  // With `force` nothing is looked up or printed. Otherwise the manifest is asked first, then the
  // system locations, then the hub, and the first hit ends the search. A hit stops the install
  // even when a newer version is announced; going past it takes `force`.
  if (force) return false;
  const std::string newer = fmt::format("A newer version (v{}) is available.\n", version);
  if (const InstalledTool* e = manifest.get(key)) {
    print(fmt::format("{} v{} is already installed at {}.\n", tool.display_name, e->version,
                      e->install_path.string()));
    if (e->version != version) print(newer);
    return true;
  }
  auto found = find_system_install(tool);
  if (!found) found = find_hub_install(tool);
  if (!found) return false;
  const std::string shown = found->version ? "v" + *found->version : "unknown version";
  print(fmt::format("{} ({}) is already installed at {} (system path).\n", tool.display_name, shown,
                    found->path.string()));
  // An install found without a version is shown as "unknown version" and gets no notice, as there
  // is nothing to compare.
  if (found->version && compare_dotted_versions(*found->version, version) < 0) print(newer);
  return true;
}

std::pair<fs::path, bool> choose_install_dir(const KnownTool& tool, bool elevate, ToolPlatform platform) {
  const auto candidates = system_locations(tool, platform);
  bool probe_failed = false;
  fs::path parent;
  if (!candidates.empty() && candidates.front().has_parent_path()) {
    // No probe is made for an elevated install: it would test the rights of the current user, not
    // those the installer will run with.
    if (elevate) return {candidates.front(), true};
    parent = candidates.front().parent_path();
    // Whether this user may make files there: a probe made exclusively, never
    // through a link, and removed at once.
    try {
      const platform::Folder folder = platform::Folder::open(parent);
      const std::string probe = fmt::format(".vorn_write_test_{}", ::getpid());
      // The process id keeps runs at the same time from colliding on the probe's name. An open
      // that gives no file and an FsError end alike, in the fallback to the tools directory.
      if (folder.open_at(probe, O_WRONLY | O_CREAT | O_EXCL, 0600)) {
        (void)folder.remove(probe);
        return {candidates.front(), true};
      }
    } catch (const platform::FsError&) {
    }
    probe_failed = true;
  }
  const fs::path dir = tools_dir() / tool.install_dir_name;
  // The note is printed only after a failed probe. A tool without a system location for this
  // platform, as on Linux, goes to the tools directory without it.
  if (probe_failed) {
    print(fmt::format("Note: No write access to {}. Installing to non-standard path: {}\n", parent.string(),
                      dir.string()));
  }
  return {dir, false};
}

fs::path system_install_path_or(const KnownTool& tool, const fs::path& fallback, ToolPlatform platform) {
  auto locations = system_locations(tool, platform);
  return locations.empty() ? fallback : locations.front();
}

void install_tool(const std::string& name, const std::optional<std::string>& channel,
                  const std::optional<api::Token>& token, std::optional<std::uint8_t> connections,
                  bool force, bool elevate) {
  auto tool = find_known_tool(name);
  if (!tool) {
    throw InstallError(fmt::format("Unknown tool: '{}'.", name));
  }
  const ToolPlatform platform = kCurrentPlatform;
  if (!supports_platform(*tool, platform)) {
    std::vector<std::string> names;
    for (auto p : supported_platforms(*tool)) names.emplace_back(platform_text(p));
    throw InstallError(fmt::format("'{}' is not available for {}. Supported platforms: {}", tool->display_name,
                                   platform_text(platform), fmt::join(names, ", ")));
  }
  auto [count, explicit_count] = resolve_download_connections(connections);
  // The values are positional, in the order of InstallFlags: force, connections_explicit, elevate,
  // connections. Three of them are bools, so a swapped pair would still compile.
  const InstallFlags flags{force, explicit_count, elevate, count};
  // Channel and token matter on this road alone; for the other sources the channel text is not
  // even parsed, so a bad value raises no error there.
  if (std::holds_alternative<CoreApplication>(tool->source)) {
    install_from_core_application(*tool, name, platform, parse_release_channel(channel), token, flags);
    return;
  }
  if (std::holds_alternative<StaticUrls>(tool->source)) {
    // The version is dereferenced unchecked here and below, so source_version must yield one for
    // static and blob store sources.
    install_from_static_url(*tool, name, platform, *source_version(*tool), flags);
    return;
  }
  install_from_blob_store(*tool, name, platform, *source_version(*tool), flags);
}

}  // namespace vorn::installer
