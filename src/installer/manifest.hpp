// The installed-tools manifest: manifest.json in the tools directory, one
// record per tool the installer put on this machine. Every operation works
// on the file synchronously; nothing is cached between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vorn::installer {

class ManifestError : public Error {
 public:
  // Unreadable: the file is there and could not be read (no access, an I/O
  // error, not a file). Damaged: it was read and is no manifest.
  enum class Kind { Other, Unreadable, Damaged };
  explicit ManifestError(const std::string& text, Kind kind = Kind::Other) : Error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct InstalledTool {
  std::string alias;
  std::string display_name;
  std::string version;
  std::optional<std::uint64_t> version_code;
  std::filesystem::path install_path;
  UtcTime installed_at{};
  std::optional<std::string> file_name;
  std::optional<std::string> checksum;

  // installed_at is now.
  static InstalledTool create(std::string alias, std::string display_name, std::string version,
                              std::optional<std::uint64_t> version_code,
                              std::filesystem::path install_path,
                              std::optional<std::string> file_name,
                              std::optional<std::string> checksum);

  bool operator==(const InstalledTool&) const = default;
};

struct ToolManifest {
  std::map<std::string, InstalledTool> tools;

  // Throw ManifestError (causes nested): "Failed to read manifest from {}"
  // (Unreadable; Damaged for text that is not UTF-8), "Failed to parse
  // manifest at {}" (Damaged); a missing file is an empty manifest.
  static ToolManifest load();
  static ToolManifest load_from(const std::filesystem::path& path);
  // The file is replaced whole, so a reader never sees half a manifest.
  // Nothing is locked: a change that other runs may make at the same time
  // goes through update.
  void save() const;
  void save_to(const std::filesystem::path& path) const;

  // One change of the file, whole against other runs: under the manifest's
  // platform::FileChangeLock the file is read again, `change` edits it, and
  // it is saved when `change` returns true. A damaged manifest is never saved
  // over: before the change is saved it is moved aside
  // (damaged_manifest_path), a note naming both paths goes to standard error,
  // and the change applies to an empty manifest. One that cannot be read
  // fails the change before it is made. Returns the manifest as it now
  // stands. Throws ManifestError (causes nested) or the change's error, in
  // which case nothing is saved.
  static ToolManifest update(const std::function<bool(ToolManifest&)>& change);
  static ToolManifest update_at(const std::filesystem::path& path,
                                const std::function<bool(ToolManifest&)>& change);

  void insert(InstalledTool tool);
  const InstalledTool* get(const std::string& key) const;
  std::optional<InstalledTool> remove(const std::string& key);
  // Drops entries whose install directory is gone; returns their keys.
  std::vector<std::string> prune_missing();

  bool operator==(const ToolManifest&) const = default;
};

// <config dir>/tools; throws the configuration directory's error.
std::filesystem::path tools_dir();
std::filesystem::path manifest_path();
// Where update moves a manifest that did not load: "<manifest>.damaged", or
// "<manifest>.damaged.<n>" (n from 2) when earlier ones are there.
std::filesystem::path damaged_manifest_path(const std::filesystem::path& manifest, unsigned n);

// The reader and writer of the file's text. Throws ManifestError with the
// reader's message ("... at line L column C").
ToolManifest parse_manifest(std::string_view text);
std::string serialize_manifest(const ToolManifest& manifest);

// RFC 3339 in UTC with "Z": no fraction for whole seconds, else 3, 6 or 9 digits.
std::string format_utc_time(UtcTime t);
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace vorn::installer
