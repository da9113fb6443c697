/*
 * Describes the desktop tools that can be installed and finds copies already on the machine. The
 * catalog is a table built anew on each call, and a lookup by name yields one entry that the
 * download and search functions take as input. What a platform can download is read from the map
 * inside the entry's source variant, so that map alone decides support. Searches for existing
 * copies go two ways: fixed system folders and hub packages are scanned on disk, while the tool's
 * own installs come from the manifest and must match the catalog's version where it states one. A
 * copy that is not found is answered with nullopt.
 */
#include "installer/catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "installer/manifest.hpp"
#include "platform/env.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCatalogLog = "vorn_lib::core::tools";
constexpr const char* kPerfettoHost = "https://commondatastorage.googleapis.com/";
// A plain pointer, like the host above it: joining it to a string literal needs a std::string
// around it first, as the Unity entries do, whereas the Perfetto entries join it to a std::string
// already.
constexpr const char* kUnityHost = "https://public-cdn.cloud.unity3d.com/";

using P = ToolPlatform;

// Only ASCII letters are folded; other bytes must match exactly. Folding keeps the length, so
// texts of different sizes are ruled out before a copy is made.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Takes off one lower-case "v" at most: "v48.1" becomes "48.1", while "latest" and "V2" stay as
// they are.
std::string without_v(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return std::string(v);
}

// Points into `source` itself, so the result must not outlive it. The last line assumes a
// BlobStore: an alternative added to the variant needs its own branch here, or std::get throws for
// it.
const std::map<ToolPlatform, std::string>* source_map(const ToolSource& source) {
  if (auto c = std::get_if<CoreApplication>(&source)) return &c->app_ids;
  if (auto s = std::get_if<StaticUrls>(&source)) return &s->urls;
  return &std::get<BlobStore>(source).paths;
}

// An empty folder does not count, so that one left behind is not taken for an install. A path that
// is missing or cannot be read gives false through the error code instead of an exception.
bool is_nonempty_dir(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_directory(p, ec) || ec) return false;
  fs::directory_iterator it(p, ec);
  return !ec && it != fs::directory_iterator();
}

// The listing of `dir` in the order the file system gives it; empty when it
// cannot be listed.
std::vector<fs::directory_entry> listing(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // The incrementing call with an error code ends the walk on failure; entries read before it are
  // kept, so a listing can also be partial.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
  return out;
}

}  // namespace

// There is no default case, so a compiler that checks switches can point out an enumerator without
// a text. The empty text is left for values outside those listed.
std::string_view platform_text(ToolPlatform p) {
  switch (p) {
    case P::MacOsArm64: return "macOS arm64";
    case P::MacOsX64: return "macOS x64";
    case P::WindowsX64: return "Windows x64";
    case P::LinuxX64: return "Linux x64";
    case P::LinuxArm64: return "Linux arm64";
  }
  return "";
}

