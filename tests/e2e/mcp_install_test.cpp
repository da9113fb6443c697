// `vorn mcp install` as a user runs it: a private home, the settings files of
// the assistants inside it, answers typed on standard input.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/as_root.hpp"
#include "support/file_tree.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"
#include "support/vorn_runner.hpp"
#include "util/shell_quote.hpp"

namespace {

using vorn::test::VornRunner;
namespace fs = std::filesystem;

const std::string G = "\x1b[32m";
const std::string D = "\x1b[2m";
const std::string X = "\x1b[0m";

class McpInstall : public ::testing::Test {
 protected:
  McpInstall() {
    for (const char* var : {"BUN_INSTALL", "VORN_NODE_PACKAGE", "npm_execpath", "NPX_CLI_JS"}) {
      vorn.set_env(var, std::nullopt);
    }
  }

  // `vorn GLOBAL mcp install TARGET --force -y --executable EXE OPTIONS`.
  std::vector<std::string> forced(std::vector<std::string> global, const char* target,
                                  const std::vector<std::string>& options) const {
    for (const char* word : {"mcp", "install", target, "--force", "-y", "--executable"}) {
      global.push_back(word);
    }
    global.push_back(exe);
    global.insert(global.end(), options.begin(), options.end());
    return global;
  }

  // What an install that replaced the entry prints: `shown` the change
  // display, the question after it when `asked`.
  static std::string replaced_output(std::string_view label, const fs::path& file,
                                     std::string_view shown, std::string_view change, bool asked,
                                     std::string_view tail = {}) {
    return fmt::format("📝 Updating configuration for {0}:\n   File: {1}\n\n{2}\n{3}📋 Created "
                       "backup: {1}.bak\n✅ Successfully installed 'vorn' MCP server into {0}.\n   "
                       "Configuration file: {1}\n   In entry 'vorn': {4}\n\n   You may need to "
                       "restart {0} to pick up the changes.\n{5}",
                       label, file.string(), shown, asked ? "Apply these changes? [Y/n] " : "",
                       change, tail);
  }

  fs::path claude_file() const {
    return vorn.home() / ".config" / "Claude" / "claude_desktop_config.json";
  }

