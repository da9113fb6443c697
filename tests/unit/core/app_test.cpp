/*
 * Checks two parts of installing an app that need no headset: choosing the message to show from a
 * failed install's text, and refusing a missing APK before adb is used.
 */
#include "core/app.hpp"

#include <gtest/gtest.h>

#include "adb/cli_backend.hpp"
#include "support/temp_dir.hpp"

using namespace vorn;

namespace {

TEST(InstallFailure, TheInstallerLineOrTheWholeText) {
  // In the first row the Failure line is returned without its line ending, and the later line that
  // also mentions INSTALL_FAILED is not chosen. Without such a line the whole text is returned,
  // with surrounding white space trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"ADB command failed: install failed: Performing Push Install\r\n"
       "app.apk: 1 file pushed.\r\nFailure [INSTALL_FAILED_VERSION_DOWNGRADE]\r\nmore "
       "INSTALL_FAILED\n",
       "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]"},
      {"  ADB command failed: install failed: no space\n\n",
       "ADB command failed: install failed: no space"},
      {"", ""},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(core::install_failure_message(text), message) << text;
  }
}

TEST(InstallApk, AMissingFileFailsBeforeTheDevice) {
  vorn::test::TempDir dir;
  auto missing = (dir.path() / "nope.apk").string();
  // An adb that does not exist: reaching the device would fail differently.
  adb::ClientAndDefault client{
      adb::AdbClient("adb", std::make_shared<adb::CliBackend>(dir.path() / "no-adb")),
      std::nullopt};
  try {
    core::install_apk(client, missing, std::nullopt, {});
    FAIL();
  } catch (const core::AppError& e) {
    EXPECT_EQ(e.kind(), core::AppError::Kind::ApkNotFound);
    EXPECT_EQ(std::string(e.what()), "APK file not found: " + missing);
  }
}

}  // namespace