// Entries are filled by position: key, display name, description, aliases and source come first,
// and system_install_paths, artifact_prefixes and executable come last. An empty brace or nullopt
// holds the place of a field that does not apply and cannot be dropped from the middle. The order
// of entries matters only where a name fits more than one, as find_known_tool prefers the earlier.
std::vector<KnownTool> known_tools() {
  // The version stands in this path and again in the StaticUrls of the perfetto entry. Change both
  // together: find_installed_tool compares only the latter, so a new path alone would leave an
  // older install counting as current.
  const std::string perfetto = "perfetto-luci-artifacts/v48.1/";
  std::vector<KnownTool> t;
  // With no system paths, this one is found only through its hub package prefix. As it names no
  // executable, windows_file_version asks the first .exe in that folder.
  t.push_back({"lumicsim", "Lumic Simulator", "An Android emulator for Lumic app development",
               {"lusim"},
               CoreApplication{{{P::MacOsArm64, "7340182956120448"}, {P::WindowsX64, "7340182956120451"}}},
               {}, Named{"lusim"}, "lumicsim", {}, {"vexa-lumic-simulator-"}, std::nullopt});
  t.push_back({"corsim", "Corvel Simulator", "The XR device simulator for app development", {},
               CoreApplication{{{P::MacOsArm64, "6021847593018262"}, {P::WindowsX64, "6021847593018279"}}},
               {}, Unspecified{}, "corsim",
               {"/Applications/VexaCorvel.app", "C:\\Program Files\\VexaCorvel"},
               {"vexa-corvel-simulator-"}, "VexaCorvel.exe"});
  t.push_back({"renderdoc", "RenderDoc", "A fork of the RenderDoc frame debugger for the headsets", {},
               CoreApplication{{{P::MacOsArm64, "5129038475610937"}, {P::WindowsX64, "5129038475610944"}}},
               {}, AppBundle{"RenderDoc Vexa Fork.app"}, "renderdoc",
               {"/Applications/RenderDoc Vexa Fork.app", "C:\\Program Files\\RenderDocForVexaVyrel"},
               {}, "qrenderdoc.exe"});
  // The names under Binaries serve a second purpose: find_hub_install looks for a file of exactly
  // that name among the hub's archives.
  t.push_back({"keldra", "Keldra CLI", "Submits app builds to the headset store from the command line",
               {"xqr-keldra"},
               CoreApplication{{{P::MacOsArm64, "4410293856712035"},
                                {P::MacOsX64, "4410293856712035"},
                                {P::WindowsX64, "4410293856712042"},
                                {P::LinuxX64, "4410293856712059"}}},
               {{P::MacOsArm64, PackageKind::Binary},
                {P::MacOsX64, PackageKind::Binary},
                {P::WindowsX64, PackageKind::Binary},
                {P::LinuxX64, PackageKind::Binary}},
               Binaries{{{P::MacOsArm64, "xqr-keldra"},
                         {P::MacOsX64, "xqr-keldra"},
                         {P::LinuxX64, "xqr-keldra"},
                         {P::WindowsX64, "xqr-keldra.exe"}}},
               "keldra", {}, {}, "xqr-keldra.exe"});
  t.push_back({"tremor-studio", "Vexa Tremor Studio", "Designs and previews haptic effects for the controllers", {},
               CoreApplication{{{P::MacOsArm64, "3398172650491826"}, {P::WindowsX64, "3398172650491833"}}},
               {{P::WindowsX64, PackageKind::NSIS}}, Unspecified{}, "tremor-studio",
               {"/Applications/Vexa Tremor Studio.app", "C:\\Program Files\\Vexa Tremor Studio"},
               {"vexa-tremor-studio-"}, "Vexa Tremor Studio.exe"});
  t.push_back({"lumic-editor", "Vexa Lumic Editor", "A 3D scene editor for Lumic experiences", {},
               CoreApplication{{{P::MacOsArm64, "2287461039582716"},
                                {P::MacOsX64, "2287461039582716"},
                                {P::WindowsX64, "2287461039582723"},
                                {P::LinuxX64, "2287461039582730"}}},
               {{P::LinuxX64, PackageKind::TAR}}, Unspecified{}, "vexa-lumic-editor",
               {"/Applications/Vexa Lumic Editor.app", "C:\\Program Files\\Vexa Lumic Editor"}, {},
               "VexaLumicEditor.exe"});
  t.push_back({"perfetto", "Perfetto Trace Processor", "Trace analysis tool for Perfetto performance traces", {},
               StaticUrls{"v48.1",
                          {{P::MacOsArm64, kPerfettoHost + perfetto + "mac-arm64/trace_processor_shell"},
                           {P::MacOsX64, kPerfettoHost + perfetto + "mac-amd64/trace_processor_shell"},
                           {P::WindowsX64, kPerfettoHost + perfetto + "windows-amd64/trace_processor_shell.exe"},
                           {P::LinuxX64, kPerfettoHost + perfetto + "linux-amd64/trace_processor_shell"},
                           {P::LinuxArm64, kPerfettoHost + perfetto + "linux-arm64/trace_processor_shell"}}},
               {{P::MacOsArm64, PackageKind::Binary},
                {P::MacOsX64, PackageKind::Binary},
                {P::WindowsX64, PackageKind::Binary},
                {P::LinuxX64, PackageKind::Binary},
                {P::LinuxArm64, PackageKind::Binary}},
               Unspecified{}, "perfetto", {}, {}, "trace_processor_shell.exe"});
  // "latest" is compared as text like any other version, so an install recorded under that word
  // keeps matching even when the file behind the address changes.
  t.push_back({"unity-hub", "Unity Hub", "Unity Hub for managing Unity Editor installations and projects", {},
               StaticUrls{"latest",
                          {{P::MacOsArm64, std::string(kUnityHost) + "hub/prod/UnityHubSetup-arm64.dmg"},
                           {P::MacOsX64, std::string(kUnityHost) + "hub/prod/UnityHubSetup-x64.dmg"},
                           {P::WindowsX64, std::string(kUnityHost) + "hub/prod/UnityHubSetup.exe"},
                           {P::LinuxX64, std::string(kUnityHost) + "hub/prod/UnityHub.AppImage"}}},
               {{P::MacOsArm64, PackageKind::DMG},
                {P::MacOsX64, PackageKind::DMG},
                {P::WindowsX64, PackageKind::NSIS}},
               AppBundle{"Unity Hub.app"}, "unity-hub",
               {"/Applications/Unity Hub.app", "C:\\Program Files\\Unity Hub"}, {}, "Unity Hub.exe"});
  // An APK runs on the headset and not on the host, so every host platform listed shares this one
  // id.
  const std::string gauge = "1175320948617345";
  t.push_back({"xqrgauge", "XQR Gauge Service", "An APK that monitors headset performance", {"xqr-gauge"},
               CoreApplication{{{P::MacOsArm64, gauge}, {P::MacOsX64, gauge}, {P::WindowsX64, gauge}, {P::LinuxX64, gauge}}},
               {{P::MacOsArm64, PackageKind::Binary},
                {P::MacOsX64, PackageKind::Binary},
                {P::WindowsX64, PackageKind::Binary},
                {P::LinuxX64, PackageKind::Binary}},
               Unspecified{}, "xqrgauge", {}, {}, std::nullopt});
  const std::string tarn = "10954836271049582";
  t.push_back({"vexa-tarn-service", "Vexa Tarn Service",
               "An on-device performance streaming service with a host command-line tool",
               {"tarn-service", "vyrel-tarn"},
               CoreApplication{{{P::MacOsArm64, tarn}, {P::MacOsX64, tarn}, {P::WindowsX64, tarn}, {P::LinuxX64, tarn}}},
               {{P::MacOsArm64, PackageKind::ZIP},
                {P::MacOsX64, PackageKind::ZIP},
                {P::WindowsX64, PackageKind::ZIP},
                {P::LinuxX64, PackageKind::ZIP}},
               Unspecified{}, "vexa-tarn-service", {}, {}, std::nullopt});
  // Offered for Windows alone. Looked up for another platform it is still found, and
  // supports_platform then tells the caller that it cannot be had there.
  t.push_back({"orvane-xr", "Orvane XR MCP Proxy",
               "An MCP server that lets AI agents inspect and interact with running XR applications",
               {"orvane-xr-mcp-proxy", "orvanexr"},
               CoreApplication{{{P::WindowsX64, "9938271640592817"}}}, {}, Unspecified{}, "orvane-xr",
               {}, {}, "mcp_proxy.exe"});
  return t;
}

