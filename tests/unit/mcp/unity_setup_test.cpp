// The Unity set-up tool's parts: editor versions and the installed editors,
// template choice, the editor's built-in modules, the registry fetch with
// its cache (against a real HTTP server on loopback), the project skeleton,
// the check report and the tool's answers.
#include "mcp/tools/unity_setup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "mcp/server/server.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/device_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vorn::mcp::tools::unity_setup {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Creates the parent folders first, so a test can name a deep path in one call. An existing file
// is truncated, which the tests rely on to swap one manifest for another. Binary mode keeps the
// bytes as given.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  return platform::read_file(path);
}

UnityVersion v(std::uint32_t major, std::uint32_t minor, std::uint32_t patch,
               UnityReleaseType type, std::uint32_t build) {
  return {major, minor, patch, type, build};
}

TEST(UnityVersion, ParseAndText) {
  using T = UnityReleaseType;
  // The alternative held by the variant tells success from failure. `r` is read as Final, just
  // like `f`, while a capital `F` is refused. 4294967296 is 2^32, one more than a 32-bit field can
  // hold. Everything after the type letter has to be the build number, so `1.backup` is an invalid
  // build.
  const std::pair<const char*, std::variant<UnityVersion, std::string>> cases[] = {
      {"2022.3.15f1", v(2022, 3, 15, T::Final, 1)},
      {"2022.3.15r1", v(2022, 3, 15, T::Final, 1)},
      {"+2022.3.15f1", v(2022, 3, 15, T::Final, 1)},
      {"02022.3.15f1", v(2022, 3, 15, T::Final, 1)},
      {"6000.0.23p4", v(6000, 0, 23, T::Patch, 4)},
      {"2022", std::string("Invalid Unity version (missing minor): 2022")},
      {"2022.3", std::string("Invalid Unity version (missing patch+type+build): 2022.3")},
      {"abc.3.15f1", std::string("Invalid major in Unity version: abc.3.15f1")},
      {"2022.-3.15f1", std::string("Invalid minor in Unity version: 2022.-3.15f1")},
      {"2022.3.15", std::string("Missing release type letter in Unity version: 2022.3.15")},
      {"2022.3.f1", std::string("Invalid patch in Unity version: 2022.3.f1")},
      {"2022.3.4294967296f1", std::string("Invalid patch in Unity version: 2022.3.4294967296f1")},
      {"2022.3.15x1", std::string("Unknown release type 'x' in Unity version: 2022.3.15x1")},
      {"2022.3.15F1", std::string("Unknown release type 'F' in Unity version: 2022.3.15F1")},
      {"2022.3.15f", std::string("Invalid build in Unity version: 2022.3.15f")},
      {"2022.3.15f1.backup", std::string("Invalid build in Unity version: 2022.3.15f1.backup")},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto got = UnityVersion::parse(text);
    // Checked with ASSERT because the std::get calls below would throw if the two variants held
    // different alternatives.
    ASSERT_EQ(got.index(), expected.index());
    if (auto* version = std::get_if<UnityVersion>(&got)) {
      EXPECT_EQ(*version, std::get<UnityVersion>(expected));
    } else {
      EXPECT_EQ(std::get<std::string>(got), std::get<std::string>(expected));
    }
  }
  // text() writes the normal form rather than the input: `r` comes back as `f`, and leading zeros
  // are dropped from major, patch and build.
  EXPECT_EQ(std::get<UnityVersion>(UnityVersion::parse("2022.3.15r1")).text(), "2022.3.15f1");
  EXPECT_EQ(std::get<UnityVersion>(UnityVersion::parse("02022.3.015f01")).text(), "2022.3.15f1");
}

TEST(UnityVersion, Ordering) {
  auto p = [](const char* text) { return std::get<UnityVersion>(UnityVersion::parse(text)); };
  // Numbers are compared before the type, and the type before the build: 2022.3.15p1 is below
  // 2022.3.16a1 because 15 < 16, and 2023.1.0a14 is below 2023.1.0b1 although 14 > 1. The types
  // rank alpha, beta, final, patch.
  const char* ascending[] = {"2022.3.15b9", "2022.3.15f1", "2022.3.15f2", "2022.3.15p1",
                             "2022.3.16a1", "2022.3.62f1", "2023.1.0a14", "2023.1.0b1",
                             "6000.0.23f1"};
  // Compares neighbours, so the list has to stay in ascending order when a version is added.
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    EXPECT_LT(p(ascending[i - 1]), p(ascending[i])) << ascending[i - 1] << " < " << ascending[i];
  }
}