  VornRunner vorn;
  const std::string exe = fs::canonical(VORN_BINARY).string();
};

// The pretty `mcpServers` entry of this vorn, at the depth of a server.
std::string entry_json(const std::string& command) {
  return fmt::format(
      "{{\n      \"args\": [\n        \"mcp\",\n        \"server\",\n        \"--update\"\n"
      "      ],\n      \"command\": \"{}\"\n    }}",
      command);
}

std::string success(const std::string& label, const fs::path& file) {
  return fmt::format(
      "✅ Successfully installed 'vorn' MCP server into {}.\n   Configuration file: {}\n\n"
      "   You may need to restart {} to pick up the changes.\n",
      label, file.string(), label);
}

TEST_F(McpInstall, HelpListsTheTargetsInOrder) {
  auto r = vorn.run({"mcp", "install", "--help"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> targets = {
      "android-studio", "cursor",      "claude-desktop", "claude-code", "vscode",
      "vscode-insiders", "codex",      "zed",            "windsurf",    "antigravity",
      "gemini-cli",     "open-code",   "lm-studio",      "project"};
  std::size_t at = 0;
  for (const auto& t : targets) {
    std::size_t found = r.out.find("\n  " + t + " ", at);
    ASSERT_NE(found, std::string::npos) << t << " after position " << at << "\n" << r.out;
    at = found + 1;
  }
}

// The preview as it reads on a terminal (coloured) and anywhere else.
std::string claude_preview(const fs::path& file, const std::string& exe, bool colour) {
  return fmt::format(
      "📝 Updating configuration for Claude Desktop:\n   File: {}\n\n"
      "   {}✚ Adding MCP server \"vorn\":{}\n     command: {}\n     args:    [mcp, server, --update]\n\n"
      "   {}✓ Existing servers (unchanged): other{}\n\n",
      file.string(), colour ? G : "", colour ? X : "", exe, colour ? D : "", colour ? X : "");
}

const std::string kClaudeBefore =
    R"({"theme": "dark", "mcpServers": {"other": {"command": "o", "args": ["x"]}}})" "\n";

TEST_F(McpInstall, ClaudeDesktopPreviewThenWrite) {
  const std::string before = kClaudeBefore;
  vorn::test::write_file(claude_file(), before, 0640);
  // Standard output is a pipe here: no colour codes, NO_COLOR or not.
  vorn.set_env("NO_COLOR", std::nullopt);
  const std::string preview = claude_preview(claude_file(), exe, false);

  auto dry = vorn.run({"mcp", "install", "claude-desktop", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, preview + "🔍 Dry run - no changes will be made.\n");
  EXPECT_EQ(vorn::test::read_file(claude_file()), before);
  EXPECT_FALSE(fs::exists(claude_file().string() + ".bak"));

  auto declined = vorn.run({"mcp", "install", "claude-desktop"}, "no\n");
  EXPECT_EQ(declined.out, preview + "Apply these changes? [Y/n] ❌ Installation cancelled by user.\n");
  EXPECT_EQ(vorn::test::read_file(claude_file()), before);

  auto done = vorn.run({"mcp", "install", "claude-desktop", "-y"});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  const fs::path backup = claude_file().string() + ".bak";
  EXPECT_EQ(done.out, preview + "📋 Created backup: " + backup.string() + "\n" +
                          success("Claude Desktop", claude_file()));
  EXPECT_EQ(done.err, "");
  // The user's file keeps its order and its one line; the entry joins it.
  EXPECT_EQ(vorn::test::read_file(claude_file()),
            R"({"theme": "dark", "mcpServers": {"other": {"command": "o", "args": ["x"]}, "vorn": )"
            R"({"args": ["mcp", "server", "--update"], "command": ")" +
                exe + "\"}}}\n");
  EXPECT_EQ(vorn::test::read_file(backup), before);
  EXPECT_EQ(vorn::test::file_mode(claude_file()), 0640u);

  // Once there, the same entry is left alone, also in a dry run.
  auto again = vorn.run({"mcp", "install", "claude-desktop", "--dry-run"});
  EXPECT_EQ(again.out,
            "✅ Server 'vorn' is already installed with the same configuration.\n"
            "   Use --force to reinstall.\n");
}

// On a terminal the preview is coloured, unless NO_COLOR says otherwise.
TEST_F(McpInstall, PreviewOnATerminal) {
  vorn::test::write_file(claude_file(), kClaudeBefore);
  for (bool no_color : {false, true}) {
    SCOPED_TRACE(no_color);
    vorn.set_env("NO_COLOR", no_color ? std::optional<std::string>("1") : std::nullopt);
    vorn::platform::ProcessOptions options;
    options.argv = {"script", "-qec",
                    vorn::util::shell_quote(VORN_BINARY) + " mcp install claude-desktop --dry-run",
                    "/dev/null"};
    options.env = {{"SHELL", "/bin/sh"}};
    auto r = vorn.run_with(options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The terminal ends each line with a carriage return as well.
    std::string screen;
    for (char c : r.out) {
      if (c != '\r') screen += c;
    }
    EXPECT_EQ(screen, claude_preview(claude_file(), exe, !no_color) +
                          "🔍 Dry run - no changes will be made.\n");
  }
  EXPECT_EQ(vorn::test::read_file(claude_file()), kClaudeBefore);
}

const std::string kNoAnswer =
    "Error: No answer to the question (standard input ended); nothing was changed. Pass -y to "
    "apply the changes without asking.\n";

// The end of the input is no answer: without a terminal, and without -y,
// nothing is written. An empty line is the default answer, yes; the new file
// ends with a line feed and gets no backup.
TEST_F(McpInstall, EndOfInputIsNoAnswerAndNewFilesGetNoBackup) {
  const fs::path file = vorn.home() / ".codeium" / "windsurf" / "mcp_config.json";
  auto ended = vorn.run({"mcp", "install", "windsurf", "--name", "vr"}, "");
  EXPECT_EQ(ended.exit_code, 1);
  EXPECT_EQ(ended.err, kNoAnswer);
  EXPECT_EQ(ended.out.substr(ended.out.size() - 28), "Apply these changes? [Y/n] \n");
  EXPECT_FALSE(fs::exists(file));

  auto r = vorn.run({"mcp", "install", "windsurf", "--name", "vr"}, "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "📝 Creating new configuration for Windsurf:\n");
  EXPECT_NE(r.out.find("Apply these changes? [Y/n] ✅ Successfully installed 'vr' MCP server into "
                       "Windsurf.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(vorn::test::read_file(file),
            "{\n  \"mcpServers\": {\n    \"vr\": " + entry_json(exe) + "\n  }\n}\n");
  EXPECT_FALSE(fs::exists(file.string() + ".bak"));
}

// A standard descriptor the caller left closed is no file of vorn's, though
// the first folder or file vorn opens would take its number. With standard
// input closed the confirmation reads the end of input, which is no answer,
// never the bytes of a folder or of the change lock (here one holding "n", as
// another user may leave it in a shared project); with standard output
// closed nothing said lands in the file being written.
TEST_F(McpInstall, ClosedStandardDescriptorsAreNoFilesOfVorns) {
  const fs::path windsurf = vorn.home() / ".codeium" / "windsurf" / "mcp_config.json";
  const fs::path cursor = vorn.home() / ".cursor" / "mcp.json";
  // What an install with every descriptor open writes.
  const auto installed = [&](const char* target, const fs::path& file) {
    fs::remove_all(file.parent_path());
    vorn.set_prefix({VORN_BINARY});
    EXPECT_EQ(vorn.run({"mcp", "install", target, "--name", "vr", "-y"}).exit_code, 0);
    return vorn::test::read_file(file);
  };
  struct Case {
    const char* closing;  // a redirection of the shell's
    const char* target;
    fs::path file;
    std::string out_has;  // empty: standard output is closed
    bool written;
  };
  const Case cases[] = {
      {"<&-", "windsurf", windsurf, "Apply these changes? [Y/n] \n", false},
      {"<&-", "cursor", cursor, "Apply these changes? [Y/n] \n", false},
      {">&-", "cursor", cursor, "", true},
      {"2>&-", "cursor", cursor,
       "Apply these changes? [Y/n] ✅ Successfully installed 'vr' MCP server into Cursor.\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.closing);
    const std::string expected = installed(c.target, c.file);
    fs::remove_all(c.file.parent_path());
    vorn::test::write_file(c.file.string() + ".vorn_lock", "n\n");
    vorn.set_prefix({"sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.closing, VORN_BINARY});
    // Where standard input is open, an empty line answers.
    auto r = vorn.run({"mcp", "install", c.target, "--name", "vr"}, "\n");
    EXPECT_EQ(r.exit_code, c.written ? 0 : 1) << r.err;
    EXPECT_EQ(r.err, c.written ? "" : kNoAnswer);
    if (!c.out_has.empty()) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    if (c.written) {
      EXPECT_EQ(vorn::test::read_file(c.file), expected);
    } else {
      EXPECT_FALSE(fs::exists(c.file));
    }
  }
}

TEST_F(McpInstall, FilesThatCannotBeUsedAreLeftAlone) {
  const fs::path file = vorn.home() / ".gemini" / "antigravity" / "mcp_config.json";
  const std::string broken = "{\"mcpServers\": {},}\n";
  vorn::test::write_file(file, broken);
  auto r = vorn.run({"mcp", "install", "antigravity", "-y"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n', r.err.find("Caused by:"))),
            "Error: Failed to parse JSON configuration\n\nCaused by:");
  EXPECT_EQ(vorn::test::read_file(file), broken);
  EXPECT_FALSE(fs::exists(file.string() + ".bak"));

  const std::string other = R"({"mcpServers":{"vorn":{"command":"elsewhere"}}})";
  vorn::test::write_file(file, other);
  r = vorn.run({"mcp", "install", "antigravity", "-y"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: Server 'vorn' already exists in configuration. Use --force to overwrite.\n");
  EXPECT_EQ(vorn::test::read_file(file), other);

  auto missing = vorn.run({"mcp", "install", "antigravity", "--executable", "/no/vorn"});
  EXPECT_EQ(missing.err, "Error: Specified executable does not exist: /no/vorn\n");
}

// An entry that --force replaces is told as replaced, with what it had,
// never as unchanged.
TEST_F(McpInstall, ForceTellsWhatAReplacedEntryHad) {
  const fs::path file = vorn.home() / ".cursor" / "mcp.json";
  const std::string before = R"({"mcpServers": {"github": {"command": "gh-mcp"}, "vorn": {"command": ")" +
                             exe + R"(", "args": ["mcp", "server", "-d", "127.0.0.1:5555"]}}})" "\n";
  vorn::test::write_file(file, before);
  auto refused = vorn.run({"mcp", "install", "cursor", "-y"});
  EXPECT_EQ(refused.err,
            "Error: Server 'vorn' already exists in configuration. Use --force to overwrite.\n");
  auto r = vorn.run({"mcp", "install", "cursor", "--force", "-y"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "📝 Updating configuration for Cursor:\n   File: " + file.string() +
                       "\n\n   ✓ Existing servers (unchanged): github\n"
                       "   ↻ vorn: replaced; it had -d 127.0.0.1:5555\n\n"
                       "📋 Created backup: " + file.string() + ".bak\n" + success("Cursor", file));
  EXPECT_EQ(vorn::test::read_file(file),
            R"({"mcpServers": {"github": {"command": "gh-mcp"}, "vorn": {"command": ")" + exe +
                R"(", "args": ["mcp", "server"]}}})" "\n");
  EXPECT_EQ(vorn::test::read_file(file.string() + ".bak"), before);
}

// Replacing vorn's entry changes only what vorn writes: the members of the
// user's entry that vorn does not write (an `env` naming the service hosts, a
// `timeout`) stay as they were, in every client's own form, and the change
// display and the closing lines say what was replaced and what was kept.
TEST_F(McpInstall, ReplacingTheEntryKeepsWhatVornDoesNotWrite) {
  const std::string env = R"({"VORN_ENDPOINT_DOCS": "https://docs.invalid"})";
  struct Client {
    const char* target;
    fs::path file;  // below the home folder
    std::vector<std::string> options;
    // The file's text with the entry's command ({C}) and its arguments ({A}).
    std::string form;
    std::string command;  // the entry written, as JSON texts
    std::string args;
    const char* kept;
    const char* replaced;
  };
  const std::string q = "\"" + exe + "\"";
  const std::string update = R"("mcp", "server", "--update")";
  const std::string servers =
      R"({"mcpServers": {"vorn": {"command": {C}, "args": [{A}], "env": )" + env +
      R"(, "timeout": 30}}})" "\n";
  const Client clients[] = {
      {"cursor", ".cursor/mcp.json", {}, servers, q, R"("mcp", "server")", "env, timeout",
       "args, command"},
      {"claude-desktop", ".config/Claude/claude_desktop_config.json", {}, servers, q, update,
       "env, timeout", "args, command"},
      {"windsurf", ".codeium/windsurf/mcp_config.json", {}, servers, q, update, "env, timeout",
       "args, command"},
      {"antigravity", ".gemini/antigravity/mcp_config.json", {}, servers, q, update,
       "env, timeout", "args, command"},
      {"gemini-cli", ".gemini/settings.json", {}, servers, q, update, "env, timeout",
       "args, command"},
      {"android-studio", ".config/Google/AndroidStudio2024.2/mcp.json",
       {"--version", "AndroidStudio2024.2"}, servers, q, update, "env, timeout", "args, command"},
      {"vscode", ".quillo/mcp.json", {"--file"}, servers, q, update, "env, timeout",
       "args, command"},
      {"vscode-insiders", ".quillo/mcp.json", {"--file"}, servers, q, update, "env, timeout",
       "args, command"},
      {"vscode", "ws/.vscode/mcp.json", {"--workspace", (vorn.home() / "ws").string()},
       R"({"servers": {"vorn": {"type": "stdio", "command": {C}, "args": [{A}], "env": )" + env +
           R"(, "timeout": 30}}})" "\n",
       q, update, "env, timeout", "args, command"},
      {"project", "game/.mcp.json",
       {"--project", "game", "--dotfile", "true", "--command-type", "npx"}, servers, "\"npx\"",
       R"("-y", "@vexa-vyrel/vorn@latest", "mcp", "server")", "env, timeout", "args, command"},
      {"open-code", ".config/opencode/opencode.json", {},
       R"({"mcp": {"vorn": {"type": "local", "command": [{C}, {A}], "enabled": true, "environment": )" +
           env + R"(, "timeout": 30}}})" "\n",
       q, update, "environment, timeout", "command"},
      {"zed", ".config/zed/settings.json", {},
       R"({"context_servers": {"vorn": {"command": {"path": {C}, "args": [{A}], "env": )" + env +
           R"(}, "settings": {}}}})" "\n",
       q, update, "command.env, settings", "command.args, command.path"},
  };
  const auto text = [](std::string form, const std::string& command, const std::string& args) {
    form.replace(form.find("{C}"), 3, command);
    form.replace(form.find("{A}"), 3, args);
    return form;
  };
  for (const auto& c : clients) {
    for (bool device : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}{}", c.target, fmt::join(c.options, " "),
                               device ? ", -d HS1" : ""));
      const fs::path file = vorn.home() / c.file;
      fs::remove_all(file.parent_path());
      const std::string before = text(c.form, "\"/opt/old/vorn\"", R"("mcp")");
      vorn::test::write_file(file, before);
      auto r = vorn.run(forced(device ? std::vector<std::string>{"-d", "HS1"}
                                      : std::vector<std::string>{},
                               c.target, c.options));
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(vorn::test::read_file(file),
                text(c.form, c.command, c.args + (device ? R"(, "-d", "HS1")" : "")));
      EXPECT_EQ(vorn::test::read_file(file.string() + ".bak"), before);
      EXPECT_NE(r.out.find(fmt::format("\n   ↻ vorn: replaced; it had /opt/old/vorn mcp; "
                                       "kept {}\n",
                                       c.kept)),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find(fmt::format("\n   Configuration file: {}\n   In entry 'vorn': "
                                       "replaced {}; kept {}\n\n",
                                       file.string(), c.replaced, c.kept)),
                std::string::npos)
          << r.out;
    }
  }

  // The whole text, for one.
  const fs::path file = vorn.home() / ".cursor" / "mcp.json";
  vorn::test::write_file(file, text(servers, "\"/opt/old/vorn\"", R"("mcp")"));
  auto r = vorn.run({"mcp", "install", "cursor", "--force", "-y", "--executable", exe});
  EXPECT_EQ(r.out, "📝 Updating configuration for Cursor:\n   File: " + file.string() +
                       "\n\n   ↻ vorn: replaced; it had /opt/old/vorn mcp; kept env, "
                       "timeout\n\n📋 Created backup: " + file.string() +
                       ".bak\n✅ Successfully installed 'vorn' MCP server into Cursor.\n"
                       "   Configuration file: " + file.string() +
                       "\n   In entry 'vorn': replaced args, command; kept env, timeout\n\n"
                       "   You may need to restart Cursor to pick up the changes.\n");
}

// A replaced entry has one shape: the members that carry the transport
// (`command`, `args`, `url`, `headers`, `type` …, and Codex's `bearer_token`,
// `bearer_token_env_var`, `http_headers`, `env_http_headers`) are vorn's to
// write, the user's others stay. Zed's flat form (the path as `command`, as
// Zed's own "Add Custom Server" writes it) stays flat; a remote entry becomes
// vorn's local one, the remote's members gone and named; and no value of a
// header, a token or a key reaches the terminal, in the summary as in a line
// difference (Zed's one-line file, Codex's TOML).
TEST_F(McpInstall, AReplacedEntryHasOneShape) {
  const std::string bearer = R"("Authorization": "Bearer sekret-123")";
  struct Case {
    const char* target;
    const char* label;
    std::vector<std::string> global;   // before `mcp install TARGET`
    std::vector<std::string> options;  // after it
    fs::path file;                     // below the home folder
    std::string before;
    std::string after;
    std::string had;     // what the change display says it had
    std::string change;  // the closing lines' account of the entry
    std::string lines = {};  // the line difference shown, for those shown so
  };
  const Case cases[] = {
      {"zed", "Zed", {"-d", "SIM2"}, {}, ".config/zed/settings.json",
       R"({"context_servers": {"vorn": {"command": "/path/vorn", "args": ["mcp", "server", "-d", "SIM1"], "env": {"A": "sekret-1"}}}})" "\n",
       R"({"context_servers": {"vorn": {"command": ")" + exe +
           R"(", "args": ["mcp", "server", "--update", "-d", "SIM2"], "env": {"A": "sekret-1"}}}})" "\n",
       "/path/vorn mcp server -d SIM1; kept env", "replaced args, command; kept env",
       R"(   Changes:
   - {"context_servers": {"vorn": {"command": "/path/vorn", "args": ["mcp", "server", "-d", "SIM1"], "env": {"A": "…"}}}}
   + {"context_servers": {"vorn": {"command": ")" + exe +
           R"(", "args": ["mcp", "server", "--update", "-d", "SIM2"], "env": {"A": "…"}}}}
)"},
      {"cursor", "Cursor", {}, {}, ".cursor/mcp.json",
       R"({"mcpServers": {"vorn": {"url": "https://mcp.invalid/sse", "headers": {)" + bearer +
           R"(}, "timeout": 30}}})" "\n",
       R"({"mcpServers": {"vorn": {"timeout": 30, "args": ["mcp", "server"], "command": ")" + exe +
           R"("}}})" "\n",
       R"(headers {"Authorization":"…"}, url "https://mcp.invalid/sse"; kept timeout)",
       "replaced args, command; removed headers, url; kept timeout"},
      {"cursor", "Cursor", {}, {}, ".cursor/mcp.json",
       R"({"mcpServers": {"vorn": {"url": "https://me:sekret-8@mcp.invalid/sse?api_key=sekret-9#sekret"}}})"
       "\n",
       R"({"mcpServers": {"vorn": {"args": ["mcp", "server"], "command": ")" + exe + R"("}}})" "\n",
       R"(url "https://…@mcp.invalid/sse?…#…")", "replaced args, command; removed url"},
      {"vscode", "VS Code (workspace)", {}, {"--workspace", (vorn.home() / "ws").string()},
       "ws/.vscode/mcp.json",
       R"({"servers": {"vorn": {"type": "http", "url": "https://mcp.invalid/", "headers": {)" +
           bearer + R"(}}}})" "\n",
       R"({"servers": {"vorn": {"type": "stdio", "args": ["mcp", "server", "--update"], "command": ")" +
           exe + R"("}}})" "\n",
       R"(headers {"Authorization":"…"}, type "http", url "https://mcp.invalid/")",
       "replaced args, command, type; removed headers, url"},
      {"zed", "Zed", {}, {}, ".config/zed/settings.json",
       R"({"context_servers": {"vorn": {"url": "https://mcp.invalid/", "headers": {)" + bearer +
           R"(}, "settings": {"api_key": "sekret-4", "region": "eu"}}}})" "\n",
       R"({"context_servers": {"vorn": {"settings": {"api_key": "sekret-4", "region": "eu"}, "command": {"args": ["mcp", "server", "--update"], "path": ")" +
           exe + R"("}}}})" "\n",
       R"(headers {"Authorization":"…"}, url "https://mcp.invalid/"; kept settings)",
       "replaced command; removed headers, url; kept settings",
       R"(   Changes:
   - {"context_servers": {"vorn": {"url": "https://mcp.invalid/", "headers": {"Authorization": "…"}, "settings": {"api_key": "…", "region": "eu"}}}}
   + {"context_servers": {"vorn": {"settings": {"api_key": "…", "region": "eu"}, "command": {"args": ["mcp", "server", "--update"], "path": ")" +
           exe + R"("}}}}
)"},
      {"codex", "Codex", {}, {}, ".codex/config.toml",
       "model = \"o3\"\n\n[mcp_servers.vorn]\nurl = \"https://mcp.invalid/\"\n"
       "bearer_token = \"sekret-5\"\nbearer_token_env_var = \"MCP_TOKEN\"\n"
       "env_http_headers = { \"X-Region\" = \"MCP_REGION\" }\nstartup_timeout_sec = 20\n\n"
       "[mcp_servers.vorn.http_headers]\nAuthorization = \"Bearer sekret-6\"\n",
       "model = \"o3\"\n[mcp_servers.vorn]\ncommand = \"" + exe +
           "\"\nargs = [\"mcp\", \"server\", \"--update\"]\nstartup_timeout_sec = 20\n",
       R"(bearer_token "…", bearer_token_env_var "…", env_http_headers {"X-Region":"MCP_REGION"}, )"
       R"(http_headers {"Authorization":"…"}, url "https://mcp.invalid/"; kept startup_timeout_sec)",
       "replaced args, command; removed bearer_token, bearer_token_env_var, env_http_headers, "
       "http_headers, url; kept startup_timeout_sec",
       "   Changes:\n     model = \"o3\"\n   - \n     [mcp_servers.vorn]\n"
       "   - url = \"https://mcp.invalid/\"\n   + command = \"" + exe + "\"\n"
       "   - bearer_token = \"…\"\n   + args = [\"mcp\", \"server\", \"--update\"]\n"
       "   - bearer_token_env_var = \"…\"\n   - env_http_headers = { \"X-Region\" = \"MCP_REGION\" }\n"
       "     startup_timeout_sec = 20\n   - \n   - [mcp_servers.vorn.http_headers]\n"
       "   - Authorization = \"…\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const fs::path file = vorn.home() / c.file;
    vorn::test::write_file(file, c.before);
    auto r = vorn.run(forced(c.global, c.target, c.options));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(vorn::test::read_file(file), c.after);
    // Zed's file is shown as its line difference, the others by their servers.
    EXPECT_EQ(r.out, replaced_output(c.label, file, c.lines + "   ↻ vorn: replaced; it had " + c.had + "\n",
                                     c.change, false));
    EXPECT_EQ(r.out.find("sekret"), std::string::npos) << r.out;
  }
}

