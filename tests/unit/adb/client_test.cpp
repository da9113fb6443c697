/*
 * Checks how an adb client picks its backend, finds its adb path and gets bound to one headset.
 * The fixture points the environment at a temporary config directory and a fake adb, so a test
 * scripts an answer, makes calls through the client and then compares the recorded argument lists.
 * Backends are compared through their debug text, which shows the kind, the path and the bound
 * serial together. Environment changes must come before the call they are meant to affect, because
 * the choice is made when a backend is created.
 */
#include "adb/client.hpp"

#include <gtest/gtest.h>

#include "adb/cli_backend.hpp"
#include "adb/device.hpp"
#include "adb/error.hpp"
#include "config/settings.hpp"
#include "support/answer_marker_lines.hpp"
#include "support/fake_adb.hpp"

namespace {

using namespace vorn::adb;
using vorn::test::FakeAdb;
using vorn::test::ScopedEnv;
using vorn::test::TempDir;

TEST(BackendChoice, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> adb_path;
    std::optional<std::string> use_adb;
    bool cli;
  };
  // A set VORN_ADB_PATH decides alone, even when empty or paired with "false". Otherwise
  // VORN_USE_ADB must be one of the accepted words in any letter case; nothing is trimmed, so "
  // yes" counts as no.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {"", std::nullopt, true},
      {"/does/not/exist", "false", true},  {"\xff", std::nullopt, false},  // not UTF-8: unset
      {std::nullopt, "1", true},           {std::nullopt, "y", true},
      {std::nullopt, "On", true},          {std::nullopt, "YES", true},
      {std::nullopt, "true", true},        {std::nullopt, "2", false},
      {std::nullopt, "", false},           {std::nullopt, "0", false},
      {std::nullopt, "no", false},         {std::nullopt, " yes", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"VORN_ADB_PATH", c.adb_path}, {"VORN_USE_ADB", c.use_adb}};
    EXPECT_EQ(select_adb_backend(), c.cli)
        << c.adb_path.value_or("(unset)") << " / " << c.use_adb.value_or("(unset)");
  }
}

class ClientTest : public ::testing::Test {
 protected:
  TempDir config;
  FakeAdb adb;
  // Declared after config and adb because its initialisers read their paths; members are built in
  // declaration order and destroyed in reverse, so the directories outlive these settings.
  ScopedEnv env{{"VORN_CONFIG_DIR", config.path().string()},
                {"HOME", config.path().string()},
                {"VORN_ADB_PATH", adb.path().string()},
                {"VORN_USE_ADB", std::nullopt},
                {"ANDROID_HOME", std::nullopt}};

  static std::string debug(const SharedBackend& b) { return b->debug_text(); }
};

TEST_F(ClientTest, ExecutableBackendUsesTheFoundPath) {
  EXPECT_EQ(debug(create_backend(vorn::config::Settings{})),
            "CliBackend { adb_path: \"" + adb.path().string() + "\", device_id: none }");
  // A configured path that does not exist still chooses the executable; the
  // search then finds Debian's.
  env.set("VORN_ADB_PATH", "/does/not/exist");
  EXPECT_EQ(debug(create_backend(vorn::config::Settings{})),
            R"(CliBackend { adb_path: "/usr/bin/adb", device_id: none })");
}

TEST_F(ClientTest, BuiltInBackendKeepsTheFoundAdbForStartingAServer) {
  // With both variables unset the built-in backend is chosen, so the fake's path has to arrive
  // through the settings instead.
  env.set("VORN_ADB_PATH", std::nullopt);
  vorn::config::Settings settings;
  settings.adb_path = adb.path().string();
  auto backend = create_backend(settings);
  EXPECT_EQ(debug(backend),
            "LibraryBackend { device_serial: none, server_addr: none, adb_path: \"" +
                adb.path().string() + "\" }");
  EXPECT_EQ(backend->with_device("HS1")->debug_text(),
            "LibraryBackend { device_serial: \"HS1\", server_addr: none, adb_path: \"" +
                adb.path().string() + "\" }");
  // Binding returned a separate backend: the one it was called on still has no serial.
  EXPECT_EQ(debug(backend),
            "LibraryBackend { device_serial: none, server_addr: none, adb_path: \"" +
                adb.path().string() + "\" }");

  // Made without settings or a search, of the kind the environment chooses.
  auto client = AdbClient::with_chosen_backend("adb");
  EXPECT_EQ(client.adb_path(), "adb");
  EXPECT_EQ(debug(client.backend()),
            "LibraryBackend { device_serial: none, server_addr: none, adb_path: \"adb\" }");
  env.set("VORN_USE_ADB", "1");
  EXPECT_EQ(debug(AdbClient::with_chosen_backend("adb").backend()),
            "CliBackend { adb_path: \"adb\", device_id: none }");
  // Creating and binding backends must not start adb at all.
  EXPECT_TRUE(adb.take_runs().empty());
}

