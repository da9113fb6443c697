// `vorn config` as a user runs it: a private configuration directory, Debian's
// adb as the only adb on the machine.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/file_tree.hpp"
#include "support/measured_process.hpp"
#include "support/vorn_runner.hpp"
#include "util/text.hpp"

namespace {

using vorn::test::VornRunner;
namespace fs = std::filesystem;

// The version line that the installed adb is expected to report. The tests below look for it after
// both "Version: " and "Verified ADB: ", so an adb with another version line fails them.
const std::string kAdbVersion = "Android Debug Bridge version 1.0.41";

// Filled by position as {exit code, stdout, stderr}, so the order of the fields matters to every
// caller.
struct Expect {
  int exit_code;
  std::string out;
  std::string err;
};

// Runs the program once and compares all three results whole. The checks are EXPECT, so one
// mismatch does not hide the others, and since failures are reported from inside this helper, the
// joined arguments in the message tell which call went wrong.
void expect_run(const VornRunner& vorn, const std::vector<std::string>& args, const Expect& e) {
  auto r = vorn.run(args);
  std::string shown;
  for (const auto& a : args) shown += a + " ";
  EXPECT_EQ(r.exit_code, e.exit_code) << shown << "\n" << r.err;
  EXPECT_EQ(r.out, e.out) << shown;
  EXPECT_EQ(r.err, e.err) << shown;
}

// The text of `config list --json`; values are given as JSON ("null" or a quoted text).
std::string list_json(const std::string& config_file, const std::string& adb_configured,
                      const std::string& adb_effective, const std::string& adb_source,
                      const std::string& device_configured, const std::string& device_effective,
                      const std::string& device_source) {
  // Doubled braces print as single ones. The configured and effective slots have no quotes of
  // their own, so a caller passes either null or a text with its quotes. Color and output format
  // are fixed at their defaults, so this fits only tests that leave those two alone.
  return fmt::format(R"({{
  "config_file": "{}",
  "settings": {{
    "adb_path": {{
      "configured": {},
      "effective": {},
      "source": "{}"
    }},
    "color": true,
    "default_device": {{
      "configured": {},
      "effective": {},
      "source": "{}"
    }},
    "output_format": "table"
  }}
}}
)",
                     config_file, adb_configured, adb_effective, adb_source, device_configured,
                     device_effective, device_source);
}

// GoogleTest builds a new fixture for each test, so no test sees the runner of another.
class ConfigCommand : public ::testing::Test {
 protected:
  VornRunner vorn;
  std::string file() const { return vorn.config_file().string(); }
  void write_config(const std::string& text) { vorn::test::write_file(vorn.config_file(), text); }
};

TEST_F(ConfigCommand, FreshMachine) {
  // The table says only "(auto-detect)"; the path that was found is expected on stderr, so a
  // script reading stdout gets the table alone.
  const std::string list = "Config file: " + file() +
                           "\n\n"
                           "adb-path:       (auto-detect)\n"
                           "default-device: (not set)\n"
                           "output-format:  table\n"
                           "color:          true\n";
  expect_run(vorn, {"config", "list"}, {0, list, "                \u2192 /usr/bin/adb\n"});
  expect_run(vorn, {"config", "show"}, {0, list, "                \u2192 /usr/bin/adb\n"});
  // "configured" is what the file holds and "effective" what a command would use: here null beside
  // the adb found on the machine.
  expect_run(
      vorn, {"config", "list", "--json"},
      {0, list_json(file(), "null", "\"/usr/bin/adb\"", "auto-detected", "null", "null", "not set"),
       ""});
  // The argument is spelled adb-path, but the JSON key is adb_path. The same text must come from
  // the get-adb-path alias.
  const std::string adb_json =
      "{\n  \"key\": \"adb_path\",\n  \"source\": \"auto-detected\",\n  \"value\": "
      "\"/usr/bin/adb\"\n}\n";
  expect_run(vorn, {"config", "get", "adb-path", "--json"}, {0, adb_json, ""});
  expect_run(vorn, {"config", "get-adb-path", "--format", "json"}, {0, adb_json, ""});
  expect_run(vorn, {"config", "get", "adb-path"},
             {0, "/usr/bin/adb\n", "Source: auto-detected\nVersion: " + kAdbVersion + "\n"});
  expect_run(vorn, {"config", "get", "color"}, {0, "true\n", ""});
  // Color and output format are expected without a "source" member, unlike adb-path and
  // default-device.
  expect_run(vorn, {"config", "get", "color", "--json"},
             {0, "{\n  \"key\": \"color\",\n  \"value\": true\n}\n", ""});
  expect_run(vorn, {"config", "get", "output-format", "--format", "json"},
             {0, "{\n  \"key\": \"output_format\",\n  \"value\": \"table\"\n}\n", ""});
  // An unset device is an answer, not a failure: exit status 0, with "(not set)" as text and null
  // in JSON.
  expect_run(vorn, {"config", "get", "default-device", "--format", "plain"},
             {0, "(not set)\n", ""});
  expect_run(vorn, {"config", "get", "default-device", "--json"},
             {0,
              "{\n  \"key\": \"default_device\",\n  \"source\": \"not set\",\n  \"value\": "
              "null\n}\n",
              ""});
  // Reading creates nothing.
  EXPECT_FALSE(fs::exists(vorn.config_dir()));
}