TEST(ScanUnityEditors, VersionFoldersWithAnEditorProgram) {
  TempDir dir;
  write(editor_exe_in(dir.path() / "2022.3.15f1"), "x");
  // A version folder that has its Editor folder but no program in it, as opposed to the next one,
  // where the program's path exists but is a folder. Neither may be listed.
  fs::create_directories(dir.path() / "2021.3.1f1" / "Editor");
  fs::create_directories(editor_exe_in(dir.path() / "2023.1.0f1"));  // a folder, not a program
  fs::create_directories(dir.path() / "Temp");
  write(dir.path() / "notes.txt", "x");
  auto editors = scan_unity_editors(dir.path());
  ASSERT_EQ(editors.size(), 1u);
  EXPECT_EQ(editors[0].version.text(), "2022.3.15f1");
  EXPECT_EQ(editors[0].exe_path, editor_exe_in(dir.path() / "2022.3.15f1"));
}

TEST(LatestCompatibleTemplateVersion, Choice) {
  const TemplateVersions versions = {
      {"17.0.10", "6000.0"}, {"17.0.11", "6000.0"},      {"18.0.0", "6000.2"},
      {"17.1.0-pre.1", "6000.0"}, {"19.0.0", std::nullopt}, {"20.0.0", "6000"},
      {"21.0.0", "6000.0.1"}, {"17.0", "6000.0"},        {"17.0.1.2", "6000.0"},
      {"9.9.9", "2022.3"},    {"10.0.0", "2022.3"},      {"14.0.9", "2022.3"},
      {"14.0.10", "2022.3"},
  };
  // The highest template whose Unity version is not above the editor's wins. Unity 6000.1 gets
  // 17.0.11 since 18.0.0 asks for 6000.2, and 2021.3 is below every entry, so it gets nothing.
  // Parts compare as numbers: 14.0.10 beats 14.0.9 and 9.9.9, which a text comparison would
  // reverse.
  const std::tuple<std::uint32_t, std::uint32_t, std::optional<std::string>> cases[] = {
      {6000, 0, "17.0.11"}, {6000, 2, "18.0.0"}, {6000, 1, "17.0.11"},
      {2022, 3, "14.0.10"}, {2021, 3, std::nullopt},
  };
  for (const auto& [major, minor, expected] : cases) {
    SCOPED_TRACE(fmt::format("{}.{}", major, minor));
    EXPECT_EQ(latest_compatible_template_version(versions, major, minor), expected);
  }
  // The parsers return the reason as text. A template version with too few parts is reported by
  // its count, whereas in `2022.3.1` the surplus part makes the minor invalid.
  EXPECT_EQ(std::get<std::string>(parse_template_semver("17.0")),
            "Expected 'major.minor.patch' semver, got: 17.0 (2 components)");
  EXPECT_EQ(std::get<std::string>(parse_template_semver("17.x.1")), "Invalid minor in semver 17.x.1");
  EXPECT_EQ(std::get<std::string>(parse_unity_major_minor("6000")),
            "Missing minor in Unity major.minor: 6000");
  EXPECT_EQ(std::get<std::string>(parse_unity_major_minor("2022.3.1")),
            "Invalid minor in Unity major.minor: 2022.3.1");
}

