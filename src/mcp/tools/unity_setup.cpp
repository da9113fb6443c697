/*
 * Configures a Unity project for VR or reports on its state, as the request's action says.
 * Checking reads the project's manifest and looks for known package ids among its dependencies.
 * Injecting writes a setup script and, for a missing or empty folder, first scaffolds a project
 * from the newest installed editor's built-in modules and the dependencies of a registry template.
 * Helpers tell a failure by a returned text or a typed exception, and the two actions turn it into
 * a failed outcome. Template dependencies are shared between calls through one cache guarded by a
 * mutex.
 */
#include "mcp/tools/unity_setup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http.hpp"
#include "mcp/logging.hpp"
#include "mcp/tools/record_route.hpp"
#include "mcp/tools/tool_call.hpp"
#include "platform/atomic_file.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "util/decimal.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace vorn::mcp::tools::unity_setup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnitySetupToolLog = "vorn_lib::mcp::tools::unity_setup";
constexpr std::string_view kTemplateTarget = "vorn_lib::mcp::tools::unity_template";
constexpr std::string_view kDefaultRegistry = "https://packages.unity.com";
constexpr std::string_view kUrpBlankTemplate = "com.unity.template.urp-blank";
constexpr std::string_view kDownloadPage = "https://unity.com/download";
constexpr std::string_view kScriptName = "VexaVyrelVRSetup.cs";
constexpr std::string_view kMarkerName = "VexaVyrelVRSetup_AutoRun.marker";
// A registry document is a few hundred kilobytes; far more is not one.
constexpr std::size_t kMaxDocumentBytes = 32u << 20;

// An unsigned 32-bit field: an optional "+", then digits only.
std::optional<std::uint32_t> number_field(std::string_view text) {
  // One sign at most is taken off: "+7" gives 7, while "+" alone is left empty and refused by the
  // next check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow: it is at most 4294967295
    // before the next multiplication by ten. "4294967296" is refused at its last digit.
    if (value > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The reverse of the letters that `UnityVersion::parse` accepts, except that 'r' is read as Final
// too and so comes back as 'f'.
char release_letter(UnityReleaseType t) {
  switch (t) {
    case UnityReleaseType::Alpha:
      return 'a';
    case UnityReleaseType::Beta:
      return 'b';
    case UnityReleaseType::Final:
      return 'f';
    case UnityReleaseType::Patch:
      return 'p';
  }
  return 'f';
}

// An error, such as a missing path or one that may not be read, counts as no directory instead of
// throwing.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Serves as the existence test of this code. `stat` follows links, so a link to a missing target
// counts as absent, and so does a path whose parent folder may not be searched.
bool can_examine(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string detail(const std::exception& e) {
  return e.what();
}

// Creates the folder and its missing parents; the file-system detail on failure.
Outcome make_dirs(const fs::path& path) {
  // Only file-system errors become a returned text; another kind of exception passes through to
  // the caller.
  try {
    platform::create_directories(path, 0755);
  } catch (const platform::FsError& e) {
    return detail(e);
  }
  return std::nullopt;
}

// The project may come from anyone's repository, whose links could lead to
// any file of the user's: a link in it is replaced, never written through.
Outcome write_file(const fs::path& path, std::string_view bytes) {
  try {
    platform::write_file_atomic(path, bytes, 0644, platform::AtLink::Replace);
  } catch (const platform::FsError& e) {
    return detail(e);
  }
  return std::nullopt;
}

// The registry document: 2xx only, read whole up to kMaxDocumentBytes.
std::string fetch_document(const std::string& address, const std::string& host) {
  // Builds the error without throwing it, so that both places below share the wording and still
  // read as a `throw`.
  auto fetch_failure = [&](const std::string& why) {
    return UnityTemplateError(
        UnityTemplateError::Kind::Fetch,
        fmt::format("Failed to fetch Unity template from {}: {}", address, why));
  };
  api::HttpRequest request;
  request.url = address;
  request.max_body = kMaxDocumentBytes;
  // The fetch can fail in three ways, each handled below: an exception, a reply with a status
  // other than success, and a successful status whose body could not be read whole.
  api::CheckedReply reply;
  try {
    reply = api::fetch_checked(api::default_http_client(), request);
  } catch (const api::HttpError& e) {
    throw fetch_failure(e.what());
  }
  // The status is judged before the body error, so a rejected request is reported by its HTTP
  // status even if its body failed as well.
  if (!reply.success()) {
    throw UnityTemplateError(
        UnityTemplateError::Kind::HttpStatus,
        fmt::format("{} returned HTTP {} for {} (network reachable but request rejected)", host,
                    api::status_text(reply.head.status), address));
  }
  if (reply.body_error) {
    // A body over the limit is reported as a parse failure, not as a network one, since the server
    // was reached. The message names the limit as 33554432 bytes (32 * 2^20).
    if (reply.body_error->kind() == api::HttpError::Kind::TooLarge) {
      throw UnityTemplateError(
          UnityTemplateError::Kind::Parse,
          fmt::format("Failed to parse JSON response from {}: the document is larger than {} bytes",
                      address, kMaxDocumentBytes));
    }
    throw fetch_failure(reply.body_error->what());
  }
  // The explicit move is needed because a member of a local variable is not moved by a plain
  // `return`; without it the whole document would be copied.
  return std::move(reply.body);
}

// The template cache: 32 entries, each kept 24 hours after it was stored.
struct TemplateCache {
  // The time comes from the steady clock, so setting the system's date neither prolongs nor ends
  // an entry.
  struct Entry {
    PackageMap deps;
    std::chrono::steady_clock::time_point stored;
  };
  using Key = std::tuple<std::string, std::uint32_t, std::uint32_t>;
  static constexpr std::size_t kCapacity = 32;
  static constexpr std::chrono::hours kTimeToLive{24};

  // Guards `entries`. `get` and `put` lock it themselves, so they must not be called by code that
  // already holds it: a `std::mutex` cannot be locked twice by one thread.
  std::mutex mutex;
  std::map<Key, Entry> entries;

  // Returns a copy, so the caller can go on using the dependencies after the lock is released and
  // the entry has been replaced or evicted.
  std::optional<PackageMap> get(const Key& key) {
    std::lock_guard lock(mutex);
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    // An entry that is exactly 24 hours old has already expired; `put` applies the same
    // comparison.
    if (std::chrono::steady_clock::now() - it->second.stored >= kTimeToLive) {
      entries.erase(it);
      return std::nullopt;
    }
    return it->second.deps;
  }

  void put(const Key& key, PackageMap deps) {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    // Expired entries and the old entry of the same key go before the capacity is tested, so that
    // neither pushes out a live one. With 32 live entries, one of them for this key, 31 remain and
    // nothing is evicted.
    std::erase_if(entries, [&](const auto& e) { return now - e.second.stored >= kTimeToLive; });
    entries.erase(key);
    if (entries.size() >= kCapacity) {
      // The oldest entry makes room.
      auto oldest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.second.stored < b.second.stored;
      });
      // `oldest` is a real entry here, as the map holds at least 32.
      entries.erase(oldest);
    }
    entries[key] = {std::move(deps), now};
  }
};

TemplateCache& template_cache() {
  // A local static is built on first use, and the language guarantees that this happens once even
  // when several threads arrive together.
  static TemplateCache cache;
  return cache;
}

}  // namespace

