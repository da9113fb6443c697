// vorn killed (SIGKILL) at random points while it rewrites a file the user
// keeps: whatever moment the kill hits, the file still parses and holds every
// entry it held before.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorn::platform::Child;
using vorn::platform::ProcessOptions;

constexpr int kRuns = 200;

struct Case {
  const char* title;
  fs::path file;                                   // relative to the home folder
  std::string before;                              // its text before the first run
  std::vector<std::vector<std::string>> commands;  // taken in turn
  std::vector<std::string> keep;                   // members (a/b) that must survive
};

ProcessOptions vorn_options(const fs::path& home, const std::vector<std::string>& args) {
  ProcessOptions o;
  o.argv = {VORN_BINARY};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {{"HOME", home.string()},
           {"TMPDIR", home.string()},
           {"XDG_CONFIG_HOME", std::nullopt},
           {"VORN_CONFIG_DIR", (home / "vorn-config").string()},
           {"VORN_DISABLE_TELEMETRY", "1"},
           {"NO_COLOR", "1"}};
  o.cwd = home.string();
  o.stdout_mode = vorn::platform::OutputMode::Null;
  o.stderr_mode = vorn::platform::OutputMode::Null;
  return o;
}

// The member at a slash-separated path, or nullptr.
const nlohmann::json* member_at(const nlohmann::json& document, const std::string& path) {
  const nlohmann::json* at = &document;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string key = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!at->is_object() || !at->contains(key)) return nullptr;
    at = &(*at)[key];
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return at;
}

TEST(InterruptedWrites, KilledAtRandomPointsLeavesEveryFileWhole) {
  const std::string servers =
      R"({"mcpServers": {"a": {"command": "x"}, "b": {"command": "y", "args": ["1"]}},
 "big": 123456789012345678901234567890})";
  const std::vector<Case> cases = {
      {"mcp install", ".config/Claude/claude_desktop_config.json", servers,
       {{"mcp", "install", "claude-desktop", "-y", "--force", "--executable", "/bin/sh"},
        {"mcp", "install", "claude-desktop", "-y", "--force", "--executable", "/bin/true"}},
       {"mcpServers/a", "mcpServers/b", "big"}},
      {"settings save", "vorn-config/config.json",
       R"({"adb_path": "/opt/adb", "legacy_key": [1, 2]})",
       {{"config", "set", "default-device", "HS1"}, {"config", "set", "default-device", "HS2"}},
       {"adb_path", "legacy_key"}},
  };
  std::mt19937 random(std::random_device{}());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    vorn::test::TempDir home;
    const fs::path file = home.path() / c.file;
    vorn::test::write_file(file, c.before);

    // How long one run takes, so that the kills land anywhere in it.
    auto start = std::chrono::steady_clock::now();
    {
      auto whole = vorn::platform::run_process(vorn_options(home.path(), c.commands[0]));
      ASSERT_EQ(whole.exit_code, 0);
    }
    const auto run_time = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    std::uniform_int_distribution<long> delay(0, run_time.count() * 5 / 4);

    int finished = 0;
    for (int i = 0; i < kRuns; ++i) {
      Child child = Child::spawn(vorn_options(home.path(), c.commands[i % c.commands.size()]));
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
      ::kill(child.pid(), SIGKILL);
      if (child.wait() == 0) ++finished;

      nlohmann::json document;
      const std::string text = vorn::test::read_file(file);
      ASSERT_NO_THROW(document = nlohmann::json::parse(text)) << "run " << i << ":\n" << text;
      for (const auto& path : c.keep) {
        ASSERT_NE(member_at(document, path), nullptr) << "run " << i << " lost " << path << ":\n"
                                                      << text;
      }
    }
    // Some runs must have been cut short, or nothing was tried.
    EXPECT_LT(finished, kRuns);
  }
}

// Killed at the last moment before its temporary takes the file's name, a
// writer leaves that temporary as vorn's own: the next write of the file
// clears it away, and the file holds what that write put there.
TEST(InterruptedWrites, AWriterKilledAsItRenamesLeavesNothingTheNextWriteKeeps) {
  vorn::test::TempDir home;
  const fs::path folder = home.path() / "vorn-config";
  auto killed = vorn_options(home.path(), {"config", "set", "default-device", "HS1"});
  for (auto& variable : vorn::test::preload_env(VORN_KILL_AT_RENAME)) {
    killed.env.push_back(variable);
  }
  Child child = Child::spawn(killed);
  child.wait();
  ASSERT_EQ(child.exit_signal(), std::optional<int>(SIGKILL));
  const auto temporaries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".vorn_tmp") != std::string::npos) names.push_back(name);
    }
    return names;
  };
  const auto left = temporaries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("config.json.vorn_tmp.")) << left[0];

  auto again = vorn::platform::run_process(
      vorn_options(home.path(), {"config", "set", "default-device", "HS2"}));
  ASSERT_EQ(again.exit_code, 0);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  const auto document = nlohmann::json::parse(vorn::test::read_file(folder / "config.json"));
  EXPECT_EQ(document.value("default_device", ""), "HS2");
  struct stat st {};
  ASSERT_EQ(::stat((folder / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_ISVTX, 0u);
}

}  // namespace
