/*
 * Looks for a usable adb binary place by place, starts it to read its version, and builds the
 * errors that explain a failure. default_search_places turns the environment and home folder into
 * candidate lists, and find_adb walks them after the configured path and ANDROID_HOME. The first
 * candidate to pass is_executable_file ends the search; the misses collect as TriedPath entries,
 * which become the help text of the NotFound error. adb_version is a separate step for a path
 * already chosen, and reports a failed start apart from a failed run. Nothing is cached between
 * calls.
 */
#include "adb/path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/settings.hpp"
#include "platform/env.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::adb {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHubSetupPage =
    "https://developers.vexa.com/pelinor/documentation/lumic-sdk/ts-ktlw/";

std::string path_text(const fs::path& path) {
  // For messages and logs only: the conversion may replace bytes that are not valid UTF-8, so
  // files are opened and started through the original path.
  return util::utf8_lossy(path.string());
}

}  // namespace

AdbPathError AdbPathError::not_found(std::vector<TriedPath> tried_paths) {
  // The help text is built from the list before the list is moved into the error.
  AdbPathError e(Kind::NotFound, adb_not_found_help(tried_paths));
  e.tried_paths_ = std::move(tried_paths);
  return e;
}

AdbPathError AdbPathError::with_path(Kind kind, const std::string& message, fs::path path,
                                     std::string detail) {
  AdbPathError e(kind, message);
  e.path_ = std::move(path);
  e.detail_ = std::move(detail);
  return e;
}

AdbPathError AdbPathError::configured_path_invalid(fs::path path, std::string reason) {
  // The message is finished before the call below, because path and reason are moved there and
  // argument evaluation order is unspecified. The two factories that follow keep the same order.
  std::string message =
      fmt::format("ADB path configured but invalid: {}\nReason: {}", path_text(path), reason);
  return with_path(Kind::ConfiguredPathInvalid, message, std::move(path), std::move(reason));
}

AdbPathError AdbPathError::execution_failed(fs::path path, std::string source) {
  std::string message = fmt::format("Failed to execute ADB at {}: {}", path_text(path), source);
  return with_path(Kind::ExecutionFailed, message, std::move(path), std::move(source));
}

AdbPathError AdbPathError::version_check_failed(fs::path path, std::string message) {
  std::string text = fmt::format("ADB at {} returned error: {}", path_text(path), message);
  return with_path(Kind::VersionCheckFailed, text, std::move(path), std::move(message));
}

std::string AdbPathError::debug_text() const {
  switch (kind_) {
    case Kind::NotFound: {
      std::vector<std::string> items;
      for (const auto& t : tried_paths_) {
        items.push_back(fmt::format("TriedPath {{ path: {}, reason: {} }}",
                                    util::debug_quote(t.path), util::debug_quote(t.reason)));
      }
      return fmt::format("NotFound {{ tried_paths: [{}] }}", fmt::join(items, ", "));
    }
    case Kind::ConfiguredPathInvalid:
      return fmt::format("ConfiguredPathInvalid {{ path: {}, reason: {} }}",
                         util::debug_quote(path_text(path_)), util::debug_quote(detail_));
    case Kind::ExecutionFailed:
      return fmt::format("ExecutionFailed {{ path: {}, source: {} }}",
                         util::debug_quote(path_text(path_)), util::debug_quote(detail_));
    case Kind::VersionCheckFailed:
      return fmt::format("VersionCheckFailed {{ path: {}, message: {} }}",
                         util::debug_quote(path_text(path_)), util::debug_quote(detail_));
  }
  // Reached by no Kind, as the cases above cover them all; it gives the function a value on every
  // way out.
  return {};
}

std::vector<std::string> common_adb_locations(HostOs os, const EnvLookup& env,
                                              const std::optional<std::string>& home) {
  std::vector<std::string> out;
  auto under_home = [&](std::string_view rest) {
    // Joined with "/" by fs::path. Without a home folder the result is an empty string, which
    // is_executable_file turns down.
    return home ? (fs::path(*home) / rest).string() : std::string();
  };
  switch (os) {
    case HostOs::Windows:
      // Appended as text, not joined: these are Windows paths.
      if (auto v = env("LOCALAPPDATA"))
        out.push_back(*v + "\\Android\\Sdk\\platform-tools\\adb.exe");
      // A variable that is unset drops its candidate from the list, so the Windows list holds from
      // zero to two paths.
      if (auto v = env("PROGRAMFILES")) {
        out.push_back(*v + "\\Android\\android-sdk\\platform-tools\\adb.exe");
      }
      break;
    case HostOs::MacOs:
      out.push_back("/usr/local/bin/adb");
      out.push_back(under_home("Library/Android/sdk/platform-tools/adb"));
      out.push_back("/opt/homebrew/bin/adb");
      break;
    case HostOs::Linux:
      out.push_back("/usr/bin/adb");
      out.push_back("/usr/local/bin/adb");
      out.push_back(under_home("Android/Sdk/platform-tools/adb"));
      break;
  }
  return out;
}