// ---------------------------------------------------------------- versions

std::variant<UnityVersion, std::string> UnityVersion::parse(std::string_view text) {
  // Splits at the first two dots only. "2022.3.15f1" gives major 2022, minor 3 and the rest
  // "15f1", which is then cut at its letter into patch 15, type 'f' and build 1. Each error
  // repeats the whole text, not just the part that failed.
  const std::string whole(text);
  const auto dot1 = text.find('.');
  if (dot1 == std::string_view::npos) return "Invalid Unity version (missing minor): " + whole;
  const auto dot2 = text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) {
    return "Invalid Unity version (missing patch+type+build): " + whole;
  }
  UnityVersion v;
  auto major = number_field(text.substr(0, dot1));
  if (!major) return "Invalid major in Unity version: " + whole;
  // The length leaves out both dots: in "2022.3.15f1" they stand at 4 and 6, so one character is
  // taken from position 5.
  auto minor = number_field(text.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!minor) return "Invalid minor in Unity version: " + whole;
  const std::string_view rest = text.substr(dot2 + 1);
  // The first character that is no digit is taken as the release letter. With none, as in "15",
  // the letter is missing; when it comes first, as in "f1", the patch is empty and is refused
  // below. A "+" before the patch therefore fails, though the other numbers accept one.
  const auto letter_at = rest.find_first_not_of("0123456789");
  if (letter_at == std::string_view::npos) {
    return "Missing release type letter in Unity version: " + whole;
  }
  auto patch = number_field(rest.substr(0, letter_at));
  if (!patch) return "Invalid patch in Unity version: " + whole;
  switch (rest[letter_at]) {
    case 'a':
      v.release_type = UnityReleaseType::Alpha;
      break;
    case 'b':
      v.release_type = UnityReleaseType::Beta;
      break;
    case 'f':
    case 'r':
      v.release_type = UnityReleaseType::Final;
      break;
    case 'p':
      v.release_type = UnityReleaseType::Patch;
      break;
    default: {
      // The letter as a whole character, also when it is not ASCII.
      std::size_t len = 1;
      const auto lead = static_cast<unsigned char>(rest[letter_at]);
      // The first byte of a UTF-8 character tells its length. `substr` stops at the end of the
      // text, so a character cut short there is not read past its end.
      if (lead >= 0xf0) len = 4;
      else if (lead >= 0xe0) len = 3;
      else if (lead >= 0xc0) len = 2;
      return fmt::format("Unknown release type '{}' in Unity version: {}",
                         util::utf8_lossy(rest.substr(letter_at, len)), whole);
    }
  }
  // Everything after the letter must be a number, so a suffix such as the "c1" in "2022.3.15f1c1"
  // makes the build invalid.
  auto build = number_field(rest.substr(letter_at + 1));
  if (!build) return "Invalid build in Unity version: " + whole;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  v.build = *build;
  return v;
}