// Matches the key or an alias, whatever the ASCII case. A match that supports the platform wins;
// otherwise the first match is returned all the same, so a caller can tell "unknown tool"
// (nullopt) from "not for this platform". Looking up "OrvaneXR" for Linux x64 thus gives the
// orvane-xr entry, and the caller has to check supports_platform itself.
std::optional<KnownTool> find_known_tool(std::string_view name, ToolPlatform platform) {
  std::optional<KnownTool> first;
  for (auto& tool : known_tools()) {
    bool matches = equal_ignoring_ascii_case(tool.key, name) ||
                   std::any_of(tool.aliases.begin(), tool.aliases.end(),
                               [&](const std::string& a) { return equal_ignoring_ascii_case(a, name); });
    if (!matches) continue;
    if (supports_platform(tool, platform)) return tool;
    if (!first) first = std::move(tool);
  }
  return first;
}

// Only the source decides. Package kinds and entry points are not consulted, so a platform missing
// from those maps still counts as supported.
bool supports_platform(const KnownTool& tool, ToolPlatform platform) {
  return source_map(tool.source)->count(platform) > 0;
}

// In the order of the map's keys, which is the same whatever order the catalog entry lists them
// in.
std::vector<ToolPlatform> supported_platforms(const KnownTool& tool) {
  std::vector<ToolPlatform> out;
  for (const auto& [p, _] : *source_map(tool.source)) out.push_back(p);
  return out;
}

