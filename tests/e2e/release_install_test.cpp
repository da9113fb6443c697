// vorn-devtool installing tools published through the release service, as a
// new user would: the Live channel from the appcast feed, a channel that
// needs signing in without any account, and a ZIP build.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/release_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "unit/core/tools/download_support.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::test::ReleasePeer;
using vorn::test::TempDir;

struct User {
  TempDir home;
  ReleasePeer release;

  vorn::platform::ProcessResult devtool(const std::vector<std::string>& args) const {
    vorn::platform::ProcessOptions o;
    o.argv = {VORN_DEVTOOL};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"HOME", home.path().string()},
             {"VORN_CONFIG_DIR", (home / "config").string()},
             {"XDG_CONFIG_HOME", (home / "xdg").string()},
             {"VORN_APPCAST_URL", release.feed_base()},
             {"VORN_ENDPOINT_VEXA_API_BASE_URL", release.origin()},
             {"VORN_ENDPOINT_VEXA_QDX_GRAPHAPI_BASE", release.origin()},
             {"VORN_NO_KEYRING", "1"},
             {"VORN_TOKEN", std::nullopt},
             {"VORN_OD", std::nullopt},
             {"VORN_DOWNLOAD_CONNECTIONS", std::nullopt},
             {"HTTPS_PROXY", std::nullopt},
             {"https_proxy", std::nullopt},
             {"HTTP_PROXY", std::nullopt},
             {"http_proxy", std::nullopt},
             {"ALL_PROXY", std::nullopt},
             {"all_proxy", std::nullopt},
             {"SPDLOG_LEVEL", std::nullopt}};
    o.timeout = std::chrono::seconds(120);
    return vorn::platform::run_process(o);
  }
  fs::path tools() const { return home / "config" / "tools"; }
  nlohmann::json manifest_entry(const std::string& key) const {
    return nlohmann::json::parse(vorn::test::read_file(tools() / "manifest.json"))["tools"][key];
  }
};

std::string steady(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(in [0-9]+\.[0-9]s)"), "in X.Xs");
}

TEST(ReleaseInstall, LiveChannelFromTheFeed) {
  User u;
  const std::string program = "#!/bin/sh\necho keldra 2.0.1\n";
  u.release.file("xqr-keldra", program);
  u.release.feed("4410293856712059", vorn::test::appcast_feed("2.0.1", u.release.file_url("xqr-keldra")));
  auto run = u.devtool({"install", "keldra", "--channel", "live"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string dir = (u.tools() / "keldra").string();
  EXPECT_EQ(steady(run.out), "\nResolving Keldra CLI version (channel: Live)...\n"
                             "Latest version: 2.0.1 (Keldra CLI, channel: Live)\n"
                             "[download] Starting xqr-keldra (28 B)\n"
                             "[download] Downloaded xqr-keldra in X.Xs\n"
                             "[install] Extracting Keldra CLI to " + dir + "\n"
                             "[install] Complete: 1 files in X.Xs\n"
                             "\nSuccessfully installed Keldra CLI v2.0.1 to " + dir + "\n");
  EXPECT_EQ(run.err, "");
  vorn::platform::ProcessOptions o;
  o.argv = {dir + "/xqr-keldra"};
  EXPECT_EQ(vorn::platform::run_process(o).out, "keldra 2.0.1\n");
  auto entry = u.manifest_entry("keldra");
  EXPECT_EQ(entry["version"], "2.0.1");
  EXPECT_EQ(entry["checksum"], vorn::test::md5_hex(program));
  EXPECT_EQ(entry["install_path"], dir);
  for (const auto& r : u.release.requests()) EXPECT_FALSE(r["headers"].contains("authorization")) << r;

  // A second run finds it installed.
  auto again = u.devtool({"install", "keldra", "--channel", "LIVE"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "\nResolving Keldra CLI version (channel: Live)...\n"
                       "Latest version: 2.0.1 (Keldra CLI, channel: Live)\n"
                       "Keldra CLI v2.0.1 is already installed at " + dir + ".\n");
}

TEST(ReleaseInstall, SignedInChannelWithoutAnAccount) {
  User u;
  auto run = u.devtool({"install", "keldra", "--channel", "alpha"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "\nResolving Keldra CLI version (channel: Alpha)...\n");
  EXPECT_EQ(run.err, "Error: Authentication required for Alpha channel. Run `vorn auth login` first.\n");
  EXPECT_EQ(u.release.requests().size(), 0u);
  EXPECT_FALSE(fs::exists(u.tools() / "manifest.json"));
}

TEST(ReleaseInstall, ZipBuildIsUnpacked) {
  User u;
  TempDir scratch;
  const fs::path zip = vorn::test::write_zip(scratch / "tarn.zip", {{"bin/tarn", "tarn"}, {"README.txt", "r"}});
  const std::string bytes = vorn::test::read_file(zip);
  u.release.file("tarn-3.zip", bytes);
  u.release.feed("10954836271049582", vorn::test::appcast_feed("3.0", u.release.file_url("tarn-3.zip")));
  auto run = u.devtool({"install", "tarn-service"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const fs::path dir = u.tools() / "vexa-tarn-service";
  EXPECT_EQ(vorn::test::read_file(dir / "bin" / "tarn"), "tarn");
  EXPECT_EQ(vorn::test::read_file(dir / "README.txt"), "r");
  EXPECT_NE(steady(run.out).find("[install] Complete: 2 files in X.Xs\n"), std::string::npos) << run.out;
  EXPECT_EQ(u.manifest_entry("tarn-service")["checksum"], vorn::test::md5_hex(bytes));
  EXPECT_FALSE(fs::exists(u.tools() / "downloads" / "tarn-3.zip"));
}

}  // namespace