// Writes the normal form, which may differ from the parsed text: "2022.3.15r1" comes back as
// "2022.3.15f1", and a leading "+" or zeros are gone.
std::string UnityVersion::text() const {
  return fmt::format("{}.{}.{}{}{}", major, minor, patch, release_letter(release_type), build);
}

fs::path unity_hub_editor_dir() {
  const auto home = platform::env_text("HOME");
  return fs::path(home.value_or("")) / "Unity" / "Hub" / "Editor";
}

// `inject` finds the install folder by going up two parents from this path, so the two must change
// together.
fs::path editor_exe_in(const fs::path& editor_dir) {
  return editor_dir / "Editor" / "Unity";
}

std::vector<UnityEditorInstall> scan_unity_editors(const fs::path& folder) {
  std::vector<UnityEditorInstall> out;
  std::error_code ec;
  // A folder that cannot be opened sets `ec`, the loop does not run and the list comes back empty.
  // A caller that must tell this from a folder without editors has to test it separately, as
  // `find_unity_editor` does.
  fs::directory_iterator it(folder, ec);
  // The increment reports through `ec` instead of throwing; an error in the middle ends the scan
  // and keeps the editors found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name)) continue;
    auto version = UnityVersion::parse(name);
    // Other entries may lie beside the installs: a name that is no version is passed over, not
    // reported.
    if (!std::holds_alternative<UnityVersion>(version)) continue;
    fs::path exe = editor_exe_in(it->path());
    // Kept apart from `ec`, which the loop's condition tests: an install without its executable
    // must be skipped, not end the scan.
    std::error_code file_ec;
    if (!fs::is_regular_file(exe, file_ec)) continue;
    out.push_back({std::get<UnityVersion>(version), std::move(exe)});
  }
  return out;
}

// Accepts exactly two numbers, because all the text after the first dot must be the minor:
// "2022.3" gives {2022, 3}, while "2022.3.1" is refused as an invalid minor.
std::variant<std::pair<std::uint32_t, std::uint32_t>, std::string> parse_unity_major_minor(
    std::string_view text) {
  const std::string whole(text);
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return "Missing minor in Unity major.minor: " + whole;
  auto major = number_field(text.substr(0, dot));
  if (!major) return "Invalid major in Unity major.minor: " + whole;
  auto minor = number_field(text.substr(dot + 1));
  if (!minor) return "Invalid minor in Unity major.minor: " + whole;
  return std::pair{*major, *minor};
}

std::variant<std::array<std::uint32_t, 3>, std::string> parse_template_semver(
    std::string_view text) {
  const std::string whole(text);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    // For the last part the length is npos, which takes the text to its end. The part is added
    // before the loop is left, so a text without dots still gives one part and an ending dot gives
    // an empty last one.
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Versions with a pre-release suffix are refused either here or below: "1.2.3-pre.1" has four
  // parts, and "1.2.3-pre" has three but its patch "3-pre" is no number.
  if (parts.size() != 3) {
    return fmt::format("Expected 'major.minor.patch' semver, got: {} ({} components)", whole,
                       parts.size());
  }
  std::array<std::uint32_t, 3> out{};
  const char* names[] = {"major", "minor", "patch"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = number_field(parts[i]);
    if (!n) return fmt::format("Invalid {} in semver {}", names[i], whole);
    out[i] = *n;
  }
  return out;
}

