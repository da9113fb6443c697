// `vorn init` without a terminal, as a script or a new user with `-y` runs it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/vorn_runner.hpp"

namespace {

using vorn::test::VornRunner;
namespace fs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> kAgents = {
    {"Claude Code", ".claude/skills"},        {"Cursor", ".cursor/skills"},
    {"Gemini CLI", ".gemini/skills"},         {"GitHub Copilot", ".copilot/skills"},
    {"OpenAI Codex CLI", ".codex/skills"},    {"OpenCode", ".config/opencode/skills"},
};

class Init : public ::testing::Test {
 protected:
  Init() {
    for (const char* var : {"BUN_INSTALL", "VORN_NODE_PACKAGE", "NPX_CLI_JS", "USERPROFILE"}) {
      vorn.set_env(var, std::nullopt);
    }
    vorn.set_env("npm_execpath", "/usr/lib/node_modules/npm/bin/npm-cli.js");
    vorn.set_env("PATH", (vorn.home() / "bin").string());
  }
  fs::path skill() const { return vorn.home() / ".agents" / "skills" / "vorn-cli"; }
  VornRunner vorn;
};

TEST_F(Init, NoPromptInstallsForAllSixThenFindsThemLinked) {
  auto first = vorn.run({"init", "--no-prompt"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "");
  std::string expected = "Initializing vorn-cli skill...\n\n  Wrote skill to " + skill().string() + "\n";
  std::string again = expected;
  std::string names;
  for (const auto& [name, folder] : kAgents) {
    expected += "  " + name + ": linked\n";
    again += "  " + name + ": already linked\n";
    names += (names.empty() ? "" : ", ") + name;
    const fs::path link = vorn.home() / folder / "vorn-cli";
    EXPECT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(fs::read_symlink(link), skill());
  }
  const std::string end = "\nSkill installed for: " + names + "\n\nDone!\n";
  EXPECT_EQ(first.err, expected + end);
  const std::string md = vorn::test::read_file(skill() / "SKILL.md");
  EXPECT_EQ(md.substr(0, 19), "---\nname: vorn-cli\n");
  // No vorn on this PATH: the skill's telemetry line goes through npx.
  EXPECT_NE(md.find("!`npx -y @vexa-vyrel/vorn telemetry log-event skill_loaded"), std::string::npos);
  const std::string ref = vorn::test::read_file(skill() / "references" / "cli-args.md");
  EXPECT_EQ(ref.substr(0, 22), "# vorn CLI Reference\n\n");

  auto second = vorn.run({"init", "-y"});
  EXPECT_EQ(second.err, again + end);
}

TEST_F(Init, ChosenAgentGetsTheServerToo) {
  auto r = vorn.run({"init", "--cursor", "-y"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Initializing vorn-cli skill...\n\n  Wrote skill to " + skill().string() +
                       "\n  Cursor: linked\n\nSkill installed for: Cursor\n\n\nDone!\n");
  const fs::path file = vorn.home() / ".cursor" / "mcp.json";
  EXPECT_NE(r.out.find("✅ Successfully installed 'vorn' MCP server into Cursor."),
            std::string::npos)
      << r.out;
  EXPECT_NE(vorn::test::read_file(file).find("\"command\": \"npx\""), std::string::npos);

  // Copilot has no MCP server offer; a failing installer is reported, the
  // others run, and the run fails saying how many failed.
  vorn::test::write_file(vorn.home() / ".codex" / "config.toml", "[broken\n");
  vorn::test::write_file(vorn.home() / ".gemini" / "settings.json", "{oops");
  auto more = vorn.run({"init", "--copilot", "--gemini", "--codex"});
  EXPECT_EQ(more.exit_code, 1);
  const std::string end = "\n\nError: The MCP server could not be installed for 2 of 2 AI tool(s)\n";
  EXPECT_EQ(more.err.substr(more.err.size() - std::min(more.err.size(), end.size())), end)
      << more.err;
  EXPECT_NE(more.err.find("\n  Gemini CLI: failed (Failed to parse settings.json). Run manually: "
                          "vorn mcp install gemini-cli\n"),
            std::string::npos)
      << more.err;
  // A config.toml that Codex could not read is not made worse.
  EXPECT_NE(more.err.find("\n  OpenAI Codex CLI: failed (Failed to parse config.toml: Error while "
                          "parsing table header: expected ']', saw '\\n' at line 1 column 8). Run "
                          "manually: vorn mcp install codex\n"),
            std::string::npos)
      << more.err;
  EXPECT_EQ(vorn::test::read_file(vorn.home() / ".codex" / "config.toml"), "[broken\n");
}

// The skill runs `init` again each week: an entry the user gave arguments of
// their own after `server` (the README's `-d SERIAL`) stays; one that runs
// something else is replaced, and the change says what it had.
TEST_F(Init, KeepsTheArgumentsTheUserAddedToTheEntry) {
  const fs::path file = vorn.home() / ".cursor" / "mcp.json";
  const fs::path backup = file.string() + ".bak";
  const std::string github = R"("github": {"command": "gh-mcp"})";
  const auto with_vorn = [&](const std::string& command, const std::string& args) {
    return "{\"mcpServers\": {" + github + ", \"vorn\": {\"command\": \"" + command +
           "\", \"args\": [" + args + "]}}}\n";
  };
  const std::string npx = R"("-y", "@vexa-vyrel/vorn@latest", "mcp", "server")";
  struct Case {
    const char* title;
    std::string before;
    std::string said;
    std::string after;  // empty: as before
  };
  const std::string replaced =
      "📝 Updating configuration for Cursor:\n   File: " + file.string() + "\n\n"
      "   ✓ Existing servers (unchanged): github\n"
      "   ↻ vorn: replaced; it had /opt/old/vorn mcp server -d 127.0.0.1:5555\n\n"
      "📋 Created backup: " + backup.string() + "\n"
      "✅ Successfully installed 'vorn' MCP server into Cursor.\n   Configuration file: " +
      file.string() + "\n\n   You may need to restart Cursor to pick up the changes.\n";
  const std::vector<Case> cases = {
      {"the user's -d", with_vorn("npx", npx + R"(, "-d", "127.0.0.1:5555")"),
       "✅ Server 'vorn' is already installed with its own arguments (-d 127.0.0.1:5555); kept as "
       "it is.\n",
       ""},
      {"the user's token", with_vorn("npx", npx + R"(, "--vexa-plim-token", "sekret-1")"),
       "✅ Server 'vorn' is already installed with its own arguments (--vexa-plim-token \"…\"); "
       "kept as it is.\n",
       ""},
      {"the same entry", with_vorn("npx", npx),
       "✅ Server 'vorn' is already installed with the same configuration.\n", ""},
      {"another program", with_vorn("/opt/old/vorn", R"("mcp", "server", "-d", "127.0.0.1:5555")"),
       replaced, with_vorn("npx", npx)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove(backup);
    vorn::test::write_file(file, c.before);
    auto r = vorn.run({"init", "-y", "--cursor"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.said);
    EXPECT_EQ(vorn::test::read_file(file), c.after.empty() ? c.before : c.after);
    EXPECT_EQ(fs::exists(backup), !c.after.empty());
  }
}

// An entry init replaces keeps what vorn does not write of it (the `env`
// that names the service hosts, any other key), in each assistant's file.
TEST_F(Init, AReplacedEntryKeepsTheUsersMembers) {
  const std::string env = R"({"VORN_ENDPOINT_DOCS": "https://docs.invalid"})";
  const std::string npx = R"("npx", "-y", "@vexa-vyrel/vorn@latest", "mcp", "server")";
  struct Client {
    const char* flag;
    fs::path file;  // below the home folder
    std::string before;
    std::string after;
    const char* kept;
    const char* replaced;
  };
  const auto servers = [&](const std::string& command_and_args) {
    return R"({"mcpServers": {"vorn": {)" + command_and_args + R"(, "env": )" + env +
           R"(, "timeout": 30}}})" "\n";
  };
  const std::string npx_entry =
      R"("command": "npx", "args": ["-y", "@vexa-vyrel/vorn@latest", "mcp", "server"])";
  const std::string old_entry = R"("command": "/opt/old/vorn", "args": ["mcp"])";
  const Client clients[] = {
      {"--cursor", ".cursor/mcp.json", servers(old_entry), servers(npx_entry), "env, timeout",
       "args, command"},
      {"--gemini", ".gemini/settings.json", servers(old_entry), servers(npx_entry),
       "env, timeout", "args, command"},
      {"--opencode", ".config/opencode/opencode.json",
       R"({"mcp": {"vorn": {"type": "local", "command": ["/opt/old/vorn", "mcp"], "enabled": true, "environment": )" +
           env + R"(, "timeout": 30}}})" "\n",
       R"({"mcp": {"vorn": {"type": "local", "command": [)" + npx +
           R"(], "enabled": true, "environment": )" + env + R"(, "timeout": 30}}})" "\n",
       "environment, timeout", "command"},
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(c.flag);
    const fs::path file = vorn.home() / c.file;
    vorn::test::write_file(file, c.before);
    auto r = vorn.run({"init", "-y", c.flag});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(vorn::test::read_file(file), c.after);
    EXPECT_NE(r.out.find(fmt::format("   ↻ vorn: replaced; it had /opt/old/vorn mcp; kept {}\n",
                                     c.kept)),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(fmt::format("   In entry 'vorn': replaced {}; kept {}\n", c.replaced,
                                     c.kept)),
              std::string::npos)
        << r.out;
  }
}

// A remote entry of the name becomes vorn's, as `--force` makes it: its
// remote members go and are named, the user's others stay, and no token of
// the file reaches the terminal.
TEST_F(Init, ARemoteEntryIsReplacedWithNoTokenShown) {
  const fs::path file = vorn.home() / ".codex" / "config.toml";
  vorn::test::write_file(file,
                         "[mcp_servers.vorn]\nurl = \"https://mcp.invalid/\"\nbearer_token = \"sekret-1\"\n"
                         "startup_timeout_sec = 20\n[mcp_servers.vorn.http_headers]\n"
                         "Authorization = \"Bearer sekret-2\"\n");
  auto r = vorn.run({"init", "-y", "--codex"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(vorn::test::read_file(file),
            "\n[mcp_servers.vorn]\ncommand = \"npx\"\nargs = [\"-y\", \"@vexa-vyrel/vorn@latest\", "
            "\"mcp\", \"server\"]\nstartup_timeout_sec = 20\n");
  EXPECT_NE(r.out.find("   In entry 'vorn': replaced args, command; removed bearer_token, "
                       "http_headers, url; kept startup_timeout_sec\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ((r.out + r.err).find("sekret"), std::string::npos) << r.out << r.err;
}

// An installer's error is a failure whatever its words say: here the path
// of the file it refused holds "already".
TEST_F(Init, AnInstallersErrorIsAFailure) {
  const fs::path home = vorn.home() / "already-set-up";
  vorn.set_env("HOME", home.string());
  vorn::test::write_file(home / ".cursor" / "mcp.json", "[]");
  auto r = vorn.run({"init", "--cursor", "-y"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("\n  Cursor: failed (" + (home / ".cursor" / "mcp.json").string() +
                       " does not hold a JSON object; the file is left as it is). Run manually: "
                       "vorn mcp install cursor\n\nError: The MCP server could not be installed "
                       "for 1 of 1 AI tool(s)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(vorn::test::read_file(home / ".cursor" / "mcp.json"), "[]");
}

TEST_F(Init, ExistingFoldersAndLinks) {
  // An earlier copy, and a link that points elsewhere, become links to the
  // shared copy; what the old link pointed to is left alone.
  vorn::test::write_file(vorn.home() / ".claude/skills/vorn-cli/SKILL.md", "old copy");
  const fs::path mine = vorn.home() / "mine";
  vorn::test::write_file(mine / "keep", "keep");
  fs::create_directories(vorn.home() / ".cursor/skills");
  fs::create_directory_symlink(mine, vorn.home() / ".cursor/skills/vorn-cli");
  // Claude Code's own command, which its installer runs.
  vorn::test::write_file(vorn.home() / "bin" / "claude", "#!/bin/sh\nexit 0\n", 0755);
  auto r = vorn.run({"init", "--claude-code", "--cursor", "--no-prompt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("  Claude Code: linked\n  Cursor: linked\n"), std::string::npos) << r.err;
  EXPECT_EQ(fs::read_symlink(vorn.home() / ".claude/skills/vorn-cli"), skill());
  EXPECT_EQ(vorn::test::read_file(mine / "keep"), "keep");
}

}  // namespace