std::vector<std::string> unity_hub_editor_dirs(HostOs os, const EnvLookup& env,
                                               const std::optional<std::string>& home) {
  std::vector<std::string> out;
  switch (os) {
    case HostOs::Windows:
      if (auto v = env("PROGRAMFILES")) out.push_back(*v + "\\Unity\\Hub\\Editor");
      if (auto v = env("PROGRAMFILES(X86)")) out.push_back(*v + "\\Unity\\Hub\\Editor");
      break;
    case HostOs::MacOs:
      out.push_back("/Applications/Unity/Hub/Editor");
      if (home) out.push_back((fs::path(*home) / "Applications/Unity/Hub/Editor").string());
      break;
    case HostOs::Linux:
      if (home) out.push_back((fs::path(*home) / "Unity/Hub/Editor").string());
      break;
  }
  return out;
}

std::string unity_editor_adb_path(HostOs os, std::string_view editor_dir) {
  // The layouts differ by system: under macOS PlaybackEngines sits directly in the editor folder,
  // while the other two have Editor/Data in between.
  switch (os) {
    case HostOs::Windows:
      return std::string(editor_dir) +
             "\\Editor\\Data\\PlaybackEngines\\AndroidPlayer\\SDK\\platform-tools\\adb.exe";
    case HostOs::MacOs:
      return (fs::path(editor_dir) / "PlaybackEngines/AndroidPlayer/SDK/platform-tools/adb")
          .string();
    case HostOs::Linux:
      return (fs::path(editor_dir) /
              "Editor/Data/PlaybackEngines/AndroidPlayer/SDK/platform-tools/adb")
          .string();
  }
  return {};
}