// Every setting the list shows is named as `config get` takes it.
TEST_F(ConfigCommand, TheListNamesEachSettingAsGetTakesIt) {
  const auto listed = vorn.run({"config", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::vector<std::string> names;
  // Skips the "Config file:" line and the blank line after it. Without a blank line, find gives
  // npos, and npos + 2 wraps round to 1, so the names compared below would not match.
  const std::string settings = listed.out.substr(listed.out.find("\n\n") + 2);
  // The pieces are views into the text, so it is held in a named variable for the whole loop, and
  // each name is copied into its own string.
  for (auto line : vorn::split_lines(settings)) {
    names.emplace_back(line.substr(0, line.find(':')));
  }
  // Comparing the whole vector fixes the order as well as the names; a new setting in the list
  // must be added here.
  EXPECT_EQ(names, (std::vector<std::string>{"adb-path", "default-device", "output-format", "color"}));
  for (const auto& name : names) {
    EXPECT_EQ(vorn.run({"config", "get", name}).exit_code, 0) << name;
  }
}

// One long sequence on a single file: each expectation builds on the changes before it, so steps
// cannot be moved or dropped on their own.
TEST_F(ConfigCommand, SetAndResetEachKey) {
  // This first change also writes the defaults of output_format and color. That is why color
  // stands after output_format in the file checked below, although it is set earlier.
  expect_run(vorn, {"config", "set", "default-device", "HS 1"},
             {0, "default_device set to: HS 1\n", ""});
  expect_run(vorn, {"config", "set", "color", "YES"}, {0, "color set to: true\n", ""});
  // Ends on false, which differs from the default, so the later checks can tell a stored value
  // from a missing one.
  expect_run(vorn, {"config", "set", "color", "off"}, {0, "color set to: false\n", ""});
  // The message repeats the value as typed, while the file and the list hold it in lower case.
  expect_run(vorn, {"config", "set", "output-format", "Plain"},
             {0, "output_format set to: Plain\n", ""});
  expect_run(vorn, {"config", "set", "adb-path", "/usr/bin/adb"},
             {0, "adb_path set to: /usr/bin/adb\n", "Verified ADB: " + kAdbVersion + "\n"});
  // Each change leaves the members before it where they are; a new one goes last.
  EXPECT_EQ(vorn::test::read_file(vorn.config_file()),
            "{\n  \"default_device\": \"HS 1\",\n  \"output_format\": \"plain\",\n"
            "  \"color\": false,\n  \"adb_path\": \"/usr/bin/adb\"\n}");
  // Folder and file are open to their owner only.
  EXPECT_EQ(vorn::test::file_mode(vorn.config_dir()), 0700u);
  EXPECT_EQ(vorn::test::file_mode(vorn.config_file()), 0600u);

  // With a stored adb path, stderr is expected empty: there is no detected path to point to.
  expect_run(vorn, {"config", "list"},
             {0,
              "Config file: " + file() +
                  "\n\nadb-path:       /usr/bin/adb\ndefault-device: HS 1\n"
                  "output-format:  plain\ncolor:          false\n",
              ""});
  expect_run(vorn, {"config", "get", "adb-path"},
             {0, "/usr/bin/adb\n", "Source: config\nVersion: " + kAdbVersion + "\n"});

  // The two kinds of reset differ. Resetting adb-path or default-device removes the member, while
  // resetting output-format or color writes the default value, so two members remain at the end.
  expect_run(vorn, {"config", "reset", "adb-path"},
             {0, "adb_path reset. Auto-detected: /usr/bin/adb\n", ""});
  expect_run(vorn, {"config", "reset", "default-device"},
             {0, "default_device reset. No default device set.\n", ""});
  expect_run(vorn, {"config", "reset", "output-format"},
             {0, "output_format reset to: table\n", ""});
  expect_run(vorn, {"config", "reset", "color"}, {0, "color reset to: true\n", ""});
  EXPECT_EQ(vorn::test::read_file(vorn.config_file()),
            "{\n  \"output_format\": \"table\",\n  \"color\": true\n}");
  expect_run(vorn, {"config", "set-adb-path", "/usr/bin/adb"},
             {0, "adb_path set to: /usr/bin/adb\n", "Verified ADB: " + kAdbVersion + "\n"});
  expect_run(vorn, {"config", "reset-adb-path"},
             {0, "adb_path reset. Auto-detected: /usr/bin/adb\n", ""});
}

// config.json kept as a link (a dotfiles checkout, a chain of links, a link
// to a file not made yet): every change goes to the file the links end at,
// which keeps the settings' private mode, and the links stay links.
TEST_F(ConfigCommand, LinkedSettingsStayLinked) {
  struct Case {
    const char* title;
    std::optional<std::string> before;  // the linked file's text; none: not there yet
    std::vector<std::string> links;     // from config.json on, each naming the next
  };
  const Case cases[] = {
      {"one link", R"({"color": false})", {"../dotfiles/vorn.json"}},
      {"a chain of links", R"({"color": false})", {"../dotfiles/link.json", "vorn.json"}},
      {"a link to a file not made yet", std::nullopt, {"../dotfiles/vorn.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case gets its own runner, as the links and files of one would be in the way of the
    // next.
    VornRunner runner;
    const fs::path dotfiles = runner.home() / "dotfiles";
    const fs::path real = dotfiles / "vorn.json";
    fs::create_directories(dotfiles);
    fs::create_directories(runner.config_dir());
    // Made readable by others on purpose, so that the 0600 check further down proves that the
    // change tightened the mode.
    if (c.before) vorn::test::write_file(real, *c.before, 0644);
    fs::path at = runner.config_file();
    for (const auto& link : c.links) {
      fs::create_symlink(link, at);
      // A relative link is resolved from the folder it lies in. For the chain, config.json points
      // to ../dotfiles/link.json, the next link is then made at that place, and its target
      // vorn.json ends at the real file. This relies on the configuration folder lying directly in
      // the home folder.
      at = at.parent_path() / link;
    }
    auto r = runner.run({"config", "set", "default-device", "HS1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Looks at the link itself, not at its target: a new file renamed over config.json would fail
    // here.
    EXPECT_TRUE(fs::is_symlink(runner.config_file()));
    // An existing one-line file stays on one line and gains the members it lacked; a new file is
    // written indented with all defaults.
    EXPECT_EQ(vorn::test::read_file(real),
              c.before ? R"({"color": false, "default_device": "HS1", "output_format": "table"})"
                       : "{\n  \"default_device\": \"HS1\",\n  \"output_format\": \"table\",\n"
                         "  \"color\": true\n}");
    EXPECT_EQ(vorn::test::file_mode(real), 0600u);
    r = runner.run({"config", "get", "default-device"});
    EXPECT_EQ(r.out, "HS1\n");
    // Nothing is left beside the link or the file.
    EXPECT_EQ(vorn::test::file_tree(runner.config_dir()), std::set<std::string>{"config.json"});
    std::set<std::string> beside{"vorn.json"};
    if (c.links.size() > 1) beside.insert("link.json");
    EXPECT_EQ(vorn::test::file_tree(dotfiles), beside);
  }
}

// There is no device to remove, yet the file is created with the two settings that have defaults.
TEST_F(ConfigCommand, ResetOnAFreshMachineWritesTheDefaults) {
  expect_run(vorn, {"config", "reset", "default-device"},
             {0, "default_device reset. No default device set.\n", ""});
  EXPECT_EQ(vorn::test::read_file(vorn.config_file()),
            "{\n  \"output_format\": \"table\",\n  \"color\": true\n}");
}

TEST_F(ConfigCommand, RejectedValuesChangeNothing) {
  write_config(R"({"color": true, "user_token": "kept"})");
  // Without an execute bit the file cannot be started, even by root, so "Permission denied" is
  // expected for every user.
  auto not_adb = vorn::test::write_file(vorn.home() / "not-adb", "text", 0644);
  // This one starts but fails, and what it writes to stderr must turn up in the message.
  auto failing = vorn::test::write_file(vorn.home() / "failing-adb",
                                        "#!/bin/sh\necho 'no such command' >&2\nexit 1\n", 0755);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"config", "set", "default-device", ""}, "Device ID cannot be empty"},
      {{"config", "set", "color", "maybe"},
       "Invalid value for color: maybe. Valid values: true, false, 1, 0, yes, no, on, off"},
      {{"config", "set", "output-format", "Yaml"},
       "Invalid output format: Yaml. Valid values: table, json, plain"},
      {{"config", "set", "adb-path", "/no/such/adb"}, "Path does not exist: /no/such/adb"},
      {{"config", "set", "adb-path", not_adb.string()},
       "Failed to execute ADB at " + not_adb.string() + ": Permission denied"},
      {{"config", "set", "adb-path", failing.string()},
       "ADB at " + failing.string() + " returned error: no such command"},
  };
  for (const auto& [args, message] : cases) {
    expect_run(vorn, args, {1, "", "Error: " + message + "\n"});
    // Read after every case, so a value that was wrongly stored is blamed on the right one.
    EXPECT_EQ(vorn::test::read_file(vorn.config_file()),
              R"({"color": true, "user_token": "kept"})");
  }
  // An accepted change keeps the key this program does not know, and the
  // file's own layout.
  expect_run(vorn, {"config", "set", "color", "0"}, {0, "color set to: false\n", ""});
  EXPECT_EQ(vorn::test::read_file(vorn.config_file()),
            R"({"color": false, "user_token": "kept", "output_format": "table"})");
}

TEST_F(ConfigCommand, BrokenFileIsReportedAndLeftAlone) {
  const std::string broken = "{\"color\": tru";
  write_config(broken);
  // The broken text is 13 characters long, so column 14 is the place just past its end, where the
  // literal breaks off.
  const std::string error = "Error: Failed to parse config file " + file() +
                            ": parse error at line 1, column 14: syntax error while parsing value "
                            "- invalid literal; last read: '\"color\": tru'\n";
  // The first entry names its type so that the compiler can deduce the list; bare braces alone
  // would not compile.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"config", "list"},
                                               {"config", "list", "--json"},
                                               {"config", "get", "color"},
                                               {"config", "set", "color", "false"},
                                               {"config", "set", "adb-path", "/usr/bin/adb"},
                                               {"config", "reset", "default-device"}}) {
    // Commands that change settings must fail just as those that read them; for adb-path, no
    // "Verified ADB" line may come before the error.
    expect_run(vorn, args, {1, "", error});
    EXPECT_EQ(vorn::test::read_file(vorn.config_file()), broken);
  }
}

// What a crash leaves behind, a settings file of 500 MiB of NUL bytes, is
// refused by its size at once, in the memory of any other run: every command
// reads the file at start. Time and memory are measured in
// bench/settings_load.sh; the bound here only tells reading it from not.
TEST_F(ConfigCommand, OversizedFileIsRefusedUnread) {
  // 500 << 20 is 524288000, the byte count in the error below. A sparse file has that size without
  // taking the space on disk.
  vorn::test::write_sparse_file(vorn.config_file(), std::uintmax_t{500} << 20);
  auto r = vorn::test::run_measured({VORN_BINARY, "config", "list"},
                                    {{"HOME", vorn.home().string()},
                                     {"VORN_CONFIG_DIR", vorn.config_dir().string()},
                                     {"VORN_DISABLE_TELEMETRY", "1"}},
                                    std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Failed to read config file " + file() + ": failed to read from file `" +
                       file() + "`: the file is 500.00 MiB (524288000 bytes), more than the 1.00 "
                       "MiB it may hold\n");
  // The bound is 64 MiB in KiB, far below the 500 MiB that holding the whole file would take.
  EXPECT_LT(r.peak_rss_kib, 64 * 1024);
  EXPECT_EQ(fs::file_size(vorn.config_file()), std::uintmax_t{500} << 20);
}

// The variables are added one by one and stay set, so each answer shows which source wins:
// VORN_DEVICE over ANDROID_SERIAL, and that over the stored value.
TEST_F(ConfigCommand, EnvironmentShapesTheEffectiveDefaultDevice) {
  write_config(R"({"default_device": "stored"})");
  vorn.set_env("ANDROID_SERIAL", "from-serial");
  expect_run(vorn, {"config", "get", "default-device"},
             {0, "from-serial\n", "Source: ANDROID_SERIAL env\n"});
  vorn.set_env("VORN_DEVICE", "from-env");
  // The same path that detection finds, so only the reported source changes.
  vorn.set_env("VORN_ADB_PATH", "/usr/bin/adb");
  expect_run(vorn, {"config", "get", "default-device"},
             {0, "from-env\n", "Source: VORN_DEVICE env\n"});
  auto list = vorn.run({"config", "list"});
  // The plain list shows the stored device even while a variable overrides it; only the JSON form
  // gives both.
  EXPECT_NE(list.out.find("\ndefault-device: stored\n"), std::string::npos) << list.out;
  expect_run(vorn, {"config", "list", "--json"},
             {0,
              list_json(file(), "null", "\"/usr/bin/adb\"", "VORN_ADB_PATH env", "\"stored\"",
                        "\"from-env\"", "VORN_DEVICE env"),
              ""});
}

// A configuration folder that cannot be looked into is an error naming the
// file, not settings that are "not set".
TEST_F(ConfigCommand, UnsearchableFolderIsAnError) {
  write_config(R"({"default_device": "stored"})");
  vorn::platform::ProcessOptions o;
  // root passes every permission check: vorn runs without that privilege.
  if (::geteuid() == 0) o.argv = {"setpriv", "--bounding-set", "-dac_override,-dac_read_search"};
  o.env = {{"HOME", vorn.home().string()},
           {"VORN_CONFIG_DIR", vorn.config_dir().string()},
           {"VORN_DISABLE_TELEMETRY", "1"},
           {"VORN_DEVICE", std::nullopt},
           {"ANDROID_SERIAL", std::nullopt}};
  o.timeout = std::chrono::seconds(60);
  const std::string error = "Error: Failed to read config file " + file() +
                            ": failed to open file `" + file() + "`: Permission denied\n";
  // Without the search bit on the folder the file inside cannot be opened, whatever its own mode
  // is.
  fs::permissions(vorn.config_dir(), fs::perms::none);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"config", "get", "default-device"}, {"config", "list"}}) {
    // A copy for each command, as the arguments are appended; otherwise the second run would carry
    // those of the first.
    auto run = o;
    run.argv.push_back(VORN_BINARY);
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    auto r = vorn::platform::run_process(run);
    EXPECT_EQ(r.exit_code, 1) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_EQ(r.err, error) << args.back();
  }
  // Gives the folder its permissions back so that it can be listed and emptied again. The checks
  // in the loop are EXPECT, not ASSERT, so a mismatch still reaches this line.
  fs::permissions(vorn.config_dir(), fs::perms::owner_all);
}

// Wrong usage ends with status 2, while the failed commands in the tests above end with 1.
TEST_F(ConfigCommand, UsageErrors) {
  auto bare = vorn.run({"config"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.out, "");
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(bare.err.rfind("Manage vorn configuration settings\n\nUsage: vorn config", 0), 0u)
      << bare.err;
  auto bad_key = vorn.run({"config", "get", "download-connections"});
  EXPECT_EQ(bad_key.exit_code, 2);
  EXPECT_NE(bad_key.err.find("[possible values: adb-path, default-device, output-format, color]"),
            std::string::npos)
      << bad_key.err;
  // The aliases are accepted but not listed.
  auto help = vorn.run({"config", "--help"});
  // These look for the bare words anywhere in the help, so a description that merely uses "show"
  // would fail too.
  EXPECT_EQ(help.out.find("show"), std::string::npos);
  EXPECT_EQ(help.out.find("adb-path"), std::string::npos);
}

}  // namespace