// Nullopt when the tool has another kind of source or no URL for the platform. The environment
// variable, when set and not empty, sends the download to another base address.
std::optional<std::string> static_url_for(const KnownTool& tool, ToolPlatform platform) {
  auto s = std::get_if<StaticUrls>(&tool.source);
  if (!s) return std::nullopt;
  auto it = s->urls.find(platform);
  if (it == s->urls.end()) return std::nullopt;
  auto base = platform::env_text(kToolsDownloadUrlVariable);
  if (!base || base->empty()) return it->second;
  // The host part is replaced; the path after it stays.
  const std::string& url = it->second;
  auto scheme = url.find("://");
  // The search starts past "://": for an "https" URL the scheme is found at 5 and the search
  // begins at 8. Started from 0, it would stop at the slash at 6 and take the host for part of the
  // path.
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string path = slash == std::string::npos ? std::string() : url.substr(slash + 1);
  // Trailing slashes are taken off the base because one is added below and `path` was cut after
  // its own, so the two are joined by a single slash.
  std::string prefix = *base;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix + "/" + path;
}

// Gives the base path, the platform's path and the file name, in that order. All three are
// strings, so the compiler would not notice a caller that swaps them.
std::optional<std::tuple<std::string, std::string, std::string>> blob_store_location_for(
    const KnownTool& tool, ToolPlatform platform) {
  auto b = std::get_if<BlobStore>(&tool.source);
  if (!b) return std::nullopt;
  auto it = b->paths.find(platform);
  if (it == b->paths.end()) return std::nullopt;
  return std::make_tuple(b->base_path, it->second, b->file_name);
}

// Nullopt for a CoreApplication, whose version the catalog does not state; find_installed_tool
// then accepts whichever version is installed.
std::optional<std::string> source_version(const KnownTool& tool) {
  if (auto s = std::get_if<StaticUrls>(&tool.source)) return without_v(s->version);
  if (auto b = std::get_if<BlobStore>(&tool.source)) return without_v(b->version);
  return std::nullopt;
}