AdbSearchPlaces default_search_places() {
  EnvLookup env = [](std::string_view name) {
    // The view need not end in a null character, so it is copied into a string before c_str() is
    // taken.
    return platform::env_text(std::string(name).c_str());
  };
  std::optional<std::string> home;
  if (auto dir = platform::home_dir()) home = dir->string();
  AdbSearchPlaces places;
  places.common_locations = common_adb_locations(HostOs::Linux, env, home);
  places.unity_editor_dirs = unity_hub_editor_dirs(HostOs::Linux, env, home);
  const char* path_var = std::getenv("PATH");
  // An unset PATH becomes the empty string, which find_adb reads as no search path at all.
  places.path_var = path_var ? path_var : "";
  return places;
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  // S_ISREG is needed beside X_OK, since on a folder the execute bit means permission to enter it
  // and would pass. stat follows links, so a link to a real adb is accepted.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

fs::path find_adb(const config::Settings& settings) {
  return find_adb(settings, default_search_places());
}

fs::path find_adb(const config::Settings& settings, const AdbSearchPlaces& places) {
  std::vector<TriedPath> tried;

  // A configured path that fails does not end the search: it is noted and warned about, and the
  // other places still get their turn.
  if (auto configured = config::effective_adb_path(settings)) {
    if (is_executable_file(*configured)) {
      log::debug("adb", "Using ADB from settings: {}", path_text(*configured));
      return *configured;
    }
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone is reported as "file is not
    // executable", not as missing. A folder at the path gets the same reason.
    std::string reason =
        ::lstat(configured->c_str(), &st) == 0 ? "file is not executable" : "file does not exist";
    tried.push_back({path_text(*configured), "from settings/VORN_ADB_PATH: " + reason});
    log::warn("adb", "Configured ADB path is not valid: {} ({})", path_text(*configured), reason);
  }

  if (auto android_home = platform::env_text("ANDROID_HOME")) {
    fs::path candidate = fs::path(*android_home) / "platform-tools" / "adb";
    if (is_executable_file(candidate)) {
      log::debug("adb", "Found ADB in ANDROID_HOME: {}", path_text(candidate));
      return candidate;
    }
    tried.push_back({path_text(candidate), "from ANDROID_HOME: not found or not executable"});
  }

  for (const auto& location : places.common_locations) {
    if (is_executable_file(location)) {
      log::debug("adb", "Found ADB at common path: {}", location);
      return location;
    }
    tried.push_back({location, "common install location: not found"});
  }

  if (!places.unity_editor_dirs.empty()) {
    log::trace("adb", "Scanning Unity Hub Android Build Support installs under: {}",
               util::debug_list(places.unity_editor_dirs));
    std::vector<fs::path> editors;
    for (const auto& dir : places.unity_editor_dirs) {
      // A folder that cannot be opened is skipped without a TriedPath entry. An error while
      // stepping through one ends its listing but keeps the editors already collected.
      std::error_code ec;
      fs::directory_iterator it(dir, ec);
      if (ec) continue;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (it->is_directory(type_ec)) editors.push_back(it->path());
      }
    }
    // Newest first, as far as version folder names sort: component by
    // component, character by character.
    std::sort(editors.begin(), editors.end(), std::greater<>());
    // The sort compares whole paths, so with several editor folders the parent path decides before
    // the version does. Within one parent, 2022.3 comes before 2021.3, but 2022.9 comes before
    // 2022.10, since "9" is greater than "1".
    for (const auto& editor : editors) {
      fs::path candidate = unity_editor_adb_path(HostOs::Linux, editor.string());
      if (is_executable_file(candidate)) {
        log::debug("adb", "Found ADB in Unity Hub install: {}", path_text(candidate));
        return candidate;
      }
      tried.push_back(
          {path_text(candidate), "Unity Hub Android Build Support: file does not exist"});
    }
  }

  // The search path, walked here rather than through a shell: an empty entry
  // means the working directory.
  std::string_view rest = places.path_var;
  // Tests the whole variable, not what is left of it: an empty PATH is skipped, while an empty
  // remainder after a last colon is still an entry. "/a::/b" tries /a/adb, adb and /b/adb; "/a:"
  // tries /a/adb and then adb in the working directory.
  while (!places.path_var.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // The bare "adb" is relative to the working directory; program_for later adds "./" so that
    // starting it does not search PATH again.
    fs::path candidate = dir.empty() ? fs::path("adb") : fs::path(dir) / "adb";
    if (is_executable_file(candidate)) {
      log::debug("adb", "Found ADB in system PATH: {}", path_text(candidate));
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // One entry stands for the whole search path, whatever number of folders it names, so the list
  // is never empty when the error is thrown.
  tried.push_back({"adb", "not found in system PATH"});

  throw AdbPathError::not_found(std::move(tried));
}

std::string adb_not_found_help(const std::vector<TriedPath>& tried_paths) {
  std::string out = "ADB executable not found.\n\n";
  // With an empty list the heading is left out too, and the advice follows directly.
  if (!tried_paths.empty()) {
    out += "Locations checked:\n";
    for (const auto& t : tried_paths) out += fmt::format("  \u2022 {} - {}\n", t.path, t.reason);
    out += "\n";
  }
  out += fmt::format(
      "To fix this:\n"
      "  \u2022 Install Vexa Vyrel Developer Hub (KTLW) from\n"
      "    {}\n"
      "  \u2022 Or install Android SDK Platform Tools and add adb to your $PATH\n"
      "  \u2022 Or install Android Build Support in Unity Hub (ships its own adb)\n"
      "  \u2022 Or set VORN_ADB_PATH environment variable to your ADB binary path\n"
      "  \u2022 Or use `vorn config set adb-path <PATH>` to set the path for adb commands in your "
      "vorn config.",
      kHubSetupPage);
  return out;
}

std::string program_for(const fs::path& path) {
  std::string text = path.string();
  // A name without a slash would be looked up in PATH when started: "adb" becomes "./adb", while
  // "tools/adb" stays as it is.
  if (text.find('/') == std::string::npos) return "./" + text;
  return text;
}

std::optional<std::string> launch_problem(const fs::path& path) {
  struct stat st {};
  // errno is read right after the call that set it, before another call can change it. A missing
  // file gives the system's text for ENOENT.
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  // Checked before access, which can succeed on a folder. EACCES is what the system itself answers
  // when asked to execute a folder or another non-regular file.
  if (S_ISDIR(st.st_mode)) return std::strerror(EACCES);
  if (::access(path.c_str(), X_OK) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return std::strerror(EACCES);
  return std::nullopt;
}

std::string adb_version(const fs::path& path) {
  // Asking first gives the system's own reason for the common failures. The catch below covers a
  // start that fails all the same, for instance when the file changes in between.
  if (auto problem = launch_problem(path)) throw AdbPathError::execution_failed(path, *problem);
  platform::ProcessOptions options;
  options.argv = {program_for(path), "version"};
  platform::ProcessResult result;
  try {
    result = platform::run_process(options);
  } catch (const platform::ProcessError& e) {
    throw AdbPathError::execution_failed(path, e.what());
  }
  // The program did start here, so its error output becomes the detail and the kind is
  // VersionCheckFailed rather than ExecutionFailed.
  if (result.exit_code != 0) {
    throw AdbPathError::version_check_failed(path, util::utf8_lossy(result.err));
  }
  std::string out = util::utf8_lossy(result.out);
  if (out.empty()) return "Unknown version";
  // Without a newline, find gives npos and substr takes the whole output. A "\r\n" ending leaves a
  // "\r" behind, which the next line removes.
  std::string line = out.substr(0, out.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace vorn::adb