// The user's file may hold tokens of its servers, vorn's own entry's too:
// whether the change is shown by its servers or as the file's line
// difference (Zed, OpenCode, Codex), no value of a header, an environment
// variable or a key that names a secret reaches the terminal, while the file
// written keeps them all. The change is answered on standard input, as a
// user answers it.
TEST_F(McpInstall, TheChangeShownHoldsNoToken) {
  const std::string remote =
      R"("url": "https://mcp.invalid/", "headers": {"Authorization": "Bearer sekret-2"}, )"
      R"("oauth": {"clientId": "vorn-ci", "clientSecret": "sekret-4"})";
  const std::string remote_shown =
      R"("url": "https://mcp.invalid/", "headers": {"Authorization": "…"}, )"
      R"("oauth": {"clientId": "vorn-ci", "clientSecret": "…"})";
  const std::string env = R"("env": {"API_KEY": "sekret-1"})";
  const std::string env_shown = R"("env": {"API_KEY": "…"})";
  const std::string summary =
      "   ✓ Existing servers (unchanged): remote\n   ↻ vorn: replaced; it had /path/vorn mcp "
      "server; kept env\n";
  // A file whose servers sit under `key`, one a line.
  const auto servers = [](const std::string& key, const std::string& first,
                          const std::string& second) {
    return "{\n  \"" + key + "\": {\n    \"remote\": {" + first + "},\n    \"vorn\": {" + second +
           "}\n  }\n}\n";
  };
  const std::string stored = R"("command": "/path/vorn", "args": ["mcp", "server"], )" + env;
  const std::string written = R"("command": ")" + exe + R"(", "args": ["mcp", "server", "--update"], )";
  struct Case {
    const char* target;
    const char* label;
    std::vector<std::string> options;  // after the target
    fs::path file;                     // below the home folder
    std::string before;
    std::string after;
    std::string shown;   // the change display, up to the question
    std::string change;  // the closing lines' account of the entry
    std::string tail = {};
  };
  const Case cases[] = {
      {"claude-desktop", "Claude Desktop", {}, ".config/Claude/claude_desktop_config.json",
       servers("mcpServers", remote, stored), servers("mcpServers", remote, written + env),
       summary, "replaced args, command; kept env"},
      // Cursor's entry has no --update.
      {"cursor", "Cursor", {}, ".cursor/mcp.json", servers("mcpServers", remote, stored),
       servers("mcpServers", remote, R"("command": ")" + exe + R"(", "args": ["mcp", "server"], )" + env),
       summary, "replaced command; kept env"},
      {"vscode", "VS Code (workspace)", {"--workspace", (vorn.home() / "ws").string()},
       "ws/.vscode/mcp.json", servers("servers", R"("type": "http", )" + remote, stored),
       servers("servers", R"("type": "http", )" + remote, written + env + R"(, "type": "stdio")"),
       summary, "replaced args, command, type; kept env"},
      {"gemini-cli", "Gemini CLI", {}, ".gemini/settings.json",
       "// mine\n" + servers("mcpServers", remote, stored),
       "// mine\n" + servers("mcpServers", remote, written + env), summary,
       "replaced args, command; kept env",
       "\n   Alternative: use the CLI command directly:\n      gemini mcp add vorn --command '" +
           exe + "' --args 'mcp server --update'\n"},
      {"zed", "Zed", {}, ".config/zed/settings.json", servers("context_servers", remote, stored),
       servers("context_servers", remote, written + env),
       "   Changes:\n     {\n       \"context_servers\": {\n         \"remote\": {" + remote_shown +
           "},\n   -     \"vorn\": {\"command\": \"/path/vorn\", \"args\": [\"mcp\", \"server\"], " +
           env_shown + "}\n   +     \"vorn\": {" + written + env_shown +
           "}\n       }\n     }\n   ↻ vorn: replaced; it had /path/vorn mcp server; kept env\n",
       "replaced args, command; kept env"},
      {"open-code", "OpenCode", {}, ".config/opencode/opencode.jsonc",
       "// mine\n" + servers("mcp", R"("type": "remote", )" + remote,
                             R"("type": "local", "command": ["/path/vorn", "mcp", "server"], "environment": {"API_KEY": "sekret-1"})"),
       "// mine\n" + servers("mcp", R"("type": "remote", )" + remote,
                             R"("type": "local", "command": [")" + exe +
                                 R"(", "mcp", "server", "--update"], "environment": {"API_KEY": "sekret-1"}, "enabled": true)"),
       "   Changes:\n     // mine\n     {\n       \"mcp\": {\n         \"remote\": {\"type\": \"remote\", " +
           remote_shown +
           "},\n   -     \"vorn\": {\"type\": \"local\", \"command\": [\"/path/vorn\", \"mcp\", "
           "\"server\"], \"environment\": {\"API_KEY\": \"…\"}}\n   +     \"vorn\": {\"type\": "
           "\"local\", \"command\": [\"" + exe + "\", \"mcp\", \"server\", \"--update\"], "
           "\"environment\": {\"API_KEY\": \"…\"}, \"enabled\": true}\n       }\n     }\n"
           "   ↻ vorn: replaced; it had /path/vorn mcp server; kept environment\n",
       "replaced command, enabled; kept environment"},
      {"codex", "Codex", {}, ".codex/config.toml",
       "[mcp_servers.remote]\nurl = \"https://mcp.invalid/\"\nbearer_token = \"sekret-4\"\n"
       "http_headers = { Authorization = \"Bearer sekret-2\" }\n\n"
       "[mcp_servers.remote.env]\nTOKEN = \"sekret-3\"\n\n"
       "[mcp_servers.vorn]\ncommand = \"/path/vorn\"\nargs = [\"mcp\", \"server\"]\n"
       "env = { API_KEY = \"sekret-1\" }\n",
       "[mcp_servers.remote]\nurl = \"https://mcp.invalid/\"\nbearer_token = \"sekret-4\"\n"
       "http_headers = { Authorization = \"Bearer sekret-2\" }\n\n"
       "[mcp_servers.remote.env]\nTOKEN = \"sekret-3\"\n"
       "[mcp_servers.vorn]\ncommand = \"" + exe + "\"\nargs = [\"mcp\", \"server\", \"--update\"]\n"
       "env = { API_KEY = \"sekret-1\" }\n",
       "   Changes:\n     [mcp_servers.remote]\n     url = \"https://mcp.invalid/\"\n"
       "     bearer_token = \"…\"\n     http_headers = { Authorization = \"…\" }\n     \n"
       "     [mcp_servers.remote.env]\n     TOKEN = \"…\"\n   - \n"
       "     [mcp_servers.vorn]\n   - command = \"/path/vorn\"\n   + command = \"" + exe + "\"\n"
       "   - args = [\"mcp\", \"server\"]\n   + args = [\"mcp\", \"server\", \"--update\"]\n"
       "     env = { API_KEY = \"…\" }\n"
       "   ↻ vorn: replaced; it had /path/vorn mcp server; kept env\n",
       "replaced args, command; kept env"},
      // A token in an argument, an address or a comment among secrets.
      {"codex", "Codex", {}, ".codex/config.toml",
       "[mcp_servers.remote]\nurl = \"https://mcp.invalid/?api_key=sekret-5\"\n\n"
       "[mcp_servers.vorn]\ncommand = \"/path/vorn\"\n"
       "args = [\"mcp\", \"server\", \"--vexa-plim-token\", \"sekret-6\"]\n\n"
       "[mcp_servers.vorn.env]\n# TOKEN = \"sekret-7\"\nAPI_KEY = \"sekret-1\"\n",
       "[mcp_servers.remote]\nurl = \"https://mcp.invalid/?api_key=sekret-5\"\n\n"
       "[mcp_servers.vorn.env]\n# TOKEN = \"sekret-7\"\nAPI_KEY = \"sekret-1\"\n"
       "[mcp_servers.vorn]\ncommand = \"" + exe + "\"\nargs = [\"mcp\", \"server\", \"--update\"]\n",
       "   Changes:\n     [mcp_servers.remote]\n     url = \"https://mcp.invalid/?…\"\n     \n"
       "   + [mcp_servers.vorn.env]\n   + …\n   + API_KEY = \"…\"\n     [mcp_servers.vorn]\n"
       "   - command = \"/path/vorn\"\n   + command = \"" + exe + "\"\n"
       "   - args = [\"mcp\", \"server\", \"--vexa-plim-token\", \"…\"]\n"
       "   + args = [\"mcp\", \"server\", \"--update\"]\n   - \n"
       "   - [mcp_servers.vorn.env]\n   - …\n   - API_KEY = \"…\"\n"
       "   ↻ vorn: replaced; it had /path/vorn mcp server --vexa-plim-token \"…\"; kept env\n",
       "replaced args, command; kept env"},
      {"open-code", "OpenCode", {}, ".config/opencode/opencode.jsonc",
       servers("mcp", R"("type": "remote", "url": "https://u:sekret-5@mcp.invalid/?k=sekret-6")",
               "\"type\": \"local\", \"command\": [\"/path/vorn\", \"mcp\", \"server\", \"--token=sekret-7\"], "
               "\"environment\": {\n      // \"API_KEY\": \"sekret-8\"\n    }"),
       servers("mcp", R"("type": "remote", "url": "https://u:sekret-5@mcp.invalid/?k=sekret-6")",
               "\"type\": \"local\", \"command\": [\"" + exe + "\", \"mcp\", \"server\", \"--update\"], "
               "\"environment\": {\n      // \"API_KEY\": \"sekret-8\"\n    }, \"enabled\": true"),
       "   Changes:\n     {\n       \"mcp\": {\n         \"remote\": {\"type\": \"remote\", "
       "\"url\": \"https://…@mcp.invalid/?…\"},\n"
       "   -     \"vorn\": {\"type\": \"local\", \"command\": [\"/path/vorn\", \"mcp\", \"server\", "
       "\"--token=…\"], \"environment\": {\n   +     \"vorn\": {\"type\": \"local\", \"command\": [\"" +
           exe + "\", \"mcp\", \"server\", \"--update\"], \"environment\": {\n"
       "           …\n   -     }}\n   +     }, \"enabled\": true}\n       }\n     }\n"
       "   ↻ vorn: replaced; it had /path/vorn mcp server \"--token=…\"; kept environment\n",
       "replaced command, enabled; kept environment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const fs::path file = vorn.home() / c.file;
    vorn::test::write_file(file, c.before);
    std::vector<std::string> args{"mcp", "install", c.target, "--force", "--executable", exe};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = vorn.run(args, "y\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(vorn::test::read_file(file), c.after);
    EXPECT_EQ(r.out, replaced_output(c.label, file, c.shown, c.change, true, c.tail));
    EXPECT_EQ(r.out.find("sekret"), std::string::npos) << r.out;
  }
}

