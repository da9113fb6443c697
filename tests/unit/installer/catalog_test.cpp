/*
 * Checks how the installer picks a tool and reads its details: name to catalog entry, entry to
 * version, download address and package kind, and names on disk to the best installed version or a
 * cached package. The catalog cases mostly run as tables, where each row streams its input into
 * the failure message. Cases that touch the disk build their own temporary tree, and those that
 * depend on an environment variable hold it in a ScopedEnv, so they don't rely on the machine's
 * setup. The last test opens installed programs and pins the refusal for a folder that others may
 * write to.
 */
#include "installer/catalog.hpp"

#include <gtest/gtest.h>

#include "installer/install.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vorn::installer;
namespace fs = std::filesystem;
using vorn::test::TempDir;
using vorn::test::write_file;

TEST(ToolCatalog, LookupByKeyOrAliasInAnyCase) {
  // Case is ignored, but the whole name has to match: the prefix "perf" and the trailing space in
  // "perfetto " both find nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"PERFETTO", "perfetto"}, {"LuSim", "lumicsim"},          {"xqr-keldra", "keldra"},
      {"vyrel-tarn", "vexa-tarn-service"},                      {"orvanexr", "orvane-xr"},
      {"perf", std::nullopt},   {"perfetto ", std::nullopt},    {"", std::nullopt},
  };
  for (const auto& [name, key] : cases) {
    auto tool = find_known_tool(name);
    EXPECT_EQ(tool ? std::optional(tool->key) : std::nullopt, key) << name;
  }
  // Pins the size of the catalog, so adding or removing a tool means changing this number too.
  EXPECT_EQ(known_tools().size(), 11u);
  // A match without a build for the platform is still found.
  auto proxy = find_known_tool("orvane-xr", ToolPlatform::LinuxX64);
  ASSERT_TRUE(proxy);
  EXPECT_FALSE(supports_platform(*proxy, ToolPlatform::LinuxX64));
  EXPECT_EQ(supported_platforms(*proxy), std::vector<ToolPlatform>{ToolPlatform::WindowsX64});
  EXPECT_EQ(supported_platforms(*find_known_tool("perfetto")).size(), 5u);
}

TEST(ToolCatalog, FixedBuildsAndTheDownloadHostOverride) {
  // With the override set, the default hosts expected below would not appear.
  vorn::test::ScopedEnv env{{kToolsDownloadUrlVariable, std::nullopt}};
  auto perfetto = *find_known_tool("perfetto");
  EXPECT_EQ(source_version(perfetto), "48.1");
  EXPECT_EQ(static_url_for(perfetto, ToolPlatform::LinuxX64),
            "https://commondatastorage.googleapis.com/perfetto-luci-artifacts/v48.1/linux-amd64/"
            "trace_processor_shell");
  auto hub = *find_known_tool("unity-hub");
  EXPECT_EQ(source_version(hub), "latest");
  EXPECT_EQ(static_url_for(hub, ToolPlatform::LinuxX64),
            "https://public-cdn.cloud.unity3d.com/hub/prod/UnityHub.AppImage");
  EXPECT_EQ(static_url_for(*find_known_tool("keldra"), ToolPlatform::LinuxX64), std::nullopt);
  // The override replaces the scheme and host and keeps the rest of the path; its trailing slash
  // must not give a double one.
  env.set(kToolsDownloadUrlVariable, "http://127.0.0.1:8080/mirror/");
  EXPECT_EQ(static_url_for(perfetto, ToolPlatform::WindowsX64),
            "http://127.0.0.1:8080/mirror/perfetto-luci-artifacts/v48.1/windows-amd64/"
            "trace_processor_shell.exe");
}

TEST(ToolCatalog, PackageKinds) {
  // Endings match in any case. A compressed tar is TAR while a plain ".tar" is Binary, as is any
  // ending not recognised, such as ".7z".
  const std::pair<const char*, PackageKind> names[] = {
      {"Tool-Setup.EXE", PackageKind::NSIS}, {"tool.tar", PackageKind::Binary},
      {"archive.TGZ", PackageKind::TAR},     {"x.tar.bz2", PackageKind::TAR},
      {"x.tar.xz", PackageKind::TAR},        {"x.tar.gz", PackageKind::TAR},
      {"pkg", PackageKind::Binary},          {".zip", PackageKind::ZIP},
      {"a.dmg", PackageKind::DMG},           {"a.PKG", PackageKind::PKG},
      {"a.msi", PackageKind::MSI},           {"a.7z", PackageKind::Binary},
      {"trace_processor_shell", PackageKind::Binary},
  };
  for (const auto& [name, kind] : names) EXPECT_EQ(package_kind_from_name(name), kind) << name;

  struct Case {
    const char* tool;
    ToolPlatform platform;
    std::optional<std::string> file_name;
    PackageKind kind;
  };
  // A given file name wins over the address, so "setup.msi" is MSI although the address ends in
  // ".zip"; without a name the address decides. The lumic-editor row shows the tool overriding
  // both, since "editor.zip" is still TAR.
  const Case cases[] = {
      {"unity-hub", ToolPlatform::WindowsX64, "UnityHubSetup.exe", PackageKind::NSIS},
      {"unity-hub", ToolPlatform::LinuxX64, "UnityHub.AppImage", PackageKind::Binary},
      {"lumic-editor", ToolPlatform::LinuxX64, "editor.zip", PackageKind::TAR},
      {"corsim", ToolPlatform::WindowsX64, "setup.msi", PackageKind::MSI},
      {"corsim", ToolPlatform::WindowsX64, std::nullopt, PackageKind::ZIP},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(package_kind_for(*find_known_tool(c.tool), c.file_name, "/dl/thing.zip", c.platform), c.kind)
        << c.tool;
  }
}