TEST(ReadBuiltinModules, ModulesAndFailures) {
  TempDir dir;
  // The path comes from the code under test, so the cases hold whatever layout it uses below the
  // editor's folder.
  const fs::path manifest = editor_manifest_path(dir.path());
  const std::string path = manifest.string();
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    // Either the modules found or the exact what() text of the EditorManifestError.
    std::variant<PackageMap, std::string> expected;
  };
  // Only ids that begin with `com.unity.modules.`, in that letter case and with the final dot, are
  // kept. That drops `com.unity.modulesx` and `com.unity.ugui` even though they have versions.
  // `version` is preferred to `minimumVersion` (physics gives 1.0.0, not 0.9.0), the latter fills
  // in when it is alone, and an entry with neither is left out silently. Newlines after the
  // document are accepted.
  const Case cases[] = {
      {"modules",
       R"({"packages":{"com.unity.modules.ai":{"version":"1.0.0"},)"
       R"("com.unity.modules.audio":{"minimumVersion":"1.0.0"},)"
       R"("com.unity.modules.physics":{"version":"1.0.0","minimumVersion":"0.9.0"},)"
       R"("com.unity.modules.none":{"version":null},"com.unity.modules.other":{"x":1},)"
       R"("Com.Unity.Modules.ai":{"version":"1.0.0"},"com.unity.modulesx":{"version":"1"},)"
       R"("com.unity.ugui":{"version":"2.0.0"}}})"
       "\n\n",
       PackageMap{{"com.unity.modules.ai", "1.0.0"},
                  {"com.unity.modules.audio", "1.0.0"},
                  {"com.unity.modules.physics", "1.0.0"}}},
      {"empty", R"({"packages":{}})", PackageMap{}},
      {"missing", std::nullopt,
       "Editor manifest not found at " + path +
           ". The Unity install may be incomplete or use a non-standard layout (Unity Hub "
           "installs all ship this file)."},
      {"not utf-8", std::string("{\"packages\":{\"\xff\":{}}}"),
       "Failed to read editor manifest at " + path + ": stream did not contain valid UTF-8"},
      {"no packages", R"({"other":1})",
       "Failed to parse editor manifest JSON at " + path + ": missing field `packages`"},
      {"packages not a map", R"({"packages":[]})",
       "Failed to parse editor manifest JSON at " + path + ": invalid type: expected a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The cases share one path, so the previous manifest has to go or the "missing" case would
    // read it. The error code is ignored because there is nothing to remove on the first round.
    fs::remove(manifest, ec);
    if (c.text) write(manifest, *c.text);
    std::variant<PackageMap, std::string> got;
    try {
      // The exception's text is put in the same variant as a result, so one comparison serves both
      // outcomes. Other exception types are not caught here and fail the test.
      got = read_builtin_modules(dir.path());
    } catch (const EditorManifestError& e) {
      got = std::string(e.what());
    }
    if (auto* text = std::get_if<std::string>(&got)) {
      ASSERT_TRUE(std::holds_alternative<std::string>(c.expected)) << *text;
      EXPECT_EQ(*text, std::get<std::string>(c.expected));
    } else {
      ASSERT_TRUE(std::holds_alternative<PackageMap>(c.expected));
      EXPECT_EQ(std::get<PackageMap>(got), std::get<PackageMap>(c.expected));
    }
  }
  // Text after the document is an error, unlike the trailing newlines of the first case. Just the
  // exception type is checked, not the wording.
  write(manifest, R"({"packages":{}} x)");
  EXPECT_THROW(read_builtin_modules(dir.path()), EditorManifestError);
}

TEST(InstalledOptionalPackages, ByIdInListOrder) {
  // Ids have to match whole: `com.vexa.xr.sdk.tactile.extra` does not count as the Tactile SDK
  // whose id it begins with. The answer holds display names, with Roomscape Kit first although its
  // id is given second.
  EXPECT_EQ(installed_optional_packages(
                {"com.vexa.xr.sdk.services", "com.vexa.xr.roomscape", "com.vexa.xr.sdk.tactile.extra"},
                optional_packages()),
            (std::vector<std::string>{"Roomscape Kit", "Services SDK"}));
  EXPECT_TRUE(installed_optional_packages({}, optional_packages()).empty());
}