std::optional<std::string> latest_compatible_template_version(const TemplateVersions& versions,
                                                              std::uint32_t editor_major,
                                                              std::uint32_t editor_minor) {
  std::optional<std::pair<std::array<std::uint32_t, 3>, std::string>> best;
  for (const auto& [version, unity] : versions) {
    // Without a stated editor version there is no telling whether the template fits, so it is
    // passed over. Entries that do not parse are skipped in the same way and do not spoil the
    // search.
    if (!unity) continue;
    auto needs = parse_unity_major_minor(*unity);
    if (!std::holds_alternative<std::pair<std::uint32_t, std::uint32_t>>(needs)) continue;
    // Pairs compare the major first and then the minor. For editor 2022.3, a template that needs
    // 2021.9 or 2022.3 passes, and one that needs 2022.4 or 6000.0 does not.
    if (std::get<0>(needs) > std::pair{editor_major, editor_minor}) continue;
    auto numbers = parse_template_semver(version);
    if (!std::holds_alternative<std::array<std::uint32_t, 3>>(numbers)) continue;
    const auto& n = std::get<std::array<std::uint32_t, 3>>(numbers);
    // Compares the numbers, not the text, so 10.0.0 beats 9.1.0. The strict comparison keeps the
    // first of two versions with equal numbers.
    if (!best || n > best->first) best = {n, version};
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::variant<UnityEditorInstall, std::string> find_unity_editor() {
  const fs::path folder = unity_hub_editor_dir();
  if (!is_dir(folder)) {
    return fmt::format(
        "Unity Hub editor directory not found at {}. Please install Unity via Unity Hub from {}, "
        "then re-run.",
        folder.string(), kDownloadPage);
  }
  std::error_code ec;
  // Opened only to learn whether the folder can be read: the scan below hides such an error, and
  // the user would be told that no editors are installed.
  fs::directory_iterator probe(folder, ec);
  if (ec) {
    return fmt::format("Failed to read Unity editor directory {}: failed to read directory {}: {}",
                       folder.string(), platform::quoted_path(folder), ec.message());
  }
  auto editors = scan_unity_editors(folder);
  // Must come before the search for the greatest, which returns the end iterator for an empty
  // list, and that may not be dereferenced.
  if (editors.empty()) {
    return fmt::format("No Unity editors found in {}. Please install Unity via Unity Hub from {}.",
                       folder.string(), kDownloadPage);
  }
  // Equal versions keep their listing order: the first of the greatest wins.
  auto newest = std::max_element(editors.begin(), editors.end(),
                                 [](const auto& a, const auto& b) { return a.version < b.version; });
  // Testing the greatest is enough: when it is below the minimum, so are the others.
  if (newest->version < MIN_UNITY_VERSION) {
    return fmt::format(
        "The latest installed Unity ({}) is older than the minimum required ({}). Please install "
        "Unity {} or newer via Unity Hub.",
        newest->version.text(), MIN_UNITY_VERSION.text(), MIN_UNITY_VERSION.text());
  }
  return *newest;
}

// ---------------------------------------------------------------- manifests

fs::path editor_manifest_path(const fs::path& install_dir) {
  return install_dir / "Editor" / "Data" / "Resources" / "PackageManager" / "Editor" /
         "manifest.json";
}

// Throws `EditorManifestError` when the file is missing, unreadable or not of the expected shape,
// and `inject` turns that into a failed call. A manifest that lists no modules is no error and
// gives an empty map.
PackageMap read_builtin_modules(const fs::path& install_dir) {
  const fs::path path = editor_manifest_path(install_dir);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    throw EditorManifestError(
        EditorManifestError::Kind::NotFound,
        fmt::format("Editor manifest not found at {}. The Unity install may be incomplete or use a "
                    "non-standard layout (Unity Hub installs all ship this file).",
                    path.string()));
  }
  std::string text;
  try {
    // The size limit keeps a file of unexpected size from being loaded whole.
    text = platform::read_small_file(path, platform::kOtherProgramFileLimit);
    if (!util::is_valid_utf8(text)) {
      throw EditorManifestError(EditorManifestError::Kind::Read,
                                fmt::format("Failed to read editor manifest at {}: stream did not "
                                            "contain valid UTF-8",
                                            path.string()));
    }
  } catch (const platform::FsError& e) {
    throw EditorManifestError(
        EditorManifestError::Kind::Read,
        fmt::format("Failed to read editor manifest at {}: {}", path.string(), e.what()));
  }
  // Shared by the syntax check and the checks of shape below, so that both name the file in the
  // same words.
  auto parse_failure = [&](const std::string& why) {
    return EditorManifestError(
        EditorManifestError::Kind::Parse,
        fmt::format("Failed to parse editor manifest JSON at {}: {}", path.string(), why));
  };
  nlohmann::ordered_json doc;
  try {
    doc = util::parse_json_strict(text);
  } catch (const std::exception& e) {
    throw parse_failure(e.what());
  }
  if (!doc.is_object()) throw parse_failure("invalid type: expected struct EditorManifest");
  auto packages = doc.find("packages");
  if (packages == doc.end()) throw parse_failure("missing field `packages`");
  if (!packages->is_object()) throw parse_failure("invalid type: expected a map");
  PackageMap out;
  for (const auto& [id, info] : packages->items()) {
    if (!info.is_object()) throw parse_failure("invalid type: expected struct EditorPackageInfo");
    std::optional<std::string> version;
    // "version" is looked at first and wins; "minimumVersion" only fills in when it is missing or
    // null. With "1.0.0" and "0.9.0" the result is "1.0.0". The second key still has its type
    // checked after the first was found.
    for (const char* key : {"version", "minimumVersion"}) {
      auto v = info.find(key);
      if (v == info.end() || v->is_null()) continue;
      if (!v->is_string()) throw parse_failure(fmt::format("invalid type for `{}`: expected a string", key));
      if (!version) version = v->get<std::string>();
    }
    // `rfind` with position 0 can match only at the start, which makes this a prefix test. It
    // stands after the type checks, so a malformed entry of another package also fails the whole
    // manifest. A module without a version is left out.
    if (id.rfind("com.unity.modules.", 0) != 0 || !version) continue;
    out[id] = *version;
  }
  mcp_log(kTemplateTarget, log::Level::Debug, "Read {} built-in modules from editor manifest at {}",
          out.size(), path.string());
  return out;
}

// The ids must match the keys of a manifest's `dependencies` exactly, and the second column is the
// name the report shows. Adding a row makes `check_unity_project` ask for one more package before
// it calls a project configured.
const PackageRows& required_packages() {
  static const PackageRows rows = {
      {"com.unity.xr.management", "XR Plugin Management"},
      {"com.unity.xr.openxr", "Unity OpenXR Plugin"},
      {"com.vexa.xr.sdk.core", "Vexa XR Core SDK"},
  };
  return rows;
}

// These packages are only named in the report when they are present; a missing one does not affect
// the verdict.
const PackageRows& optional_packages() {
  static const PackageRows rows = {
      {"com.vexa.xr.sdk.gesturekit", "Gesture Kit SDK"},
      {"com.vexa.xr.roomscape", "Roomscape Kit"},
      {"com.vexa.xr.sdk.tactile", "Tactile SDK"},
      {"com.vexa.xr.sdk.soundfield", "Soundfield SDK"},
      {"com.vexa.xr.sdk.services", "Services SDK"},
  };
  return rows;
}

// Walks the rows, not the set, so the names come out in the table's order whatever the order in
// the manifest.
std::vector<std::string> installed_optional_packages(const std::set<std::string>& installed,
                                                     const PackageRows& rows) {
  std::vector<std::string> out;
  for (const auto& [id, name] : rows) {
    if (installed.contains(id)) out.push_back(name);
  }
  return out;
}

namespace {

// The packages a project's manifest installs, the keys of its `dependencies`,
// or why the text is no manifest. An id found elsewhere (a registry's scopes,
// the testables, a longer id it begins) installs nothing.
std::variant<std::set<std::string>, std::string> manifest_dependencies(std::string_view text) {
  nlohmann::ordered_json doc;
  try {
    doc = util::parse_json_strict(text);
  } catch (const util::JsonError& e) {
    return std::string(e.what());
  }
  if (!doc.is_object()) return std::string("the manifest is not a JSON object");
  std::set<std::string> installed;
  auto dependencies = doc.find("dependencies");
  // A manifest without this key is valid and installs nothing. One that has the key with null or a
  // list is refused, since neither is an object.
  if (dependencies == doc.end()) return installed;
  if (!dependencies->is_object()) return std::string("`dependencies` is not a JSON object");
  // Only the names are kept: a package counts as installed whatever its version or source says.
  for (const auto& item : dependencies->items()) installed.insert(item.key());
  return installed;
}

}  // namespace

// ---------------------------------------------------------------- template

std::string unity_registry_url() {
  auto configured = platform::env_text("VORN_UNITY_REGISTRY_URL");
  // An empty setting counts as unset. The loop below drops all slashes at the end, so that
  // `urp_template_address` joins the parts with exactly one.
  std::string url = configured && !configured->empty() ? *configured : std::string(kDefaultRegistry);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string unity_registry_host() {
  std::string url = unity_registry_url();
  auto scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  // Cuts the path and the port off: "localhost:8080/npm" gives "localhost". The result appears in
  // messages only; the request uses the full address.
  return rest.substr(0, rest.find_first_of("/:"));
}

std::string urp_template_address() {
  return unity_registry_url() + "/" + std::string(kUrpBlankTemplate);
}

void clear_template_cache() {
  // Takes the cache's own lock, as `get` and `put` do, since another call may be using the
  // entries.
  std::lock_guard lock(template_cache().mutex);
  template_cache().entries.clear();
}

PackageMap fetch_urp_template_manifest(std::uint32_t major, std::uint32_t minor) {
  const std::string address = urp_template_address();
  const std::string host = unity_registry_host();
  // The address is part of the key, so after the registry setting changes, a call is not answered
  // with another registry's dependencies.
  const TemplateCache::Key key{address, major, minor};
  // The lock is held during the lookup only, not during the download. Two calls that miss together
  // both fetch, and the later `put` replaces the entry of the earlier.
  if (auto hit = template_cache().get(key)) {
    mcp_log(kTemplateTarget, log::Level::Debug, "Cache hit for Unity {}.{} \u2192 {} deps", major,
            minor, hit->size());
    return *hit;
  }
  mcp_log(kTemplateTarget, log::Level::Debug, "Fetching {} for Unity {}.{}", address, major, minor);
  const std::string body = fetch_document(address, host);
  auto parse_failure = [&](const std::string& why) {
    return UnityTemplateError(
        UnityTemplateError::Kind::Parse,
        fmt::format("Failed to parse JSON response from {}: {}", address, why));
  };
  nlohmann::ordered_json doc;
  try {
    doc = util::parse_json_strict(body);
  } catch (const std::exception& e) {
    throw parse_failure(e.what());
  }
  if (!doc.is_object()) throw parse_failure("invalid type: expected struct PackageInfo");
  // Looked at before `versions`, so that a registry's own message is passed on instead of a
  // complaint that the versions are missing. A null `error` counts as none.
  if (auto error = doc.find("error"); error != doc.end() && !error->is_null()) {
    if (!error->is_string()) throw parse_failure("invalid type for `error`: expected a string");
    throw UnityTemplateError(UnityTemplateError::Kind::Registry,
                             fmt::format("{} returned an error: {}", host, error->get<std::string>()));
  }
  auto versions = doc.find("versions");
  if (versions != doc.end() && !versions->is_null() && !versions->is_object()) {
    throw parse_failure("invalid type for `versions`: expected a map");
  }
  // Missing, null and empty all mean that the registry offers nothing, which is told apart from a
  // value of the wrong type above.
  if (versions == doc.end() || versions->is_null() || versions->empty()) {
    throw UnityTemplateError(UnityTemplateError::Kind::NoVersions,
                             fmt::format("{} returned no template versions for {}", host, address));
  }
  TemplateVersions candidates;
  for (const auto& [version, info] : versions->items()) {
    // Stays empty when the entry is no object or its `unity` is no string. The selection then
    // skips that version, so one odd entry does not make the whole document useless.
    std::optional<std::string> unity;
    if (info.is_object()) {
      if (auto u = info.find("unity"); u != info.end() && u->is_string()) unity = u->get<std::string>();
    }
    candidates[version] = unity;
  }
  auto chosen = latest_compatible_template_version(candidates, major, minor);
  if (!chosen) {
    throw UnityTemplateError(
        UnityTemplateError::Kind::Incompatible,
        fmt::format("No URP-blank template version is compatible with Unity {0}.{1} (template "
                    "requires Unity > {0}.{1}). Try a newer Unity install.",
                    major, minor));
  }
  PackageMap deps;
  // The chosen version is one of the keys copied from `versions`, so this finds an existing member
  // and does not insert a new one.
  const auto& entry = (*versions)[*chosen];
  if (entry.is_object()) {
    // Missing or null dependencies give an empty map. Unlike the entries that were merely
    // candidates, the chosen one is checked strictly, as its values go into the project's
    // manifest.
    if (auto d = entry.find("dependencies"); d != entry.end() && !d->is_null()) {
      if (!d->is_object()) throw parse_failure("invalid type for `dependencies`: expected a map");
      for (const auto& [name, version] : d->items()) {
        if (!version.is_string()) {
          throw parse_failure(fmt::format("invalid type for dependency `{}`: expected a string", name));
        }
        deps[name] = version.get<std::string>();
      }
    }
  }
  mcp_log(kTemplateTarget, log::Level::Debug, "Picked URP-blank template {} for Unity {}.{} ({} deps)",
          *chosen, major, minor, deps.size());
  // Reached only with a complete result: the failures above throw first and are not cached, so the
  // next call asks the registry again.
  template_cache().put(key, deps);
  return deps;
}

// ---------------------------------------------------------------- project

std::variant<bool, std::string> dir_is_empty(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return fmt::format("read_dir {}: failed to read directory {}: {}", dir.string(),
                       platform::quoted_path(dir), ec.message());
  }
  // The iterator leaves out "." and "..", but hidden entries count: a folder that holds just
  // ".git" is not empty.
  return it == fs::directory_iterator();
}

std::string manifest_json(const PackageMap& deps) {
  // Starts as an explicit object, so that no dependencies are written as `{}`; a default JSON
  // value would be written as null.
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  for (const auto& [name, version] : deps) inner[name] = version;
  nlohmann::ordered_json doc;
  doc["dependencies"] = std::move(inner);
  return util::json_text(doc, 2);
}

// Fills in only what is missing: each of the three files is left alone when it can be examined.
// Returns the first failure and goes no further; what was created before it stays on disk.
Outcome scaffold_unity_project(const fs::path& root, const UnityVersion& version,
                               const PackageMap& deps) {
  const std::pair<const char*, const char*> dirs[] = {{"Assets", "Assets"},
                                                      {"Packages", "Packages"},
                                                      {"ProjectSettings", "ProjectSettings"}};
  for (const auto& [dir, label] : dirs) {
    // The folders come first because the files below are written into two of them.
    if (auto failure = make_dirs(root / dir)) {
      return fmt::format("Failed to create {} directory: {}", label, *failure);
    }
  }
  const fs::path manifest = root / "Packages" / "manifest.json";
  if (!can_examine(manifest)) {
    if (auto failure = write_file(manifest, manifest_json(deps))) {
      return "Failed to write Packages/manifest.json: " + *failure;
    }
  }
  const fs::path project_version = root / "ProjectSettings" / "ProjectVersion.txt";
  if (!can_examine(project_version)) {
    // Records the version of the editor that was picked, for example "m_EditorVersion:
    // 2022.3.15f1", so it belongs with the modules read from that same install.
    if (auto failure = write_file(project_version, "m_EditorVersion: " + version.text() + "\n")) {
      return "Failed to write ProjectSettings/ProjectVersion.txt: " + *failure;
    }
  }
  const fs::path settings = root / "ProjectSettings" / "ProjectSettings.asset";
  if (!can_examine(settings)) {
    constexpr std::string_view kPlayerSettings =
        "%YAML 1.1\n"
        "%TAG !u! tag:unity3d.com,2011:\n"
        "--- !u!129 &1\n"
        "PlayerSettings:\n"
        "  m_ObjectHideFlags: 0\n"
        "  serializedVersion: 26\n"
        "  activeInputHandler: 2\n";
    if (auto failure = write_file(settings, kPlayerSettings)) {
      return "Failed to write ProjectSettings/ProjectSettings.asset: " + *failure;
    }
  }
  return std::nullopt;
}

// Creates `Library` first, since a project that was never opened may not have it, and writes the
// marker even when one is there, which is how a repeated call refreshes it.
Outcome write_autorun_marker(const fs::path& root) {
  if (auto failure = make_dirs(root / "Library")) {
    return "Failed to create Library directory: " + *failure;
  }
  if (auto failure = write_file(root / "Library" / kMarkerName, "1")) {
    return "Failed to write auto-run marker: " + *failure;
  }
  return std::nullopt;
}

// Only reads the project. Missing packages still give a successful outcome with a report; a
// failure means that the path or the manifest could not be used.
ToolOutcome check_unity_project(const std::string& project_path) {
  const fs::path root(project_path);
  // A relative path would be resolved against the server's working directory, which the caller
  // does not know.
  if (!root.is_absolute()) {
    return ToolOutcome::failure("project_path must be an absolute path, got: " + project_path);
  }
  const fs::path manifest = root / "Packages" / "manifest.json";
  if (!can_examine(manifest)) {
    return ToolOutcome::failure(project_path + "/Packages/manifest.json not found");
  }
  std::string text;
  try {
    text = platform::read_small_file(manifest, platform::kOtherProgramFileLimit);
  } catch (const platform::FsError& e) {
    return ToolOutcome::failure(std::string("Read manifest: ") + e.what());
  }
  auto parsed = manifest_dependencies(text);
  if (auto* why = std::get_if<std::string>(&parsed)) {
    return ToolOutcome::failure("Parse manifest: " + *why);
  }
  const auto& installed = std::get<std::set<std::string>>(parsed);
  std::string report = "Vexa Vyrel Project Status:\n\n";
  bool all_required = true;
  for (const auto& [id, name] : required_packages()) {
    const bool present = installed.contains(id);
    // No early exit after a missing package: the report is to list the state of all required ones.
    all_required = all_required && present;
    report += fmt::format("{} {} ({})\n", present ? "\u2705" : "\u274c", name, id);
  }
  // Tests only that the script is there, not that its text is the current one.
  const bool script = can_examine(root / "Assets" / "Editor" / kScriptName);
  report += fmt::format("{} Simplified VR Setup script\n", script ? "\u2705" : "\u274c");
  auto optional = installed_optional_packages(installed, optional_packages());
  if (!optional.empty()) {
    std::string names;
    for (std::size_t i = 0; i < optional.size(); ++i) names += (i ? ", " : "") + optional[i];
    report += "\n\U0001F4E6 Optional: " + names + "\n";
  }
  // The packages decide: a project that has them all is reported as configured even without the
  // script. The script matters only for the advice when something is missing.
  if (all_required) {
    report += "\n\u2705 Project is configured for Vexa Vyrel.";
  } else if (!script) {
    report += "\n\u274c Project needs configuration. Run vorn_unity_setup action='inject' first.";
  } else {
    report +=
        "\n\u26a0\ufe0f Setup script present but packages not installed yet. Open Unity to trigger "
        "the setup.";
  }
  return ToolOutcome::success(std::move(report));
}

// ---------------------------------------------------------------- the tool

namespace {

ToolOutcome inject(const std::string& project_path, bool force, bool auto_run) {
  const fs::path root(project_path);
  if (!root.is_absolute()) {
    return ToolOutcome::failure("project_path must be an absolute path, got: " + project_path);
  }
  bool bootstrap = false;
  // The `Assets` folder is what marks an existing project, which is then used as it is. Without it
  // there are two ways to a new project: the path does not exist, or it is an empty folder. A
  // folder with other content is refused.
  if (!is_dir(root / "Assets")) {
    if (!can_examine(root)) {
      bootstrap = true;
    } else {
      auto empty = dir_is_empty(root);
      // The error text has to be ruled out first, because `std::get<bool>` below throws when the
      // variant holds the string.
      if (auto* failure = std::get_if<std::string>(&empty)) return ToolOutcome::failure(*failure);
      if (!std::get<bool>(empty)) {
        return ToolOutcome::failure(fmt::format(
            "{} exists and is not a Unity project (no Assets/), but is not empty. Refusing to "
            "scaffold Unity files into a directory containing unrelated content. Pass an empty or "
            "non-existent path.",
            root.string()));
      }
      bootstrap = true;
    }
  }

  std::string bootstrap_note;
  if (bootstrap) {
    // The editor, its modules and the registry are all consulted before `scaffold_unity_project`
    // writes anything, so a failure in one of them leaves the folder untouched and the call can
    // simply be repeated.
    auto found = find_unity_editor();
    if (auto* failure = std::get_if<std::string>(&found)) return ToolOutcome::failure(*failure);
    const auto& editor = std::get<UnityEditorInstall>(found);
    // Undoes `editor_exe_in`: the executable is `Editor/Unity` below the install folder, so its
    // second parent is that folder.
    const fs::path install_dir = editor.exe_path.parent_path().parent_path();
    if (editor.exe_path.parent_path().empty() || install_dir.empty()) {
      return ToolOutcome::failure("Could not derive Unity install directory from binary path: " +
                                  editor.exe_path.string());
    }
    PackageMap modules;
    try {
      modules = read_builtin_modules(install_dir);
    } catch (const EditorManifestError& e) {
      return ToolOutcome::failure(fmt::format(
          "Failed to read built-in modules from Unity editor manifest: {}\n\nWithout these, Vexa "
          "XR Core SDK and other XR packages will fail to compile. If your Unity install at {} is "
          "non-standard, please report this so we can adjust the lookup.",
          e.what(), install_dir.string()));
    }
    PackageMap deps;
    try {
      deps = fetch_urp_template_manifest(editor.version.major, editor.version.minor);
    } catch (const UnityTemplateError& e) {
      const std::string host = unity_registry_host();
      return ToolOutcome::failure(fmt::format(
          "Failed to fetch URP-blank template manifest from {0}: {1}\n\nCheck internet "
          "connectivity (try `curl {2}`) or set HTTPS_PROXY if behind a corporate proxy. The "
          "bootstrap requires network access to {0} to populate the project manifest with current "
          "Unity package versions (no versions are hardcoded in this tool).",
          host, e.what(), urp_template_address()));
    }
    // Both sizes are taken before `modules` is moved from. An id in both maps is counted twice: 5
    // dependencies and 30 modules with 2 in common are reported as 5 + 30, while the manifest
    // holds 33.
    const std::size_t regular = deps.size();
    const std::size_t builtin = modules.size();
    PackageMap merged = std::move(modules);
    // Written over the modules, so for an id in both maps the template's version wins.
    for (auto& [name, version] : deps) merged[name] = version;
    if (auto failure = scaffold_unity_project(root, editor.version, merged)) {
      return ToolOutcome::failure(*failure);
    }
    bootstrap_note = fmt::format(
        "Bootstrapped a fresh Unity {} project. Manifest fetched from {} "
        "(com.unity.template.urp-blank, {} regular deps + {} built-in modules from editor "
        "manifest). Unity will resolve the deps + the setup script will install Vexa XR Core SDK, "
        "OpenXR, and uGUI on first open.\n\n",
        editor.version.text(), unity_registry_host(), regular, builtin);
  }

  const fs::path editor_dir = root / "Assets" / "Editor";
  // Needed for an existing project too, whose `Assets` may have no `Editor` folder yet.
  if (auto failure = make_dirs(editor_dir)) {
    return ToolOutcome::failure("Failed to create Editor directory: " + *failure);
  }
  const fs::path script = editor_dir / kScriptName;
  // An existing script is kept and the call still succeeds, so it can be repeated without losing
  // edits to the script. The marker is renewed all the same, since the caller may only want the
  // setup to run again.
  if (can_examine(script) && !force) {
    if (auto_run) {
      if (auto failure = write_autorun_marker(root)) return ToolOutcome::failure(*failure);
    }
    return ToolOutcome::success(fmt::format(
        "VexaVyrelVRSetup.cs already exists at {}.\n{}\nUse force=true to overwrite with the "
        "latest version.",
        script.string(),
        auto_run ? "Auto-run marker refreshed \u2014 setup will start on next Unity open."
                 : "Open Unity and click Vexa > Simplified VR Setup to run it."));
  }
  if (auto failure = write_file(script, SETUP_SCRIPT)) {
    return ToolOutcome::failure("Failed to write script: " + *failure);
  }
  // The marker comes after the script, so a failed write of the script does not leave a new marker
  // behind.
  if (auto_run) {
    if (auto failure = write_autorun_marker(root)) return ToolOutcome::failure(*failure);
  }
  const std::string next_steps =
      auto_run ? "Next steps:\n1. Open the project in Unity\n2. Setup auto-starts (a marker in "
                 "Library/ tells the script to run)\n3. Wait for 'SETUP COMPLETE' in the Console"
               : "Next steps:\n1. Open the project in Unity\n2. Click Vexa > Simplified VR Setup, "
                 "then click Run Setup\n3. Wait for 'SETUP COMPLETE' in the Console";
  return ToolOutcome::success(fmt::format(
      "Project: {}\n\nInjected Simplified VR Setup at {}\n\n{}{}\n\nThe script will: switch to "
      "Vexa Vyrel/Android build target, install XR packages (OpenXR, Vexa XR Core SDK), configure "
      "OpenXR with Vexa Vyrel features + Hand Tracking, set up XQRCameraRig in the scene, and run "
      "Project Setup Tool Fix All.",
      project_path, script.string(), bootstrap_note, next_steps));
}

ToolOutcome unity_setup_body(const RequestRecord& request) {
  // Made first, so that its time covers the whole call and its destructor reports whichever action
  // ran.
  ToolCallRecord record("vorn_unity_setup", request);
  // The action and the path have no default and are dereferenced directly, so the request must
  // hold both by the time the body runs.
  const std::string action = *request.get<std::string>("action");
  const std::string project_path = *request.get<std::string>("project_path");
  const bool force = request.get<bool>("force").value_or(false);
  // Left out, `auto_run` counts as true, whereas `force` above counts as false: overwriting has to
  // be asked for.
  const bool auto_run = request.get<bool>("auto_run").value_or(true);
  mcp_log(kUnitySetupToolLog, log::Level::Info,
          "Tool called: vorn_unity_setup action={}, project={}, auto_run={}",
          action == "check" ? "Check" : "Inject", project_path, auto_run);
  // Whatever is not "check" is injected, and the log line above labels it the same way. A further
  // action needs its own branch in both places, or it would write to the project.
  if (action == "check") return record.finish(check_unity_project(project_path));
  return record.finish(inject(project_path, force, auto_run));
}

}  // namespace

ToolRoute vorn_unity_setup_route() {
  return record_tool_route("vorn_unity_setup", unity_setup_body);
}

}  // namespace vorn::mcp::tools::unity_setup
