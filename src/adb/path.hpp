// Finding the adb executable: the configured path, ANDROID_HOME, common install
// locations, Unity Hub's Android Build Support and the search path, in this
// order. When none passes, the error lists every place tried with its reason.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vorn::config {
struct Settings;
}

namespace vorn::adb {

// Selects the candidate tables. The program itself searches as HostOs::Linux;
// the tables of the other systems are kept as data.
enum class HostOs { Windows, MacOs, Linux };

struct TriedPath {
  std::string path;
  std::string reason;

  bool operator==(const TriedPath&) const = default;
};

class AdbPathError : public Error {
 public:
  enum class Kind { NotFound, ConfiguredPathInvalid, ExecutionFailed, VersionCheckFailed };

  static AdbPathError not_found(std::vector<TriedPath> tried_paths);
  static AdbPathError configured_path_invalid(std::filesystem::path path, std::string reason);
  // `source` is the text of the I/O error.
  static AdbPathError execution_failed(std::filesystem::path path, std::string source);
  static AdbPathError version_check_failed(std::filesystem::path path, std::string message);

  Kind kind() const { return kind_; }
  const std::vector<TriedPath>& tried_paths() const { return tried_paths_; }
  const std::filesystem::path& path() const { return path_; }
  // The reason, I/O error text or error output of the variants that carry one.
  const std::string& detail() const { return detail_; }
  std::string debug_text() const;

 private:
  AdbPathError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  static AdbPathError with_path(Kind kind, const std::string& message, std::filesystem::path path,
                                std::string detail);
  Kind kind_;
  std::vector<TriedPath> tried_paths_;
  std::filesystem::path path_;
  std::string detail_;
};

// The environment as the tables see it: a variable's value, or none when it is
// unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Fixed candidate paths of `os`, in search order.
std::vector<std::string> common_adb_locations(HostOs os, const EnvLookup& env,
                                              const std::optional<std::string>& home);
// Unity Hub's editor folders of `os`, in search order.
std::vector<std::string> unity_hub_editor_dirs(HostOs os, const EnvLookup& env,
                                               const std::optional<std::string>& home);
// Where adb sits inside one Unity editor folder of `os`.
std::string unity_editor_adb_path(HostOs os, std::string_view editor_dir);

// The places searched after the configured path and ANDROID_HOME. Tests give
// their own to search a tree of their making.
struct AdbSearchPlaces {
  std::vector<std::string> common_locations;
  std::vector<std::string> unity_editor_dirs;
  std::string path_var;  // the executable search path, as $PATH holds it
};

// The places of this system (HostOs::Linux), from the environment.
AdbSearchPlaces default_search_places();

// An existing regular file (after symlinks) that the user may execute.
bool is_executable_file(const std::filesystem::path& path);

// The search, afresh on every call. Throws AdbPathError (NotFound only).
std::filesystem::path find_adb(const config::Settings& settings);
std::filesystem::path find_adb(const config::Settings& settings, const AdbSearchPlaces& places);

// The text of AdbPathError::NotFound.
std::string adb_not_found_help(const std::vector<TriedPath>& tried_paths);

// The first line that `<path> version` prints ("Unknown version" when it prints
// nothing). Throws AdbPathError (ExecutionFailed, VersionCheckFailed).
std::string adb_version(const std::filesystem::path& path);

// Why `path` cannot be started, in the system's words ("Permission denied"),
// or none when it looks runnable.
std::optional<std::string> launch_problem(const std::filesystem::path& path);

// The program word that runs `path`: a bare name gets "./" so that it names
// the file in the working directory instead of a search through $PATH.
std::string program_for(const std::filesystem::path& path);

}  // namespace vorn::adb
