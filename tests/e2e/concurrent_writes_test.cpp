// Several vorn runs at once, each changing one file that they share (the
// settings, an assistant's settings, the Codex configuration): every run that
// says it saved its change finds its change in the file afterwards, and the
// file still holds what was there before. Runs are started together many
// times over, as a lost change shows only in some of the races.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/vorn_runner.hpp"

namespace crowd_writes {

namespace fs = std::filesystem;
using vorn::test::VornRunner;

constexpr int kTrials = 20;

struct CrowdCase {
  const char* title;
  fs::path file;  // below the home folder
  std::string before;
  std::vector<std::vector<std::string>> runs;  // started together
  // What the file must hold afterwards; the missing part, or empty.
  std::function<std::string(const std::string& text)> missing;
  // Links and folders made once, before the first trial.
  std::function<void(const fs::path& home)> prepare = [](const fs::path&) {};
};

// The JSON members at slash-separated paths that are absent or differ.
std::function<std::string(const std::string&)> json_holds(
    std::vector<std::pair<std::string, nlohmann::json>> wanted) {
  return [wanted](const std::string& text) {
    nlohmann::json document;
    try {
      document = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
      return std::string("no JSON: ") + e.what();
    }
    std::string missing;
    for (const auto& [path, value] : wanted) {
      const auto pointer = nlohmann::json::json_pointer("/" + path);
      if (value.is_discarded()) {
        if (document.contains(pointer)) missing += path + " still there; ";
      } else if (!document.contains(pointer)) {
        missing += path + " missing; ";
      } else if (!value.is_null() && document.at(pointer) != value) {
        missing += path + " is " + document.at(pointer).dump() + "; ";
      }
    }
    return missing;
  };
}

// Any value will do.
const nlohmann::json kPresent = nullptr;
// Must be gone.
const nlohmann::json kGone = nlohmann::json::value_t::discarded;

std::vector<std::vector<std::string>> named_installs(const std::string& target) {
  std::vector<std::vector<std::string>> runs;
  for (const char* name : {"A", "B", "C"}) {
    runs.push_back({"mcp", "install", target, "-y", "--name", name, "--executable", "/bin/sh"});
  }
  return runs;
}

TEST(ConcurrentWrites, EveryRunKeepsItsChange) {
  const std::vector<CrowdCase> cases = {
      {"config set of three keys",
       "vorn-config/config.json",
       R"({"legacy": [1, 2]})",
       {{"config", "set", "default-device", "HS1"},
        {"config", "set", "output-format", "json"},
        {"config", "set", "color", "false"}},
       json_holds({{"default_device", "HS1"},
                   {"output_format", "json"},
                   {"color", false},
                   {"legacy", nlohmann::json::array({1, 2})}})},
      {"logout beside config set",
       "vorn-config/config.json",
       R"({"user_token": "OLD", "color": true})",
       {{"auth", "logout", "--local-only"},
        {"config", "set", "default-device", "HS1"},
        {"config", "set", "output-format", "plain"}},
       json_holds({{"user_token", kGone},
                   {"default_device", "HS1"},
                   {"output_format", "plain"},
                   {"color", true}})},
      {"cursor installs", ".cursor/mcp.json", R"({"mcpServers": {"kept": {"command": "k"}}})",
       named_installs("cursor"),
       json_holds({{"mcpServers/A", kPresent},
                   {"mcpServers/B", kPresent},
                   {"mcpServers/C", kPresent},
                   {"mcpServers/kept", nlohmann::json::object({{"command", "k"}})}})},
      {"zed installs", ".config/zed/settings.json", R"({"theme": "One Dark"})",
       named_installs("zed"),
       json_holds({{"context_servers/A", kPresent},
                   {"context_servers/B", kPresent},
                   {"context_servers/C", kPresent},
                   {"theme", "One Dark"}})},
      {"two assistants linked to one file",
       "dotfiles/mcp.json",
       "{}",
       {{"mcp", "install", "cursor", "-y", "--name", "A", "--executable", "/bin/sh"},
        {"mcp", "install", "claude-desktop", "-y", "--name", "B", "--executable", "/bin/sh"},
        {"mcp", "install", "windsurf", "-y", "--name", "C", "--executable", "/bin/sh"}},
       json_holds(
           {{"mcpServers/A", kPresent}, {"mcpServers/B", kPresent}, {"mcpServers/C", kPresent}}),
       [](const fs::path& home) {
         for (const char* link : {".cursor/mcp.json", ".config/Claude/claude_desktop_config.json",
                                  ".codeium/windsurf/mcp_config.json"}) {
           fs::create_directories((home / link).parent_path());
           fs::create_symlink(home / "dotfiles" / "mcp.json", home / link);
         }
       }},
      {"codex installs", ".codex/config.toml", "model = \"x\"\n", named_installs("codex"),
       [](const std::string& text) {
         std::string missing;
         for (const char* header :
              {"model = \"x\"", "[mcp_servers.A]", "[mcp_servers.B]", "[mcp_servers.C]"}) {
           if (text.find(header) == std::string::npos) missing += std::string(header) + "; ";
         }
         return missing;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    VornRunner vorn;
    vorn.set_env("VORN_NO_KEYRING", "1");
    const fs::path file = vorn.home() / c.file;
    c.prepare(vorn.home());
    for (int trial = 0; trial < kTrials; ++trial) {
      vorn::test::write_file(file, c.before);
      std::vector<vorn::platform::ProcessResult> results(c.runs.size());
      std::latch start(static_cast<std::ptrdiff_t>(c.runs.size()));
      {
        std::vector<std::jthread> runs;
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
          runs.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = vorn.run(c.runs[i]);
          });
        }
      }
      // One failed trial tells enough about a row; the next row is tried.
      bool failed = false;
      for (std::size_t i = 0; i < c.runs.size(); ++i) {
        EXPECT_EQ(results[i].exit_code, 0) << "trial " << trial << ", run " << i << ":\n"
                                           << results[i].err;
        failed = failed || results[i].exit_code != 0;
      }
      const std::string text = vorn::test::read_file(file);
      const std::string missing = c.missing(text);
      EXPECT_EQ(missing, "") << "trial " << trial << ":\n" << text;
      if (failed || !missing.empty()) break;
    }
    // The runs leave nothing beside the file but its backup.
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == file.filename().string() || name.find(".bak") != std::string::npos)
          << name;
    }
  }
}

}  // namespace crowd_writes