TEST(FindUnityEditor, NewestAtLeastTheMinimum) {
  TempDir home;
  // The search starts from HOME, so a temporary one keeps editors installed on the test machine
  // out of the result. The steps below add to this one folder, and each relies on what the earlier
  // ones left there.
  ScopedEnv env{{"HOME", home.path().string()}};
  const fs::path hub = home.path() / "Unity" / "Hub" / "Editor";
  // Gives a fixed text when an editor was found, so an unwanted success shows up as a text
  // mismatch rather than as an exception from std::get.
  auto error = [](const std::variant<UnityEditorInstall, std::string>& r) {
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "(an editor)";
  };
  EXPECT_EQ(error(find_unity_editor()),
            "Unity Hub editor directory not found at " + hub.string() +
                ". Please install Unity via Unity Hub from https://unity.com/download, then re-run.");
  // The folder now exists but has no editor in it, which gets a different message from a missing
  // folder.
  fs::create_directories(hub / "Temp");
  EXPECT_EQ(error(find_unity_editor()),
            "No Unity editors found in " + hub.string() +
                ". Please install Unity via Unity Hub from https://unity.com/download.");
  // Both are too old. The message names the newer one, since the minimum is checked against the
  // highest version found.
  write(editor_exe_in(hub / "2021.3.40f1"), "x");
  write(editor_exe_in(hub / "2022.3.10f1"), "x");
  EXPECT_EQ(error(find_unity_editor()),
            "The latest installed Unity (2022.3.10f1) is older than the minimum required "
            "(2022.3.15f1). Please install Unity 2022.3.15f1 or newer via Unity Hub.");
  // A beta comes before the final release.
  write(editor_exe_in(hub / "2022.3.15b2"), "x");
  // 2022.3.15b2 now outranks 2022.3.10f1 as the latest, yet is still below the minimum of
  // 2022.3.15f1.
  EXPECT_EQ(error(find_unity_editor()),
            "The latest installed Unity (2022.3.15b2) is older than the minimum required "
            "(2022.3.15f1). Please install Unity 2022.3.15f1 or newer via Unity Hub.");
  write(editor_exe_in(hub / "2022.3.15f1"), "x");
  // The minimum is inclusive: exactly 2022.3.15f1 is accepted.
  EXPECT_EQ(std::get<UnityEditorInstall>(find_unity_editor()).version.text(), "2022.3.15f1");
  write(editor_exe_in(hub / "6000.0.23f1"), "x");
  auto newest = std::get<UnityEditorInstall>(find_unity_editor());
  EXPECT_EQ(newest.version.text(), "6000.0.23f1");
  EXPECT_EQ(newest.exe_path, editor_exe_in(hub / "6000.0.23f1"));
}

