// How the app operations report their failures: the tools' error kind and the
// exact text users see, and the checks made before any headset is reached.
#include "device/operations/app.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/closed_port.hpp"
#include "util/debug_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorn::adb::AdbError;
using vorn::device::AppError;
using vorn::device::operations::McpToolError;

// Each row holds the error, then the debug text, which shows the kind, and then the message for
// users. The app's own failures become NotFound or AdbError with a prefix in the message. A
// wrapped transport error takes its kind from the inner error instead: several devices is an
// InvalidArgument whose message has no prefix.
TEST(AppErrors, ConvertedToTheToolsError) {
  const std::pair<AppError, std::pair<std::string, std::string>> cases[] = {
      {AppError::apk_not_found("a.apk"),
       {"NotFound(\"APK file not found: a.apk\")", "Not found: APK file not found: a.apk"}},
      {AppError::package_not_found("com.x"),
       {"NotFound(\"Package not found: com.x\")", "Not found: Package not found: com.x"}},
      {AppError::install_failed("r"),
       {"AdbError(\"Installation failed: r\")", "ADB error: Installation failed: r"}},
      {AppError::uninstall_failed("r"),
       {"AdbError(\"Uninstall failed: r\")", "ADB error: Uninstall failed: r"}},
      {AppError::launch_failed("r"),
       {"AdbError(\"Launch failed: r\")", "ADB error: Launch failed: r"}},
      {AppError::clear_failed("r"),
       {"AdbError(\"Clear data failed: r\")", "ADB error: Clear data failed: r"}},
      // Transport errors take the device help's kind and text.
      {AppError::adb(AdbError::device_not_found("HS1")),
       {"DeviceNotFound(\"HS1\")", "Device not found: HS1"}},
      {AppError::adb(AdbError::command_failed("boom")), {"AdbError(\"boom\")", "ADB error: boom"}},
      {AppError::adb(AdbError::multiple_devices()),
       {"InvalidArgument(" + vorn::util::debug_quote(std::string(AdbError::multiple_devices().what())) +
            ")",
        AdbError::multiple_devices().what()}},
  };
  for (const auto& [error, expected] : cases) {
    McpToolError converted = vorn::device::operations::app_error_to_tool_error(error);
    EXPECT_EQ(converted.debug_text(), expected.first) << error.what();
    EXPECT_EQ(std::string(converted.what()), expected.second);
  }
}

// A private configuration folder and the built-in backend, whose creation
// contacts nothing.
class AppOperations : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // the next operation reads it complete.
  void write_settings(const std::string& text) {
    std::ofstream(dir.path() / "config.json") << text;
  }
  // Turns the outcome of a call into text that can be compared. A call that returns gives "(no
  // error)", and an exception of another type passes through and fails the test.
  static std::string failure(const std::function<void()>& call) {
    try {
      call();
    } catch (const McpToolError& e) {
      return e.debug_text();
    }
    return "(no error)";
  }

  vorn::test::TempDir dir;
  // Were a server contacted, none answers there and none can be started there.
  vorn::test::ClosedPort server_port;
  // Must stay below dir and server_port: members are initialised in the order of declaration, and
  // this one reads both.
  vorn::test::ScopedEnv env{{"VORN_CONFIG_DIR", dir.path().string()},
                            {"VORN_ADB_PATH", std::nullopt},
                            {"VORN_USE_ADB", std::nullopt},
                            {"ANDROID_ADB_SERVER_PORT", server_port.text()}};
};

TEST_F(AppOperations, AppTypeIsCheckedExactly) {
  // Case counts, and an empty string is not taken as "no type given": it is refused like an
  // unknown word.
  for (const char* type : {"System", "", "3"}) {
    EXPECT_EQ(
        failure([&] { vorn::device::operations::list_apps(std::nullopt, std::string(type), {}); }),
        "InvalidArgument(\"Invalid app_type '" + std::string(type) +
            "'. Use 'all', 'system', or 'third_party'\")");
  }
}

// A name no Android package can have is refused before the headset is
// reached (none is reachable here); every name Android allows passes.
TEST_F(AppOperations, NamesNoPackageCanHaveAreRefusedFirst) {
  // Builds the refusal for a forbidden character. Length and emptiness have texts of their own and
  // are written out in the table.
  const auto odd = [](const std::string& name) {
    return "InvalidArgument(\"Invalid package name '" + name +
           "': an Android package name holds only letters, digits, '_' and '.'\")";
  };
  // The 256 letters break only the length rule, one past the limit. In the last row the letter is
  // outside ASCII, so it is refused, yet it appears unescaped in the debug text.
  const std::pair<std::string, std::string> refused[] = {
      {std::string(256, 'a'),
       "InvalidArgument(\"Package name too long (256 bytes): an Android package name has at "
       "most 255 characters\")"},
      {"", "InvalidArgument(\"Invalid package name: it is empty\")"},
      {"com.x-y", odd("com.x-y")},
      {"com.x y", odd("com.x y")},
      {"com.x/.Main", odd("com.x/.Main")},
      {"c\u00f6m.x", odd("c\u00f6m.x")},
  };
  for (const auto& [name, refusal] : refused) {
    EXPECT_EQ(failure([&] { vorn::device::operations::stop_app(name, "HS1"); }), refusal);
  }
  // 255 is the longest length accepted, and the second name has capitals, a digit and an
  // underscore. The check is called directly, since stop_app would go on to need a headset.
  for (const std::string& name : {std::string(255, 'a'), std::string("Com.example_2.Game")}) {
    EXPECT_NO_THROW(vorn::device::check_package_name(name)) << name;
  }
}

TEST_F(AppOperations, MissingApkBeforeTheDeviceButAfterTheSettings) {
  // The file is never created, so the path lies in an existing folder but names nothing.
  const std::string apk = (dir.path() / "gone.apk").string();
  EXPECT_EQ(failure([&] { vorn::device::operations::install_app(apk, "HS1", {}); }),
            "NotFound(\"APK file not found: " + apk + "\")");

  // An unfinished JSON object makes loading the settings fail. The first two calls also carry a
  // fault of their own, the missing APK and the unknown app type, yet the settings error is the
  // one reported, so the settings are read first.
  write_settings("{");
  for (auto call : std::vector<std::function<void()>>{
           [&] { vorn::device::operations::install_app(apk, "HS1", {}); },
           [&] { vorn::device::operations::list_apps(std::nullopt, std::string("System"), {}); },
           [&] { vorn::device::operations::stop_app("com.x", std::nullopt); }}) {
    // rfind with position 0 looks only at the start, so this tests the prefix and leaves the
    // parser's own wording open. The text after << is evaluated only when the comparison fails, so
    // the call is normally made once.
    EXPECT_EQ(failure(call).rfind("Internal(\"Settings error: ", 0), 0u) << failure(call);
  }
}

}  // namespace