TEST(ToolCatalog, DottedVersions) {
  // Parts compare as numbers, so 10 beats 9, and missing parts count as zero. A part that doesn't
  // start with a digit or is too large is dropped, not read as zero: "release-48.1" leaves just 1,
  // which is below 48.1, and "beta1.5" leaves 5. "2rc1" counts as 2 by its leading digits.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"1.2", "1.2.0", 0},          {"1.10", "1.9", 1},    {"1.2.3", "1.3", -1},
      {"48.1", "release-48.1", 1},  {"abc", "def", 0},     {"1.beta.2", "1.2", 0},
      {"2rc1", "2", 0},             {"beta1.5", "5", 0},
      {"99999999999999999999999.1", "1", 0},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(compare_dotted_versions(a, b), want) << a << " " << b;
}

TEST(ToolCatalog, VersionFoldersAndHubPackages) {
  TempDir tmp;
  for (const char* d : {"2.1", "v10.0", "beta", "V3"}) fs::create_directories(tmp / "sys" / d);
  // As a folder this would win with 11.0, so the result below also proves that files are passed
  // over.
  write_file(tmp / "sys" / "11.0", "a file, not a folder");
  auto best = highest_version_dir(tmp / "sys");
  ASSERT_TRUE(best);
  // The version comes back without its "v", while the path keeps the folder's real name.
  EXPECT_EQ(best->first, "10.0");
  EXPECT_EQ(best->second, tmp / "sys" / "v10.0");
  EXPECT_EQ(highest_version_dir(tmp / "none"), std::nullopt);

  const fs::path packages = tmp / "packages";
  fs::create_directories(packages / "other-packages" / "Perfetto-48.1");
  write_file(packages / "other-packages" / "perfetto.zip", "");
  write_file(packages / "archives" / "Tool.ZIP", "");
  write_file(packages / "archives" / "tool.zip.part", "");
  // Part of a name is enough here, in any case. The zip beside it contains "perf" too, but the
  // folder is the expected match.
  EXPECT_EQ(find_hub_tool_package(packages, {"perf"}),
            (HubPackageMatch{packages / "other-packages" / "Perfetto-48.1", "Perfetto-48.1", "other-packages"}));
  EXPECT_EQ(find_hub_tool_package(packages, {"x"}), std::nullopt);
  EXPECT_EQ(find_hub_tool_package(packages, {}), std::nullopt);
  // Archives need the full name, though in any case, so neither "tool.zip.part" nor the shortened
  // "tool.zi" below counts.
  EXPECT_EQ(find_hub_archive(packages, {"tool.zip"}),
            (HubPackageMatch{packages / "archives" / "Tool.ZIP", "Tool.ZIP", "archives"}));
  EXPECT_EQ(find_hub_archive(packages, {"tool.zi"}), std::nullopt);
  EXPECT_EQ(find_hub_archive(tmp / "missing", {"tool.zip"}), std::nullopt);
}

}  // namespace

namespace {

// An installed program is checked from the tools folder down when the
// manifest records it there, so a folder others may change above its own is
// refused; one recorded elsewhere is checked from its own folder.
TEST(HoldInstalledProgram, CheckedFromTheToolsFolderWhenItIsThere) {
  TempDir tmp;
  vorn::test::ScopedEnv env{{"VORN_CONFIG_DIR", (tmp / "config").string()}};
  const fs::path tools = tmp / "config" / "tools";
  const fs::path installed = write_file(tools / "perfetto" / "bin" / "tool", "#!/bin/sh\n", 0755);
  const fs::path elsewhere = write_file(tmp / "elsewhere" / "bin" / "tool", "#!/bin/sh\n", 0755);
  // Both trees get the same loose mode one level above "bin", so only their place relative to the
  // tools folder can explain the different outcomes.
  fs::permissions(tools / "perfetto", fs::perms(0777));
  fs::permissions(tmp / "elsewhere", fs::perms(0777));
  try {
    (void)open_installed_program(installed);
    ADD_FAILURE() << "held";
  } catch (const vorn::platform::Refusal& e) {
    EXPECT_EQ(std::string(e.what()),
              "refusing to run `" + installed.string() + "`: other users may change the folder `" +
                  (tools / "perfetto").string() +
                  "` (its mode 0777 lets others write to it), and may have put anything in it; "
                  "remove it and run the command again");
  }
  EXPECT_EQ(open_installed_program(elsewhere).path(), elsewhere);
}

}  // namespace