// Python's own HTTP server on loopback, serving a folder as the registry.
class Registry {
 public:
  // Starts the server and waits until it takes connections, trying every 20 ms for up to 60
  // seconds. Running out of time is not reported here, so a test has to check ready() before it
  // uses url().
  Registry() {
    port_ = test::free_port();
    platform::ProcessOptions o;
    o.argv = {"python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
              "--directory", dir_.path().string()};
    // Python's server logs each request to stderr, which would otherwise mix with the test's
    // output.
    o.stdout_mode = platform::OutputMode::Null;
    o.stderr_mode = platform::OutputMode::Null;
    server_ = platform::Child::spawn(o);
    // The interpreter may take seconds to start on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!accepting() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Makes a new connection on each call, so it tells the state now rather than at construction.
  bool ready() const { return accepting(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The file's name is the path that the fetch requests. The server reads the file for each
  // request, so writing it again changes the next answer without a restart.
  void serve(std::string_view document) {
    write(dir_.path() / "com.unity.template.urp-blank", document);
  }
  // Later requests get a 404, as they do before the first serve().
  void remove() { fs::remove(dir_.path() / "com.unity.template.urp-blank"); }

 private:
  // A completed TCP connection is proof enough that the server is listening; no request is sent.
  // Each try uses a new socket and closes it.
  bool accepting() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  // Members are destroyed in reverse order, so server_ stays last: it goes while the folder it
  // serves still exists.
  TempDir dir_;
  int port_ = 0;
  platform::Child server_;
};

TEST(FetchUrpTemplateManifest, ChoiceFailuresAndCache) {
  Registry registry;
  ASSERT_TRUE(registry.ready());
  // The slash at the end is deliberate: the messages below expect an address with a single slash
  // before the package name.
  ScopedEnv env{{"VORN_UNITY_REGISTRY_URL", registry.url() + "/"}};
  // The cache outlives a single fetch and is shared within the process, so an entry from another
  // test could otherwise answer for this server.
  clear_template_cache();
  const std::string address = registry.url() + "/com.unity.template.urp-blank";
  // Returns the message of the failed fetch, or a fixed text if the fetch succeeds, so that both
  // can be compared as strings.
  auto failure = [](std::uint32_t major, std::uint32_t minor) -> std::string {
    try {
      fetch_urp_template_manifest(major, minor);
    } catch (const UnityTemplateError& e) {
      return e.what();
    }
    return "(no failure)";
  };
  // Nothing has been served yet, hence the 404. All the failures are for Unity 2022.3 and come
  // before the first success: each one sees the document just served, which shows that failures
  // are not cached. After a success the cache would answer instead.
  EXPECT_EQ(failure(2022, 3), "127.0.0.1 returned HTTP 404 Not Found for " + address +
                                  " (network reachable but request rejected)");
  registry.serve("{not json");
  // rfind with position 0 tests for a prefix. The parser's own explanation follows it and is not
  // pinned here.
  EXPECT_EQ(failure(2022, 3).rfind("Failed to parse JSON response from " + address + ": ", 0), 0u);
  // An `error` member decides the outcome even though a compatible version stands beside it.
  registry.serve(R"({"error":"gone","versions":{"1.0.0":{"unity":"2022.3"}}})");
  EXPECT_EQ(failure(2022, 3), "127.0.0.1 returned an error: gone");
  registry.serve(R"({"versions":{}})");
  EXPECT_EQ(failure(2022, 3), "127.0.0.1 returned no template versions for " + address);
  // There is a version, but it needs 6000.0, so the message differs from the one for an empty
  // list.
  registry.serve(R"({"versions":{"17.0.1":{"unity":"6000.0"}}})");
  EXPECT_EQ(failure(2022, 3),
            "No URP-blank template version is compatible with Unity 2022.3 (template requires "
            "Unity > 2022.3). Try a newer Unity install.");
  // 15.0.0 is the highest compatible version and has no `dependencies`. That gives an empty map;
  // the fetch does not fall back to the dependencies of 14.0.10.
  registry.serve(R"({"versions":{"14.0.10":{"unity":"2022.3","dependencies":{"b":"2","a":"1"}},)"
                 R"("14.0.9":{"unity":"2022.3","dependencies":{"c":"3"}},"15.0.0":{"unity":"2022.3"}}})");
  EXPECT_EQ(fetch_urp_template_manifest(2022, 3), PackageMap{});
  registry.serve(R"({"versions":{"14.0.10":{"unity":"2022.3","dependencies":{"b":"2","a":"1"}}}})");
  // The earlier success is kept for a day: the new document is not asked for.
  EXPECT_EQ(fetch_urp_template_manifest(2022, 3), PackageMap{});
  // With the cache cleared, the document served above is read at last and 14.0.10 supplies `a` and
  // `b`.
  clear_template_cache();
  EXPECT_EQ(fetch_urp_template_manifest(2022, 3), (PackageMap{{"a", "1"}, {"b", "2"}}));
  // A request would now end in a 404, so the same answer can come only from the cache.
  registry.remove();
  EXPECT_EQ(fetch_urp_template_manifest(2022, 3), (PackageMap{{"a", "1"}, {"b", "2"}}));
  // Leaves no entry behind for tests that run later in this process.
  clear_template_cache();
}

TEST(ScaffoldUnityProject, WritesWhatIsMissingOnly) {
  TempDir dir;
  const fs::path root = dir.path() / "Proj";
  const auto version = std::get<UnityVersion>(UnityVersion::parse("2022.3.15f1"));
  // nullopt means success; a failure comes back as text. The dependencies are passed as b, a and
  // written as a, b.
  ASSERT_EQ(scaffold_unity_project(root, version, {{"b", "2"}, {"a", "1"}}), std::nullopt);
  EXPECT_TRUE(fs::is_directory(root / "Assets"));
  // The skeleton leaves Library out; write_autorun_marker creates it further down.
  EXPECT_FALSE(fs::exists(root / "Library"));
  EXPECT_EQ(read(root / "Packages" / "manifest.json"),
            "{\n  \"dependencies\": {\n    \"a\": \"1\",\n    \"b\": \"2\"\n  }\n}");
  EXPECT_EQ(read(root / "ProjectSettings" / "ProjectVersion.txt"), "m_EditorVersion: 2022.3.15f1\n");
  const std::string asset = read(root / "ProjectSettings" / "ProjectSettings.asset");
  // The total size and the last line pin the file without repeating it all. The line is 24 bytes
  // long, counting the two leading spaces and the newline.
  EXPECT_EQ(asset.size(), 142u);
  EXPECT_EQ(asset.substr(asset.size() - 24), "  activeInputHandler: 2\n");
  EXPECT_EQ(manifest_json({}), "{\n  \"dependencies\": {}\n}");

  // One file is changed and another deleted before the second run: the changed manifest has to
  // survive even though other dependencies are passed, and the deleted version file has to come
  // back.
  write(root / "Packages" / "manifest.json", "mine");
  fs::remove(root / "ProjectSettings" / "ProjectVersion.txt");
  ASSERT_EQ(scaffold_unity_project(root, version, {{"a", "1"}}), std::nullopt);
  EXPECT_EQ(read(root / "Packages" / "manifest.json"), "mine");
  EXPECT_TRUE(fs::exists(root / "ProjectSettings" / "ProjectVersion.txt"));

  // A plain file where a parent folder is needed makes the very first step, creating Assets, fail.
  write(dir.path() / "file", "x");
  EXPECT_EQ(*scaffold_unity_project(dir.path() / "file" / "P", version, {}),
            "Failed to create Assets directory: failed to create directory `" +
                (dir.path() / "file" / "P" / "Assets").string() + "`: Not a directory");
  // Creates the missing Library folder itself.
  ASSERT_EQ(write_autorun_marker(root), std::nullopt);
  EXPECT_EQ(read(root / "Library" / "VexaVyrelVRSetup_AutoRun.marker"), "1");
}

TEST(CheckUnityProject, Reports) {
  TempDir dir;
  const fs::path root = dir.path();
  const std::string p = root.string();
  const std::string head = "Vexa Vyrel Project Status:\n\n";
  // `script` says whether the set-up script is present in the project, and `report` is the whole
  // expected text.
  struct Case {
    const char* manifest;
    bool script;
    std::string report;
  };
  // The verdict rests on the three required packages first: with all of them the project counts as
  // configured even without the script. If they are not all there, a present script gives the
  // warning and an absent one the request to run inject. The optional line appears only when such
  // a package is installed.
  const Case cases[] = {
      {R"({"dependencies":{"com.unity.xr.management":"4.4.0","com.unity.xr.openxr":"1.9.1",
           "com.vexa.xr.sdk.core":"1.0.0"}})",
       false,
       head + "\u2705 XR Plugin Management (com.unity.xr.management)\n"
              "\u2705 Unity OpenXR Plugin (com.unity.xr.openxr)\n"
              "\u2705 Vexa XR Core SDK (com.vexa.xr.sdk.core)\n"
              "\u274c Simplified VR Setup script\n"
              "\n\u2705 Project is configured for Vexa Vyrel."},
      {R"({"dependencies":{"com.vexa.xr.sdk.tactile":"1"}})", true,
       head + "\u274c XR Plugin Management (com.unity.xr.management)\n"
              "\u274c Unity OpenXR Plugin (com.unity.xr.openxr)\n"
              "\u274c Vexa XR Core SDK (com.vexa.xr.sdk.core)\n"
              "\u2705 Simplified VR Setup script\n"
              "\n\U0001F4E6 Optional: Tactile SDK\n"
              "\n\u26a0\ufe0f Setup script present but packages not installed yet. Open Unity "
              "to trigger the setup."},
      {"{}", false,
       head + "\u274c XR Plugin Management (com.unity.xr.management)\n"
              "\u274c Unity OpenXR Plugin (com.unity.xr.openxr)\n"
              "\u274c Vexa XR Core SDK (com.vexa.xr.sdk.core)\n"
              "\u274c Simplified VR Setup script\n"
              "\n\u274c Project needs configuration. Run vorn_unity_setup action='inject' first."},
      // Only a key of `dependencies` is an installed package: not a longer
      // id it begins, a registry's scope or a package whose tests are kept.
      {R"({"scopedRegistries":[{"name":"Vexa","url":"https://registry.invalid",
           "scopes":["com.vexa.xr.sdk.core"]}],
         "dependencies":{"com.unity.xr.management":"4.4.0","com.unity.xr.openxr.extra":"1.0.0",
           "com.vexa.xr.roomscape.extra":"1.0.0"},
         "testables":["com.vexa.xr.sdk.services"]})",
       false,
       head + "\u2705 XR Plugin Management (com.unity.xr.management)\n"
              "\u274c Unity OpenXR Plugin (com.unity.xr.openxr)\n"
              "\u274c Vexa XR Core SDK (com.vexa.xr.sdk.core)\n"
              "\u274c Simplified VR Setup script\n"
              "\n\u274c Project needs configuration. Run vorn_unity_setup action='inject' first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    write(root / "Packages" / "manifest.json", c.manifest);
    std::error_code ec;
    // The cases share one project, so the script that the second case writes has to be gone before
    // the third.
    fs::remove(root / "Assets" / "Editor" / "VexaVyrelVRSetup.cs", ec);
    if (c.script) write(root / "Assets" / "Editor" / "VexaVyrelVRSetup.cs", "x");
    ToolOutcome got = check_unity_project(p);
    // A project that still needs configuration is a successful check; the verdict is in the text
    // alone.
    EXPECT_FALSE(got.failed);
    EXPECT_EQ(got.text, c.report);
  }
  // A manifest that does not read as one fails the check: no package can be
  // said to be missing from it.
  const std::pair<const char*, std::string> unreadable[] = {
      {R"({"dependencies":{"com.unity.xr.openxr":"1.9.1",}})",
       "Parse manifest: parse error at line 1, column 48: syntax error while parsing object key - "
       "unexpected '}'; expected string literal"},
      {R"(["com.unity.xr.openxr"])", "Parse manifest: the manifest is not a JSON object"},
      {R"({"dependencies":["com.unity.xr.openxr"]})",
       "Parse manifest: `dependencies` is not a JSON object"},
  };
  // Column 48 in the first text is the brace after the trailing comma: the opening up to the inner
  // brace takes 17 characters, the id with its quotes and colon 22, the version 7 and the comma 1,
  // which makes 47.
  for (const auto& [manifest, text] : unreadable) {
    SCOPED_TRACE(manifest);
    write(root / "Packages" / "manifest.json", manifest);
    ToolOutcome got = check_unity_project(p);
    EXPECT_TRUE(got.failed);
    EXPECT_EQ(got.text, text);
  }
  // A relative path is refused as such, while an absolute path to a folder that does not exist is
  // reported through its missing manifest.
  EXPECT_EQ(check_unity_project("rel/proj").text, "project_path must be an absolute path, got: rel/proj");
  EXPECT_EQ(check_unity_project(p + "/none").text, p + "/none/Packages/manifest.json not found");
}