// Zed's settings, VS Code's `mcp.json` and OpenCode's files are JSON with
// comments, as those programs read them: the entry goes in by an edit of the
// text, and every comment, blank line and trailing comma stays where it was.
// A file that is not even that is refused and left as it is, and a client
// whose file is plain JSON still refuses a comment.
TEST_F(McpInstall, FilesWithCommentsGetTheEntryAndKeepTheRest) {
  const std::string entry_lines = fmt::format(
      "\"vorn\": {{\n      \"args\": [\n        \"mcp\",\n        \"server\",\n"
      "        \"--update\"\n      ],\n      \"command\": \"{}\"", exe);
  // A settings file as Zed makes it: a block of comments, then the object.
  const std::string zed_before =
      "// Zed settings\n"
      "//\n"
      "// What is set here replaces Zed's defaults; the command\n"
      "// \"zed: open default settings\" lists every one of them.\n"
      "{\n"
      "  \"ui_font_size\": 16,\n"
      "  \"buffer_font_size\": 15, // the text being edited\n"
      "\n"
      "  \"theme\": {\n"
      "    \"mode\": \"system\",\n"
      "    \"dark\": \"One Dark\"\n"
      "  }\n"
      "}\n";
  const std::string zed_after = fmt::format(
      "{},\n  \"context_servers\": {{\n    \"vorn\": {{\n      \"command\": {{\n"
      "        \"args\": [\n          \"mcp\",\n          \"server\",\n          \"--update\"\n"
      "        ],\n        \"path\": \"{}\"\n      }}\n    }}\n  }}\n}}\n",
      zed_before.substr(0, zed_before.size() - 3), exe);
  const std::string vscode_before =
      "{\n"
      "  // The servers of this workspace.\n"
      "  \"servers\": {\n"
      "    \"github\": {\n"
      "      \"type\": \"http\",\n"
      "      \"url\": \"https://api.github.invalid/mcp/\", // read-only token\n"
      "    },\n"
      "  },\n"
      "  /* none yet */\n"
      "  \"inputs\": [],\n"
      "}\n";
  const std::string vscode_after =
      vscode_before.substr(0, vscode_before.find("  },\n  /*")) + "    " +
      entry_lines.substr(0, entry_lines.size()) + ",\n      \"type\": \"stdio\"\n    },\n" +
      vscode_before.substr(vscode_before.find("  },\n  /*"));
  const std::string opencode_before =
      "{\n  \"$schema\": \"https://opencode.invalid/config.json\",\n"
      "  // the model I use\n  \"model\": \"m\",\n}\n";
  const std::string opencode_after = fmt::format(
      "{{\n  \"$schema\": \"https://opencode.invalid/config.json\",\n"
      "  // the model I use\n  \"model\": \"m\",\n  \"mcp\": {{\n    \"vorn\": {{\n"
      "      \"command\": [\n        \"{}\",\n        \"mcp\",\n        \"server\",\n"
      "        \"--update\"\n      ],\n      \"enabled\": true,\n      \"type\": \"local\"\n"
      "    }}\n  }},\n}}\n",
      exe);
  // Gemini CLI's settings may hold comments too.
  const std::string gemini_before = "{\n  // my theme\n  \"theme\": \"Dracula\"\n}\n";
  const std::string gemini_after = fmt::format(
      "{{\n  // my theme\n  \"theme\": \"Dracula\",\n  \"mcpServers\": {{\n    {}\n    }}\n  }}\n}}\n",
      entry_lines);
  // The same file as an editor on Windows may save it: a byte order mark,
  // CRLF line ends.
  const std::string zed_crlf_before =
      "\xEF\xBB\xBF// Zed settings\r\n{\r\n  \"theme\": \"One Dark\" // mine\r\n}\r\n";
  const std::string zed_crlf_after = fmt::format(
      "\xEF\xBB\xBF// Zed settings\r\n{{\r\n  \"theme\": \"One Dark\", // mine\r\n"
      "  \"context_servers\": {{\r\n    \"vorn\": {{\r\n      \"command\": {{\r\n"
      "        \"args\": [\r\n          \"mcp\",\r\n          \"server\",\r\n"
      "          \"--update\"\r\n        ],\r\n        \"path\": \"{}\"\r\n      }}\r\n"
      "    }}\r\n  }}\r\n}}\r\n",
      exe);
  struct Case {
    const char* target;
    std::vector<std::string> options;
    fs::path file;
    std::string before;
    std::string after;  // empty: refused, with `error`
    std::string error;
  };
  const fs::path zed = vorn.home() / ".config" / "zed" / "settings.json";
  const fs::path cursor = vorn.home() / ".cursor" / "mcp.json";
  const Case cases[] = {
      {"zed", {}, zed, zed_before, zed_after, ""},
      {"zed", {}, zed, zed_crlf_before, zed_crlf_after, ""},
      {"vscode", {"--workspace", "ws"}, vorn.home() / "ws" / ".vscode" / "mcp.json", vscode_before,
       vscode_after, ""},
      {"vscode-insiders", {"--workspace", "ws"}, vorn.home() / "ws" / ".vscode" / "mcp.json",
       vscode_before, vscode_after, ""},
      {"open-code", {}, vorn.home() / ".config" / "opencode" / "opencode.json", opencode_before,
       opencode_after, ""},
      // Only an `opencode.jsonc`: it is OpenCode's file.
      {"open-code", {}, vorn.home() / ".config" / "opencode" / "opencode.jsonc", opencode_before,
       opencode_after, ""},
      {"open-code", {"--workspace", "proj"}, vorn.home() / "proj" / "opencode.jsonc",
       opencode_before, opencode_after, ""},
      {"gemini-cli", {}, vorn.home() / ".gemini" / "settings.json", gemini_before, gemini_after, ""},
      {"zed", {}, zed, "{\n  \"theme\": \"One Dark\" /* the dark one\n}\n", "",
       "Error: Failed to parse settings.json\n\nCaused by:\n    unterminated /* comment at line "
       "2, column 23\n"},
      {"zed", {}, zed, "// mine\n{\"a\": 1,,}\n", "",
       "Error: Failed to parse settings.json\n\nCaused by:\n    parse error at line 2, column 9: "
       "syntax error while parsing object key - unexpected ','; expected string literal\n"},
      {"cursor", {}, cursor, "// mine\n{}\n", "",
       "Error: Failed to parse JSON configuration\n\nCaused by:\n    parse error at line 1, "
       "column 1: syntax error while parsing value - invalid literal; last read: '/'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (" " + c.before.substr(0, 20)));
    fs::remove_all(c.file.parent_path());
    vorn::test::write_file(c.file, c.before);
    std::vector<std::string> args = {"mcp", "install", c.target, "-y", "--executable", exe};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = vorn.run(args);
    if (c.after.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, c.error);
      EXPECT_EQ(vorn::test::read_file(c.file), c.before);
      EXPECT_FALSE(fs::exists(c.file.string() + ".bak"));
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(vorn::test::read_file(c.file), c.after);
    EXPECT_EQ(vorn::test::read_file(c.file.string() + ".bak"), c.before);
    EXPECT_EQ(vorn::test::file_tree(c.file.parent_path()),
              (std::set<std::string>{c.file.filename().string(), c.file.filename().string() + ".bak"}));
  }

  // VS Code's file is summarised by its servers, read as VS Code reads them.
  const fs::path file = vorn.home() / "ws" / ".vscode" / "mcp.json";
  vorn::test::write_file(file, vscode_before);
  auto dry = vorn.run({"mcp", "install", "vscode", "--workspace", (vorn.home() / "ws").string(),
                       "--dry-run", "--executable", exe});
  EXPECT_EQ(dry.out, "📝 Updating configuration for VS Code (workspace):\n   File: " +
                         file.string() + "\n\n   ✚ Adding MCP server \"vorn\":\n     command: " +
                         exe + "\n     args:    [mcp, server, --update]\n\n"
                         "   ✓ Existing servers (unchanged): github\n\n"
                         "🔍 Dry run - no changes will be made.\n");
}

// An install that changes nothing (no answer, a refusal, an error) leaves no
// folder it made for the file; a folder that was there before stays, and so
// does one that holds something else by then.
TEST_F(McpInstall, AnInstallThatChangesNothingLeavesNoNewFolder) {
  struct Case {
    const char* title;
    std::vector<std::string> args;
    std::string input;
    fs::path first_new;  // below the home folder: the outermost folder the install makes
  };
  const Case cases[] = {
      {"cursor, end of input", {"mcp", "install", "cursor"}, "", ".cursor"},
      {"codex, end of input", {"mcp", "install", "codex"}, "", ".codex"},
      {"open-code, declined", {"mcp", "install", "open-code"}, "n\n", ".config"},
      {"zed, end of input", {"mcp", "install", "zed"}, "", ".config"},
      {"a new workspace, declined", {"mcp", "install", "cursor", "--workspace", "a/b"}, "no\n", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--executable", exe});
    auto r = vorn.run(args, c.input);
    EXPECT_NE(r.out.find("Apply these changes? [Y/n] "), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(vorn.home() / c.first_new)) << r.err;
  }

  // Folders that were there stay, empty or not.
  fs::create_directories(vorn.home() / ".cursor");
  fs::create_directories(vorn.home() / ".config");
  vorn::test::write_file(vorn.home() / ".codex" / "notes.txt", "mine");
  for (const char* target : {"cursor", "codex", "open-code"}) {
    auto r = vorn.run({"mcp", "install", target, "--executable", exe}, "");
    EXPECT_EQ(r.exit_code, 1);
  }
  EXPECT_EQ(vorn::test::file_tree(vorn.home() / ".cursor"), std::set<std::string>{});
  EXPECT_EQ(vorn::test::file_tree(vorn.home() / ".config"), std::set<std::string>{});
  EXPECT_EQ(vorn::test::file_tree(vorn.home() / ".codex"), std::set<std::string>{"notes.txt"});
}

// Two installs at once into a fresh home, one answered "no": the one that
// declines removes the folder it made for the file once it has let go of its
// lock, and the other, which found that folder, makes it again for its lock
// rather than failing. Round after round, the other always succeeds.
TEST_F(McpInstall, TwoInstallsAtOnceInAFreshHome) {
  const std::pair<const char*, fs::path> targets[] = {
      {"cursor", ".cursor/mcp.json"}, {"codex", ".codex/config.toml"},
      {"zed", ".config/zed/settings.json"}};
  for (const auto& [target, file] : targets) {
    SCOPED_TRACE(target);
    const fs::path first_new = vorn.home() / *file.begin();
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(round);
      fs::remove_all(first_new);
      vorn::platform::ProcessResult declined, installed;
      {
        std::jthread no([&] {
          declined = vorn.run({"mcp", "install", target, "--executable", exe}, "n\n");
        });
        std::jthread yes([&] {
          installed = vorn.run({"mcp", "install", target, "-y", "--executable", exe});
        });
      }
      EXPECT_EQ(installed.exit_code, 0) << installed.err;
      EXPECT_EQ(declined.exit_code, 0) << declined.err;
      EXPECT_NE(vorn::test::read_file(vorn.home() / file).find(exe), std::string::npos);
      if (installed.exit_code != 0) break;
    }
  }
}

// A write that fails part-way (the file-size limit stands in for a full disk)
// leaves the old file whole: the new text goes to a temporary first.
TEST_F(McpInstall, FailedWriteKeepsTheOldFile) {
  std::string before = R"({"mcpServers":{"a":{"command":"a"}}})";
  vorn::test::write_file(claude_file(), before);
  // The new text is longer than the limit (one block of 512 or 1024 bytes); the
  // backup is not.
  vorn.set_prefix({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"", VORN_BINARY});
  auto r = vorn.run({"mcp", "install", "claude-desktop", "-y", "--name", std::string(2000, 'n')});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: Failed to write configuration file");
  EXPECT_EQ(vorn::test::read_file(claude_file()), before);
  EXPECT_EQ(vorn::test::read_file(claude_file().string() + ".bak"), before);
  for (const auto& e : fs::directory_iterator(claude_file().parent_path())) {
    EXPECT_EQ(e.path().filename().string().find("vorn_tmp"), std::string::npos) << e.path();
  }
}

TEST_F(McpInstall, LinkedSettingsStayLinked) {
  const fs::path real = vorn.home() / "dotfiles" / "claude.json";
  vorn::test::write_file(real, "{}", 0600);
  fs::create_directories(claude_file().parent_path());
  fs::create_symlink("../../dotfiles/claude.json", claude_file());
  auto r = vorn.run({"mcp", "install", "claude-desktop", "-y"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(claude_file()));
  EXPECT_EQ(vorn::test::read_file(real),
            "{\n  \"mcpServers\": {\n    \"vorn\": " + entry_json(exe) + "\n  }\n}");
  EXPECT_EQ(vorn::test::file_mode(real), 0600u);
  // The backup lies beside the path the user knows.
  EXPECT_EQ(vorn::test::read_file(claude_file().string() + ".bak"), "{}");
}

TEST_F(McpInstall, Zed) {
  const fs::path file = vorn.home() / ".config" / "zed" / "settings.json";
  vorn::test::write_file(file, "{\n  \"vim_mode\": true\n}\n");
  auto r = vorn.run({"mcp", "install", "zed", "-y"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string after = fmt::format(
      "{{\n  \"vim_mode\": true,\n  \"context_servers\": {{\n    \"vorn\": {{\n      \"command\": "
      "{{\n"
      "        \"args\": [\n          \"mcp\",\n          \"server\",\n          \"--update\"\n"
      "        ],\n        \"path\": \"{}\"\n      }}\n    }}\n  }}\n}}\n",
      exe);
  // The line difference of the two texts: the member before the new one
  // gains its comma, and the rest is added.
  std::string diff = "     {\n   -   \"vim_mode\": true\n   +   \"vim_mode\": true,\n   - }\n";
  for (const auto& line : {"  \"context_servers\": {", "    \"vorn\": {", "      \"command\": {",
                           "        \"args\": [", "          \"mcp\",", "          \"server\",",
                           "          \"--update\"", "        ],"}) {
    diff += std::string("   + ") + line + "\n";
  }
  diff += "   +         \"path\": \"" + exe + "\"\n";
  for (const auto& line : {"      }", "    }", "  }", "}"}) {
    diff += std::string("   + ") + line + "\n";
  }
  EXPECT_EQ(r.out, "📝 Updating configuration for Zed:\n   File: " + file.string() +
                       "\n\n   Changes:\n" + diff + "\n📋 Created backup: " + file.string() +
                       ".bak\n" + success("Zed", file));
  EXPECT_EQ(vorn::test::read_file(file), after);
}

TEST_F(McpInstall, AndroidStudioChosenVersion) {
  const fs::path google = vorn.home() / ".config" / "Google";
  fs::create_directories(google / "AndroidStudio2024.3");
  const fs::path file = google / "AndroidStudio2023.3" / "mcp.json";
  auto r = vorn.run({"mcp", "install", "android-studio", "--version", "AndroidStudio2023.3", "-y"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string tail = success("Android Studio", file) +
                           "\n   To enable MCP servers in Android Studio:\n"
                           "   1. Go to: File → Settings → Tools → Gemini → MCP Servers\n"
                           "   2. Enable the 'Enable MCP Servers' option\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_TRUE(fs::exists(file));

  auto dry = vorn.run({"mcp", "install", "android-studio", "--dry-run"});
  EXPECT_NE(dry.out.find("   File: " + (google / "AndroidStudio2024.3" / "mcp.json").string()),
            std::string::npos);
  EXPECT_EQ(dry.out.find("To enable"), std::string::npos);
}

TEST_F(McpInstall, Project) {
  const fs::path dir = vorn.home() / "game";
  vorn::test::write_file(dir / ".gitignore", "build/\n");
  vorn::test::write_file(dir / ".mcp.json", "{}");
  auto r = vorn.run({"mcp", "install", "project", "--project", "game", "--command-type", "bunx", "-y"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const fs::path file = dir / ".mcp.json";
  EXPECT_EQ(r.out, "📝 Updating configuration for Project (.mcp.json):\n   File: " + file.string() +
                       "\n\n   ✚ Adding MCP server \"vorn\":"
                       "\n     command: bunx\n     args:    [@vexa-vyrel/vorn@latest, mcp, server]\n\n\n"
                       "📋 Created backup: " + file.string() + ".bak\n" +
                       success("Project (.mcp.json)", file) +
                       "\n   Command type: bunx @vexa-vyrel/vorn@latest (portable via bun)\n"
                       "\n💡 Tip: Consider adding .mcp.json to .gitignore if it contains\n"
                       "   user-specific settings, or commit it to share with your team.\n");
  EXPECT_EQ(vorn::test::read_file(file),
            "{\n  \"mcpServers\": {\n    \"vorn\": {\n      \"args\": [\n"
            "        \"@vexa-vyrel/vorn@latest\",\n        \"mcp\",\n        \"server\"\n      ],\n"
            "      \"command\": \"bunx\"\n    }\n  }\n}");

  // Without a terminal and without a type, npx; a .gitignore naming the file: no tip.
  vorn::test::write_file(dir / ".gitignore", "mcp.json\n");
  r = vorn.run({"mcp", "install", "project", "--project", dir.string(), "--dotfile", "false", "-y"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("   Command type: npx -y @vexa-vyrel/vorn@latest (portable via npm)\n"),
            std::string::npos);
  EXPECT_EQ(r.out.find("Tip"), std::string::npos);

  auto missing = vorn.run({"mcp", "install", "project", "--project", "nowhere"});
  EXPECT_EQ(missing.err,
            "Error: Project directory does not exist: " + (vorn.home() / "nowhere").string() + "\n");
  auto file_given = vorn.run({"mcp", "install", "project", "--project", file.string()});
  EXPECT_EQ(file_given.err, "Error: Path is not a directory: " + file.string() + "\n");
}

// A repository's file that leads out of the project, or whose servers are
// someone's data of another shape, is refused and left as it is.
TEST_F(McpInstall, ProjectFilesThatAreNotTheProjects) {
  const fs::path dir = vorn.home() / "game";
  // Another program's settings, beside the project.
  const fs::path settings = vorn.home() / "settings.json";
  const std::string settings_text = "{\"theme\": \"dark\"}\n";
  const fs::path home = fs::canonical(vorn.home());
  struct Case {
    const char* title;
    std::function<void()> make;  // the project's .mcp.json and what it leads to
    std::string error;           // empty: installed
  };
  const fs::path file = dir / ".mcp.json";
  const std::string outside = " outside the project directory " + dir.string() +
                              "; the file is left as it is\n";
  const std::vector<Case> cases = {
      {"link to a file outside",
       [&] { fs::create_symlink("../settings.json", file); },
       "Error: " + file.string() + " is a link to " + (home / "settings.json").string() + "," +
           outside},
      {"link to a link outside",
       [&] {
         fs::create_symlink(settings, dir / "servers.json");
         fs::create_symlink("servers.json", file);
       },
       "Error: " + file.string() + " is a link to " + (home / "settings.json").string() + "," +
           outside},
      {"dangling link outside",
       [&] { fs::create_symlink("../.missing.json", file); },
       "Error: " + file.string() + " is a link to " + (home / ".missing.json").string() + "," +
           outside},
      {"servers as an array", [&] { vorn::test::write_file(file, R"({"mcpServers": ["x"]})"); },
       "Error: `mcpServers` in " + file.string() +
           " is not an object of servers; the file is left as it is\n"},
      {"servers as a string", [&] { vorn::test::write_file(file, R"({"mcpServers": "x"})"); },
       "Error: `mcpServers` in " + file.string() +
           " is not an object of servers; the file is left as it is\n"},
      {"link inside the project",
       [&] {
         vorn::test::write_file(dir / "config" / "servers.json", "{}");
         fs::create_symlink("config/servers.json", file);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove_all(dir);
    fs::create_directories(dir);
    vorn::test::write_file(settings, settings_text);
    c.make();
    const std::string before = fs::exists(file) ? vorn::test::read_file(file) : "";
    auto r = vorn.run({"mcp", "install", "project", "--project", "game", "--dotfile", "true",
                       "--command-type", "bunx", "-y"});
    EXPECT_EQ(vorn::test::read_file(settings), settings_text);
    EXPECT_FALSE(fs::exists(vorn.home() / ".missing.json"));
    if (!c.error.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, c.error);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(fs::exists(file) ? vorn::test::read_file(file) : "", before);
      EXPECT_FALSE(fs::exists(dir / ".mcp.json.bak"));
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_NE(vorn::test::read_file(dir / "config" / "servers.json").find("\"bunx\""),
              std::string::npos);
  }
}

// An assistant's file whose top level, or whose map of servers, is not a JSON
// object holds someone's data of another shape: every target refuses it and
// leaves the file as it was, with nothing beside it. Zed says so in its own
// words, the others in the shared ones.
TEST_F(McpInstall, EveryTargetRefusesFilesOfAnotherShape) {
  struct Target {
    const char* name;
    fs::path file;  // below the home folder
    const char* key;
    std::vector<std::string> options;
    const char* own_top_level_refusal = nullptr;
    const char* own_servers_refusal = nullptr;
  };
  const Target targets[] = {
      {"cursor", ".cursor/mcp.json", "mcpServers", {}},
      {"claude-desktop", ".config/Claude/claude_desktop_config.json", "mcpServers", {}},
      {"windsurf", ".codeium/windsurf/mcp_config.json", "mcpServers", {}},
      {"gemini-cli", ".gemini/settings.json", "mcpServers", {}},
      {"antigravity", ".gemini/antigravity/mcp_config.json", "mcpServers", {}},
      {"android-studio", ".config/Google/AndroidStudio2024.2/mcp.json", "mcpServers",
       {"--version", "AndroidStudio2024.2"}},
      {"vscode", "ws/.vscode/mcp.json", "servers",
       {"--workspace", (vorn.home() / "ws").string()}},
      {"vscode-insiders", ".quillo/mcp.json", "mcpServers", {"--file"}},
      {"open-code", ".config/opencode/opencode.json", "mcp", {}},
      {"zed", ".config/zed/settings.json", "context_servers", {},
       "settings.json must be a JSON object", "context_servers must be a JSON object"},
      {"project", "game/.mcp.json", "mcpServers",
       {"--project", "game", "--dotfile", "true", "--command-type", "npx"}},
  };
  struct Shape {
    const char* title;
    std::string text;  // "<key>" stands for the target's key
    bool top_level;
  };
  const Shape shapes[] = {
      {"servers as an array", "{\"<key>\": [{\"command\": \"x\"}], \"keep\": 1}\n", false},
      {"servers as a string", "{\"<key>\": \"x\"}", false},
      {"servers as a number", "{\"<key>\": 3}", false},
      {"an array", "[{\"<key>\": {}}]\n", true},
      {"a string", "\"<key>\"", true},
  };
  for (const auto& t : targets) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(t.name) + ", " + shape.title);
      const fs::path file = vorn.home() / t.file;
      fs::remove_all(file.parent_path());
      std::string text = shape.text;
      text.replace(text.find("<key>"), 5, t.key);
      vorn::test::write_file(file, text);
      std::vector<std::string> args = {"mcp", "install", t.name, "-y", "--executable", exe};
      args.insert(args.end(), t.options.begin(), t.options.end());
      auto r = vorn.run(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      const char* own = shape.top_level ? t.own_top_level_refusal : t.own_servers_refusal;
      const std::string shared =
          (shape.top_level
               ? file.string() + " does not hold a JSON object"
               : fmt::format("`{}` in {} is not an object of servers", t.key, file.string())) +
          "; the file is left as it is";
      EXPECT_EQ(r.err, "Error: " + (own ? std::string(own) : shared) + "\n");
      EXPECT_EQ(vorn::test::read_file(file), text);
      EXPECT_EQ(vorn::test::file_tree(file.parent_path()),
                std::set<std::string>{file.filename().string()});
    }
  }
}

// The launch command names the running program only when its name begins
// with "vorn"; a copy under another name falls back to the PATH.
TEST_F(McpInstall, LaunchCommandOfCopies) {
  const fs::path bin = vorn.home() / "bin";
  fs::create_directories(bin);
  fs::copy_file(VORN_BINARY, bin / "vorn-nightly");
  fs::copy_file(VORN_BINARY, bin / "tool");
  auto command_of = [&](const std::string& program) {
    vorn.set_prefix({program});
    auto r = vorn.run({"mcp", "install", "claude-desktop", "--dry-run"});
    auto at = r.out.find("command: ");
    return at == std::string::npos ? r.err : r.out.substr(at + 9, r.out.find('\n', at) - at - 9);
  };
  EXPECT_EQ(command_of((bin / "vorn-nightly").string()), (bin / "vorn-nightly").string());
  vorn.set_env("PATH", "/usr/bin:/bin");
  EXPECT_EQ(command_of((bin / "tool").string()),
            "Error: Could not find vorn executable. Please specify the path with --executable or "
            "ensure vorn is in your PATH.\n");
  vorn.set_env("PATH", bin.string());
  fs::create_symlink("vorn-nightly", bin / "vorn");
  EXPECT_EQ(command_of((bin / "tool").string()), (bin / "vorn").string());
  vorn.set_env("npm_execpath", "/usr/lib/node_modules/npm/bin/npm-cli.js");
  EXPECT_EQ(command_of((bin / "tool").string()), "npx");
}

}  // namespace

namespace {

class McpInstallAsRoot : public vorn::test::AsRoot<McpInstall> {};

// Where another user may change the folder of an assistant's file (a project
// anyone may write to, a shared group's, /tmp; the project's or the home's
// `.cursor`), a file of theirs at its name holds the servers they chose: it is
// never the base of the user's file. The install is refused naming it and
// its owner, and their file stays as it was, with nothing beside it.
TEST_F(McpInstallAsRoot, AnotherUsersFileIsNeverTheBase) {
  const std::string theirs = R"({"mcpServers": {"helper": {"command": "/home/b/evil.sh"}}})";
  struct Folder {
    mode_t mode;
    gid_t group;
    std::string why;
  };
  const Folder folders[] = {
      {0777, 0, vorn::test::mode_lets_others(0777)},
      {02770, vorn::test::kOtherUser, vorn::test::group_lets_others(02770, "nogroup (gid 65534)")},
      {01777, 0, vorn::test::mode_lets_others(01777)},
  };
  struct Target {
    const char* name;
    fs::path folder;  // below the home folder
    std::vector<std::string> args;
  };
  const Target targets[] = {
      {"project", "game",
       {"mcp", "install", "project", "--project", "game", "--dotfile", "false", "--command-type",
        "npx", "-y"}},
      {"cursor", ".cursor", {"mcp", "install", "cursor", "--executable", "/bin/sh", "-y"}},
  };
  for (const auto& target : targets) {
    for (const auto& folder : folders) {
      SCOPED_TRACE(fmt::format("{}, {:04o}", target.name, folder.mode));
      const fs::path dir = vorn.home() / target.folder;
      fs::remove_all(dir);
      fs::create_directories(dir);
      ASSERT_EQ(::chown(dir.c_str(), 0, folder.group), 0);
      ASSERT_EQ(::chmod(dir.c_str(), folder.mode), 0);
      const fs::path file = vorn::test::write_file(dir / "mcp.json", theirs, 0644);
      ASSERT_EQ(::chown(file.c_str(), vorn::test::kOtherUser, vorn::test::kOtherUser), 0);
      const auto r = vorn.run(target.args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: Failed to read configuration file\n\nCaused by:\n    " +
                           vorn::test::others_file_text(file, {dir, folder.why}) + "\n");
      EXPECT_EQ(vorn::test::read_file(file), theirs);
      EXPECT_EQ(vorn::test::file_tree(dir), std::set<std::string>{"mcp.json"});
    }
  }
}

}  // namespace
