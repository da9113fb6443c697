// Android Studio keeps one settings folder per installed version; its Gemini
// assistant reads `mcp.json` there.
#include <algorithm>

#include <fmt/format.h>

#include "cli/read.hpp"
#include "commands/mcp_install/launch.hpp"
#include "commands/mcp_install/targets.hpp"
#include "installer/download.hpp"
#include "util/utf8.hpp"

namespace vorn::commands::mcp_install::android_studio {

namespace fs = std::filesystem;

AndroidStudioInstallArgs AndroidStudioInstallArgs::from_matches(const cli::ArgMatches& m) {
  return {CommonInstallArgs::from_matches(m), cli::optional_text(m, "version")};
}

// Listing is best effort: an error on opening or advancing ends the loop without throwing, and
// whatever was gathered so far is returned. The order is whatever the file system gives, so
// callers must pick for themselves.
std::vector<fs::path> find_version_dirs(const fs::path& google) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(google, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_error;
    if (!fs::is_directory(it->path(), kind_error)) continue;
    std::string name = it->path().filename().string();
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    if (!util::is_valid_utf8(name) || name.rfind("AndroidStudio", 0) != 0) continue;
    out.push_back(it->path());
  }
  return out;
}

fs::path config_path(const std::optional<std::string>& version) {
  fs::path google = roaming_directory() / "Google";
  if (version) {
    // The version names one folder of Google's: never a path out of it.
    if (!installer::is_plain_file_name(*version)) {
      throw InstallError(fmt::format(
          "Invalid Android Studio version '{}': give a version folder name such as {}", *version,
          kFallbackVersion));
    }
    return google / *version / "mcp.json";
  }
  std::error_code ec;
  std::vector<fs::path> dirs;
  if (fs::is_directory(google, ec)) dirs = find_version_dirs(google);
  // This path is returned even when neither folder exists yet.
  if (dirs.empty()) return google / kFallbackVersion / "mcp.json";
  // The candidates share one parent, so their folder names decide, compared as text rather than as
  // numbers: of AndroidStudio2023.3 and AndroidStudio2024.1 the second wins. The empty check above
  // must stay first, since max_element on an empty range gives end(), which can't be dereferenced.
  return *std::max_element(dirs.begin(), dirs.end()) / "mcp.json";
}

void install(Console& console, const AndroidStudioInstallArgs& args) {
  fs::path path = config_path(args.version);
  McpServerEntry entry = server_entry(args.common);
  // The menu steps below are printed only when run_json_install returns true.
  if (!run_json_install(console,
                        mcp_servers_install("Android Studio", path, args.common.name, entry),
                        args.common)) {
    return;
  }
  console.out << "\n"
                 "   To enable MCP servers in Android Studio:\n"
                 "   1. Go to: File → Settings → Tools → Gemini → MCP Servers\n"
                 "   2. Enable the 'Enable MCP Servers' option\n";
  console.out.flush();
}

}  // namespace vorn::commands::mcp_install::android_studio