// Compares part by part as numbers, so "1.10" is above "1.9". Of each part only the leading digits
// count, "3-rc1" being 3, and a part without any is dropped and not read as zero: "1.beta.2"
// compares as 1, 2. Returns -1, 0 or 1.
int compare_dotted_versions(std::string_view a, std::string_view b) {
  auto numbers = [](std::string_view text) {
    std::vector<std::uint64_t> out;
    std::size_t pos = 0;
    // `<=` lets an empty text, or the empty part after a final dot, through once more; substr at
    // the very end is allowed and yields an empty part, which adds no number.
    while (pos <= text.size()) {
      auto dot = text.find('.', pos);
      std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
      std::size_t digits = 0;
      while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
      bool fits = digits > 0;
      std::uint64_t v = 0;
      for (std::size_t i = 0; fits && i < digits; ++i) {
        const auto d = static_cast<std::uint64_t>(part[i] - '0');
        // Tests for overflow before multiplying. With v at 1844674407370955161, a digit 5 still
        // fits and gives the largest 64-bit value, while a 6 does not. A part too large is left
        // out like one without digits, and the parts after it move up a place.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fits = false;
        else v = v * 10 + d;
      }
      if (fits) out.push_back(v);
      if (dot == std::string_view::npos) break;
      pos = dot + 1;
    }
    return out;
  };
  const auto x = numbers(a), y = numbers(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    // The shorter version is filled up with zeros, so "48.1" equals "48.1.0".
    const std::uint64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

// Gives the version without its "v" and the folder's path with its name unchanged. Nullopt when no
// subfolder has a name that looks like a version.
std::optional<std::pair<std::string, fs::path>> highest_version_dir(const fs::path& dir) {
  std::optional<std::pair<std::string, fs::path>> best;
  for (const auto& e : listing(dir)) {
    std::error_code ec;
    if (!e.is_directory(ec)) continue;
    std::string name = util::utf8_lossy(e.path().filename().string());
    std::string_view v = name;
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    // Checked after the "v" is removed, so that a folder such as "versions" is not taken for one:
    // what is left of it starts with "e".
    if (v.empty() || v.front() < '0' || v.front() > '9') continue;
    // On a tie, as between "1.0" and "1.0.0", the folder listed later wins, so the choice then
    // depends on the file system's order.
    if (!best || compare_dotted_versions(v, best->first) >= 0) best = std::make_pair(std::string(v), e.path());
  }
  return best;
}

// Every failure gives nullopt, meaning only that the version is unknown: both callers still report
// the install. A named executable has to be in `dir`, with no falling back to another program
// there.
std::optional<std::string> windows_file_version(const fs::path& dir,
                                                const std::optional<std::string>& executable) {
  fs::path program;
  std::error_code ec;
  if (executable) {
    program = dir / *executable;
    if (!fs::is_regular_file(program, ec)) return std::nullopt;
  } else {
    // The first .exe in file system order is taken. Where a folder holds several, naming the
    // executable in the catalog is what makes the choice definite.
    for (const auto& e : listing(dir)) {
      if (e.path().extension() == ".exe") {
        program = e.path();
        break;
      }
    }
    if (program.empty()) return std::nullopt;
  }
  try {
    platform::ProcessOptions o;
    o.argv = {"powershell", "-NoProfile", "-NonInteractive", "-Command",
              "param([string]$p) (Get-Item -LiteralPath $p).VersionInfo.ProductVersion", "-p",
              program.string()};
    auto run = platform::run_process(o);
    if (!run.success()) return std::nullopt;
    std::string text(trim(util::utf8_lossy(run.out)));
    if (text.empty()) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The catalog lists paths of several platforms together; those that do not exist here are passed
// over. The first folder with something in it decides, even if no version can be found for it.
std::optional<SystemInstall> find_system_install(const KnownTool& tool) {
  for (const auto& text : tool.system_install_paths) {
    const fs::path p(text);
    if (!is_nonempty_dir(p)) continue;
    // A folder with versioned subfolders stands for its newest one: holding "1.9" and "1.10", it
    // gives the path of "1.10". Only without such subfolders is a program asked for its version.
    if (auto v = highest_version_dir(p)) return SystemInstall{v->second, v->first};
    return SystemInstall{p, windows_file_version(p, tool.executable)};
  }
  return std::nullopt;
}

// Only builds the path; whether the folder exists is checked by the searches that use it.
std::optional<fs::path> hub_packages_dir() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "kzp" / "packages";
}

// Takes the first folder whose name starts with one of the prefixes, looking through "tools"
// before "other-packages". Versions are not compared, so with several matches in one category the
// listing order decides.
std::optional<HubPackageMatch> find_hub_tool_package(const fs::path& packages,
                                                     const std::vector<std::string>& prefixes) {
  std::error_code ec;
  if (prefixes.empty() || !fs::is_directory(packages, ec)) return std::nullopt;
  for (const char* category : {"tools", "other-packages"}) {
    for (const auto& e : listing(packages / category)) {
      if (!e.is_directory(ec)) continue;
      const std::string name = e.path().filename().string();
      if (!util::is_valid_utf8(name)) continue;
      const std::string low = ascii_lower(name);
      for (const auto& prefix : prefixes) {
        // rfind from position 0 can match only at the start, which makes it a prefix test that
        // does not search the rest of the name. An empty prefix would match every folder.
        if (low.rfind(ascii_lower(prefix), 0) == 0) return HubPackageMatch{e.path(), name, category};
      }
    }
  }
  return std::nullopt;
}

// Unlike the package search, the whole name must match, apart from ASCII case. Whatever is not a
// directory is accepted here, so find_hub_install checks for a regular file itself.
std::optional<HubPackageMatch> find_hub_archive(const fs::path& packages,
                                                const std::vector<std::string>& names) {
  std::error_code ec;
  if (names.empty() || !fs::is_directory(packages, ec)) return std::nullopt;
  for (const auto& e : listing(packages / "archives")) {
    if (e.is_directory(ec)) continue;
    const std::string name = e.path().filename().string();
    if (!util::is_valid_utf8(name)) continue;
    for (const auto& n : names) {
      if (equal_ignoring_ascii_case(name, n)) return HubPackageMatch{e.path(), name, "archives"};
    }
  }
  return std::nullopt;
}

// An unpacked package is preferred to an archived program, as its version can be asked for. The
// archive is tried only for tools with a Binaries entry point naming a file for the platform this
// runs on, and its version stays unknown.
std::optional<SystemInstall> find_hub_install(const KnownTool& tool) {
  auto packages = hub_packages_dir();
  if (!packages) return std::nullopt;
  if (auto hit = find_hub_tool_package(*packages, tool.artifact_prefixes)) {
    return SystemInstall{hit->path, windows_file_version(hit->path, tool.executable)};
  }
  if (auto b = std::get_if<Binaries>(&tool.entry_point)) {
    auto it = b->names.find(kCurrentPlatform);
    if (it != b->names.end()) {
      // Only a regular file counts as the archived program.
      if (auto hit = find_hub_archive(*packages, {it->second})) {
        std::error_code ec;
        if (fs::is_regular_file(hit->path, ec)) return SystemInstall{hit->path, std::nullopt};
      }
    }
  }
  return std::nullopt;
}

// Gives a path only when the manifest records the tool, the catalog still knows it, the versions
// agree and the program exists. Nullopt covers every other case, an unreadable manifest included,
// so a caller cannot tell "never installed" from "outdated".
std::optional<fs::path> find_installed_tool(const std::string& tool_id, const std::string& executable) {
  ToolManifest manifest;
  try {
    manifest = ToolManifest::load();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const InstalledTool* entry = manifest.get(tool_id);
  if (!entry) return std::nullopt;
  auto tool = find_known_tool(tool_id);
  if (!tool) return std::nullopt;
  if (auto catalog = source_version(*tool)) {
    // Both sides are without their "v", so a recorded "v48.1" agrees with the catalog's "48.1".
    // This is a test for equal text and not for order: an install newer than the catalog is turned
    // down as well.
    if (without_v(entry->version) != *catalog) {
      log::debug(kCatalogLog, "{}: installed version ({}) differs from registry ({}), needs update",
                 tool_id, entry->version, *catalog);
      return std::nullopt;
    }
  }
  const fs::path program = entry->install_path / executable;
  struct stat st {};
  // Follows links, so a link whose target is gone counts as missing. It shows only that something
  // is there, not that it can be run.
  if (::stat(program.c_str(), &st) != 0) {
    log::debug(kCatalogLog, "{}: manifest entry exists but binary not found at {}", tool_id,
               program.string());
    return std::nullopt;
  }
  return program;
}

// A program below the tools folder is opened from that folder with its relative path; one
// elsewhere is opened from its own parent folder by file name.
platform::OpenedProgram open_installed_program(const fs::path& program) {
  std::optional<fs::path> root;
  try {
    root = tools_dir();
  } catch (const std::exception&) {
    // No configuration folder: no tools folder the program could be in.
  }
  // Name by name, as the install recorded it (the tools folder's path and
  // the tool's own names below it): no name resolved or folded away.
  if (root) {
    // Works on the text of the paths alone. With a root of /t, "/t/a/b" gives "a/b", whereas
    // "/u/b" gives "../u/b" and the root itself gives ".", which the check below turns away.
    const fs::path relative = program.lexically_relative(*root);
    const bool below = !relative.empty() && std::none_of(relative.begin(), relative.end(), [](const fs::path& part) {
      return part == ".." || part == ".";
    });
    if (below) return platform::OpenedProgram::open(*root, relative);
  }
  return platform::OpenedProgram::open(program.parent_path(), program.filename());
}

}  // namespace vorn::installer