TEST_F(ClientTest, ClientsFromSettingsAndBinding) {
  vorn::test::write_file(config / "config.json", R"({"default_device": "HS-default"})");
  auto pair = AdbClient::from_settings();
  EXPECT_EQ(pair.second, "HS-default");
  EXPECT_EQ(pair.first.adb_path(), adb.path());
  EXPECT_EQ(pair.first.device_serial(), std::nullopt);

  // A given serial wins over the default "HS-default" and needs no device listing, hence no runs
  // on the next line.
  EXPECT_EQ(AdbClient::for_device(pair, "HS-given").device_serial(), "HS-given");
  EXPECT_TRUE(adb.take_runs().empty());
  // Without a serial the headset is chosen from the list: the default device
  // when it is attached, else the only one attached.
  adb.answer("List of devices attached\\nHS1\\tdevice\\nHS-default\\tdevice\\n\\n", "", 0);
  EXPECT_EQ(AdbClient::for_device(pair, std::nullopt).device_serial(), "HS-default");
  auto no_default = pair;
  no_default.second.reset();
  // Two headsets are attached and there is no default, so the choice is ambiguous and throws
  // instead of taking the first.
  EXPECT_THROW(AdbClient::for_device(no_default, std::nullopt), AdbError);
  adb.answer("List of devices attached\\nHS1\\tdevice\\n\\n", "", 0);
  EXPECT_EQ(AdbClient::for_device(no_default, std::nullopt).device_serial(), "HS1");
  // One listing for each call without a serial, including the one that threw. Taking the runs also
  // empties the record, which the count of one further down relies on.
  EXPECT_EQ(adb.take_runs(), (std::vector<std::vector<std::string>>{
                                 {"devices", "-l"}, {"devices", "-l"}, {"devices", "-l"}}));
  adb.answer("", "", 0);

  auto bound = pair.first.with_device("X");
  EXPECT_EQ(bound.device_serial(), "X");
  EXPECT_EQ(pair.first.device_serial(), std::nullopt);
  adb.mark_answers(0);
  bound.shell_answer("id");
  auto runs = adb.take_runs();
  // Stops the test here on a wrong count, since the next line indexes runs[0].
  ASSERT_EQ(runs.size(), 1u);
  // The marker token in the shell line is masked so that the text can be compared with a fixed
  // expectation.
  runs[0].back() = vorn::test::with_marker_token_hidden(runs[0].back());
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{
                      {"-s", "X", "shell", vorn::test::whole_answer_line("id")}}));
}

TEST_F(ClientTest, BrokenSettings) {
  // A lone brace is incomplete JSON, so the file exists but cannot be parsed.
  vorn::test::write_file(config / "config.json", "{");
  EXPECT_THROW(AdbClient::from_settings(), vorn::config::SettingsFileError);
  EXPECT_THROW(adb_path_from_settings(), vorn::config::SettingsFileError);
  // Making a backend falls back to the defaults.
  EXPECT_EQ(create_backend_for_device("HS1")->device_serial(), "HS1");
}

TEST_F(ClientTest, ListDevices) {
  // The doubled backslashes hand the fake a backslash and a letter, not real tabs or newlines.
  adb.answer(
      "List of devices attached\\nHS1\\tdevice product:p model:M_1\\n10.0.0.2:5555 offline\\n\\n",
      "", 0);
  auto [client, device] = AdbClient::from_settings();
  // The model's underscore becomes a space, so M_1 reads "M 1". The offline entry has no
  // properties, and its missing fields stay empty instead of dropping the device.
  EXPECT_EQ(
      list_devices(client),
      (std::vector<DeviceInfo>{{"HS1", DeviceState::Device, "M 1", std::nullopt, "p", std::nullopt},
                               {"10.0.0.2:5555", DeviceState::Offline, {}, {}, {}, {}}}));
  EXPECT_EQ(adb.take_runs(), (std::vector<std::vector<std::string>>{{"devices", "-l"}}));
  // Output is empty here too, so the failure must surface as an exception and not pass for "no
  // devices attached".
  adb.answer("", "boom", 1);
  EXPECT_THROW(list_devices(client), AdbError);
}

}  // namespace