// The tool through the server: an existing project, the refusals, the script
// present with and without auto-run.
TEST(VornUnitySetup, InjectIntoAnExistingProject) {
  TempDir dir;
  auto server = server::McpServer::create(Config{}, false, false);
  // Takes the arguments as JSON text and reduces the server's answer to the error flag and the
  // first content text. std::get throws if the answer is not a JSON result, which fails the test.
  auto call = [&](const std::string& arguments) {
    Answer a = server->call_tool(
        {{"name", "vorn_unity_setup"}, {"arguments", OrderedJson::parse(arguments)}}, {});
    const auto& result = std::get<OrderedJson>(a);
    return ToolOutcome{result["isError"].get<bool>(), result["content"][0]["text"].get<std::string>(), {}};
  };
  // The path goes into the JSON without escaping, so it must not contain quotes or backslashes.
  // `extra` brings its own leading comma.
  auto args = [](const fs::path& path, std::string extra = "") {
    return R"({"project_path":")" + path.string() + "\"" + extra + "}";
  };
  const fs::path root = dir.path() / "Game";
  // An Assets folder is all it takes to count as an existing project.
  fs::create_directories(root / "Assets");
  const fs::path script = root / "Assets" / "Editor" / "VexaVyrelVRSetup.cs";
  const fs::path marker = root / "Library" / "VexaVyrelVRSetup_AutoRun.marker";

  ToolOutcome first = call(args(root, R"(,"auto_run":false)"));
  EXPECT_FALSE(first.failed) << first.text;
  EXPECT_EQ(first.text,
            "Project: " + root.string() + "\n\nInjected Simplified VR Setup at " + script.string() +
                "\n\nNext steps:\n1. Open the project in Unity\n2. Click Vexa > Simplified VR "
                "Setup, then click Run Setup\n3. Wait for 'SETUP COMPLETE' in the Console\n\nThe "
                "script will: switch to Vexa Vyrel/Android build target, install XR packages "
                "(OpenXR, Vexa XR Core SDK), configure OpenXR with Vexa Vyrel features + Hand "
                "Tracking, set up XQRCameraRig in the scene, and run Project Setup Tool Fix All.");
  EXPECT_EQ(read(script), SETUP_SCRIPT);
  // Without auto-run no marker is written, so there is no Library. No Packages either: an existing
  // project gets the script but not the skeleton.
  EXPECT_FALSE(fs::exists(root / "Library"));
  EXPECT_FALSE(fs::exists(root / "Packages"));

  // Different content makes it visible below whether a call kept the script or overwrote it.
  write(script, "edited");
  EXPECT_EQ(call(args(root, R"(,"auto_run":false)")).text,
            "VexaVyrelVRSetup.cs already exists at " + script.string() +
                ".\nOpen Unity and click Vexa > Simplified VR Setup to run it.\nUse force=true to "
                "overwrite with the latest version.");
  // Has to come before the next call, which leaves out auto_run and so writes the marker: auto-run
  // is on by default. The marker is refreshed even though the script is kept.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(call(args(root)).text,
            "VexaVyrelVRSetup.cs already exists at " + script.string() +
                ".\nAuto-run marker refreshed \u2014 setup will start on next Unity open.\nUse "
                "force=true to overwrite with the latest version.");
  EXPECT_EQ(read(marker), "1");
  EXPECT_EQ(read(script), "edited");
  // Force replaces the edited script. Auto-run is on again, so step 2 of the instructions differs
  // from the one in the first answer.
  ToolOutcome forced = call(args(root, R"(,"force":true)"));
  EXPECT_NE(forced.text.find("2. Setup auto-starts (a marker in Library/ tells the script to run)"),
            std::string::npos);
  EXPECT_EQ(read(script), SETUP_SCRIPT);

  EXPECT_EQ(call(R"({"project_path":"Game"})").text,
            "project_path must be an absolute path, got: Game");
  // A hidden file is enough for the folder to count as not empty.
  write(dir.path() / "Docs" / ".hidden", "x");
  EXPECT_EQ(call(args(dir.path() / "Docs")).text,
            (dir.path() / "Docs").string() +
                " exists and is not a Unity project (no Assets/), but is not empty. Refusing to "
                "scaffold Unity files into a directory containing unrelated content. Pass an empty "
                "or non-existent path.");
  // The refusal comes before anything is written.
  EXPECT_FALSE(fs::exists(dir.path() / "Docs" / "Assets"));
  // A path that names a file passes the absolute-path check and fails when the tool tries to list
  // it as a folder.
  write(dir.path() / "afile", "x");
  EXPECT_EQ(call(args(dir.path() / "afile")).text,
            "read_dir " + (dir.path() / "afile").string() + ": failed to read directory `" +
                (dir.path() / "afile").string() + "`: Not a directory");
}

}  // namespace
}  // namespace vorn::mcp::tools::unity_setup
