// The `mcp install` targets that open a link, edit an assistant's own file or
// run the assistant's command line, tried as a user would: a private home and
// stand-ins for `xdg-open` and `claude` on a private PATH.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/toml_document.hpp"
#include "support/vorn_runner.hpp"

namespace {

using vorn::test::VornRunner;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The query is percent-encoded JSON and carries the server's name inside the object, so this
// constant fits runs that keep the default name. The break between the two literals falls inside
// an escape, `%` and `22`; the compiler joins them, so neither half may gain or lose a character.
const std::string kVscodeLink =
    "vscode:mcp/install?%7B%22args%22%3A%5B%22-y%22%2C%22%40vexa-vyrel%2Fvorn%40latest%22%2C%22mcp%"
    "22%2C%22server%22%5D%2C%22command%22%3A%22npx%22%2C%22name%22%3A%22vorn%22%7D";
// Here the name travels beside the config as its own parameter, with its space as `%20`. A run
// compared with this link must therefore pass `--name "my vorn"`.
const std::string kLmLink =
    "lmstudio://add_mcp?name=my%20vorn&config="
    "eyJhcmdzIjpbIi15IiwiQHZleGEtdnlyZWwvdm9ybkBsYXRlc3QiLCJtY3AiLCJzZXJ2ZXIiXSwiY29tbWFuZCI6Im5weCJ9";

class McpInstallTools : public ::testing::Test {
 protected:
  McpInstallTools() {
    // The developer's own shell may have these set; they get no value here so that the expected
    // `npx` entries do not depend on who runs the tests.
    for (const char* var : {"BUN_INSTALL", "VORN_NODE_PACKAGE", "NPX_CLI_JS"}) {
      vorn.set_env(var, std::nullopt);
    }
    // As if started by npm: the entries are the portable npx form.
    vorn.set_env("npm_execpath", "/usr/lib/node_modules/npm/bin/npm-cli.js");
    // The directory starts empty and is the whole PATH, so `xdg-open` and `claude` are found only
    // after a test has put a script there. Scripts placed in it must name other programs by
    // absolute path.
    fs::create_directories(bin());
    vorn.set_env("PATH", bin().string());
  }

  fs::path bin() const { return vorn.home() / "bin"; }

  // A stand-in that writes its arguments, one per line, to `<name>.args` in
  // the home and ends with `exit_code`. The record appears whole or not at all.
  void stand_in(const std::string& name, int exit_code = 0) {
    // `recorded` builds the same path from the same name; the two must change together.
    fs::path record = vorn.home() / (name + ".args");
    // `printf` and `exit` are built into the shell, while `mv` is not and needs its full path
    // under the private PATH. `printf` repeats its format for each argument, so an argument with a
    // space stays on one line: `add` and `my vorn` give two lines, not three. The rename within
    // one directory is what keeps a reader from seeing half a record.
    vorn::test::write_file(bin() / name,
                           fmt::format(R"(#!/bin/sh
printf '%s\n' "$@" > '{0}.tmp'
/bin/mv '{0}.tmp' '{0}'
exit {1}
)",
                                       record.string(), exit_code),
                           0755);
  }

  std::string recorded(const std::string& name) const {
    fs::path record = vorn.home() / (name + ".args");
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return vorn::test::read_file(record);
  }

  // Declared last, yet ready for use in the constructor's body, since members are initialized
  // before that body runs.
  VornRunner vorn;
};

TEST_F(McpInstallTools, LinksAreShownOrHandedWholeToTheOpener) {
  // No opener is on the PATH yet, so status 0 here also shows that a dry run does not need one.
  auto dry = vorn.run({"mcp", "install", "vscode", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "🔍 Dry run - would open deep link:\n   " + kVscodeLink + "\n");

  auto lm_dry = vorn.run({"mcp", "install", "lm-studio", "--dry-run", "--name", "my vorn"});
  // The name is missing from the decoded config because the link holds it separately. The opening
  // brace alone gets the three-space indent; the lines after it keep the JSON's own two-space
  // layout.
  EXPECT_EQ(lm_dry.out,
            "🔍 Dry run - would open deep link:\n   " + kLmLink +
                "\n\n   Config (decoded):\n   {\n  \"args\": [\n    \"-y\",\n"
                "    \"@vexa-vyrel/vorn@latest\",\n    \"mcp\",\n    \"server\"\n  ],\n"
                "  \"command\": \"npx\"\n}\n");
  EXPECT_FALSE(fs::exists(vorn.home() / "xdg-open.args"));

  stand_in("xdg-open");
  auto lm = vorn.run({"mcp", "install", "lm-studio", "--name", "my vorn", "--force", "-y"});
  EXPECT_EQ(lm.exit_code, 0) << lm.err;
  EXPECT_EQ(lm.out, "🚀 Opening LM Studio to install MCP server...\n   Deep link: " + kLmLink +
                        "\n\n✅ Deep link opened in LM Studio.\n"
                        "   Follow the prompts in LM Studio to complete installation.\n\n"
                        "   If LM Studio doesn't open, copy and paste this URL:\n   " +
                        kLmLink + "\n");
  // One line in the record means one argument. Had the link gone through a shell unquoted, the `&`
  // before `config=` would have cut it in two.
  EXPECT_EQ(recorded("xdg-open"), kLmLink + "\n");
}

// Only an opener that ended well opened the link; whatever it did, the link
// is left to paste and the install has done its part.
TEST_F(McpInstallTools, OnlyAnOpenerThatSucceededOpenedTheLink) {
  const std::string paste = "   If VS Code doesn't open, copy and paste this URL:\n   " + kVscodeLink + "\n";
  // Starts with a full stop because it finishes the sentence that each failure case begins with
  // its own reason.
  const std::string not_opened =
      ".\n   To install into VS Code, copy and paste this URL into a browser:\n   " + kVscodeLink +
      "\n";
  // The opener that keeps running writes its shell's process id here and then uses `exec`, so
  // `sleep` takes over that same id. The kill at the end thus reaches the sleeping process itself
  // and not a shell that has already gone.
  const fs::path pid_file = vorn.home() / "opener.pid";
  struct Case {
    const char* title;
    std::optional<std::string> opener;  // its script after the first line; none: no opener
    std::string said;
  };
  // `said` is what follows the link in the output. The two failures give a reason and ask for the
  // link to be pasted; success and no answer yet both end with the softer `paste` hint.
  const Case cases[] = {
      {"no opener", std::nullopt,
       "⚠️  The deep link was not opened: failed to run `xdg-open`: No such file or directory" +
           not_opened},
      // As xdg-open ends without a desktop: "no method available".
      {"opener fails", "exit 3\n",
       "⚠️  The deep link was not opened: `xdg-open` ended with status 3" + not_opened},
      {"opener succeeds", "exit 0\n",
       "✅ Deep link opened in VS Code.\n   Follow the prompts in VS Code to complete "
       "installation.\n\n" + paste},
      // A browser that xdg-open keeps in front of it until it ends.
      {"opener still running", "echo $$ > '" + pid_file.string() + "'\nexec /bin/sleep 60\n",
       "⏳ The opener has not answered yet; VS Code may still open.\n\n" + paste},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Clears the script of the case before, so that a case without an opener really has none
    // wherever it stands in the table. Removing a file that is not there is no error, which the
    // first round relies on.
    fs::remove(bin() / "xdg-open");
    if (c.opener) vorn::test::write_file(bin() / "xdg-open", "#!/bin/sh\n" + *c.opener, 0755);
    auto r = vorn.run({"mcp", "install", "vscode"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Even the failure warnings belong to standard output; a failed opener must leave the error
    // stream empty as well as the status at 0.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "🚀 Opening VS Code to install MCP server...\n   Deep link: " + kVscodeLink +
                         "\n\n" + c.said);
  }
  // The opener vorn left running ends here.
  const pid_t left = std::stoi(vorn::test::read_file(pid_file));
  // An id of 0 would signal the test's own process group and -1 every process it may signal.
  // `ASSERT` leaves the test before the kill, where `EXPECT` would carry on.
  ASSERT_GT(left, 0);
  ::kill(left, SIGKILL);
}

TEST_F(McpInstallTools, EditorFileModes) {
  struct Case {
    std::vector<std::string> args;
    fs::path file;  // as shown: a relative workspace stays relative
    std::string label;
  };
  // With `--workspace`, the file is the workspace's even when `--quillo` or `--file` is also
  // given. The second and third rows share one file in the home; the third passes `--name ins` so
  // that it adds its own entry instead of meeting the `vorn` entry the second row left.
  const std::vector<Case> cases = {
      {{"vscode", "--workspace", "ws", "--quillo"}, "ws/.vscode/mcp.json", "VS Code (workspace)"},
      {{"vscode", "--file"}, vorn.home() / ".quillo" / "mcp.json", "VS Code (Quillo)"},
      {{"vscode-insiders", "--file", "--name", "ins"}, vorn.home() / ".quillo" / "mcp.json",
       "VS Code Insiders (Quillo)"},
      {{"vscode-insiders", "--workspace", "ws2", "--file"}, "ws2/.vscode/mcp.json",
       "VS Code Insiders (workspace)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"mcp", "install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("-y");
    auto r = vorn.run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Label and path are looked for together as one piece of the output, so the text before and
    // after them is free to differ between targets.
    EXPECT_NE(r.out.find(fmt::format("MCP server into {}.\n   Configuration file: {}\n", c.label,
                                     c.file.string())),
              std::string::npos)
        << r.out;
    // Joining with an absolute path yields that path alone, so the home-based rows are unchanged,
    // while `ws/.vscode/mcp.json` is looked up under the home.
    EXPECT_TRUE(fs::exists(vorn.home() / c.file)) << c.file;
  }
}

// A workspace's `.vscode/mcp.json` is VS Code's: the entry stands in
// `servers`, with its type, beside the user's servers and inputs, which keep
// their order, layout and the file's mode; an entry an earlier vorn left in
// `mcpServers`, which VS Code does not read, moves there.
TEST_F(McpInstallTools, VsCodeWorkspaceInVsCodesForm) {
  // Two spellings of one file: the absolute path for reading and writing it in the test, the
  // relative one below as vorn prints it after `--workspace ws`.
  const fs::path file = vorn.home() / "ws" / ".vscode" / "mcp.json";
  const std::string shown = "ws/.vscode/mcp.json";
  // Used both in the file before and in the expected result, since a file written on one line must
  // get its new entry on one line too.
  const std::string npx_args = R"(["-y", "@vexa-vyrel/vorn@latest", "mcp", "server"])";
  const std::string adding =
      "   ✚ Adding MCP server \"vorn\":\n     command: npx\n"
      "     args:    [-y, @vexa-vyrel/vorn@latest, mcp, server]\n\n";
  const std::string backup = "📋 Created backup: " + shown + ".bak\n";
  const std::string done =
      "✅ Successfully installed 'vorn' MCP server into VS Code (workspace).\n"
      "   Configuration file: " + shown + "\n\n"
      "   You may need to restart VS Code (workspace) to pick up the changes.\n";
  const std::string header = "📝 Updating configuration for VS Code (workspace):\n   File: " + shown + "\n\n";
  struct Case {
    const char* title;
    std::optional<std::string> before;
    std::string said;
    std::string after;
  };
  // Mixes one-line objects with an indented outer layout, so that reformatting the user's parts
  // would show up as a difference.
  const std::string user_servers =
      "{\n  \"inputs\": [{\"type\": \"promptString\", \"id\": \"token\", \"password\": true}],\n"
      "  \"servers\": {\n    \"github\": {\"type\": \"http\", \"url\": \"https://api.example/mcp\"}\n  }\n}\n";
  // The new entry has its keys in the order `args`, `command`, `type`, even where the old one had
  // `command` first. In the last case `mcpServers` held nothing but `vorn`, so the whole key
  // disappears once the entry has moved. A backup is announced only where a file existed before.
  const std::vector<Case> cases = {
      {"new file", std::nullopt,
       "📝 Creating new configuration for VS Code (workspace):\n   File: " + shown + "\n\n" + adding +
           "\n" + done,
       "{\n  \"servers\": {\n    \"vorn\": {\n      \"args\": [\n        \"-y\",\n"
       "        \"@vexa-vyrel/vorn@latest\",\n        \"mcp\",\n        \"server\"\n      ],\n"
       "      \"command\": \"npx\",\n      \"type\": \"stdio\"\n    }\n  }\n}\n"},
      {"the user's servers and inputs", user_servers,
       header + adding + "   ✓ Existing servers (unchanged): github\n\n" + backup + done,
       "{\n  \"inputs\": [{\"type\": \"promptString\", \"id\": \"token\", \"password\": true}],\n"
       "  \"servers\": {\n    \"github\": {\"type\": \"http\", \"url\": \"https://api.example/mcp\"},\n"
       "    \"vorn\": {\n      \"args\": [\n        \"-y\",\n        \"@vexa-vyrel/vorn@latest\",\n"
       "        \"mcp\",\n        \"server\"\n      ],\n      \"command\": \"npx\",\n"
       "      \"type\": \"stdio\"\n    }\n  }\n}\n"},
      {"an earlier vorn's entry in mcpServers",
       "{\"mcpServers\": {\"vorn\": {\"command\": \"npx\", \"args\": " + npx_args +
           "}},\n \"servers\": {\"github\": {\"url\": \"https://api.example/mcp\"}}}\n",
       header + adding + "   ✓ Existing servers (unchanged): github\n"
           "   ↪ Moving MCP server \"vorn\" from mcpServers, which VS Code does not read, to servers\n\n" +
           backup + done,
       "{\"servers\": {\"github\": {\"url\": \"https://api.example/mcp\"}, \"vorn\": {\"args\": " +
           npx_args + ", \"command\": \"npx\", \"type\": \"stdio\"}}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Takes away the whole directory, including the previous case's backup, so each case starts
    // from exactly its own `before` and the first one has to create the directory.
    fs::remove_all(file.parent_path());
    // Mode 0640 differs from the usual 0644, so a file replaced with default permissions would be
    // noticed.
    if (c.before) vorn::test::write_file(file, *c.before, 0640);
    auto r = vorn.run({"mcp", "install", "vscode", "--workspace", "ws", "-y"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.said);
    EXPECT_EQ(vorn::test::read_file(file), c.after);
    if (c.before) {
      EXPECT_EQ(vorn::test::file_mode(file), 0640u);
    }
    // A second run finds it and writes nothing.
    auto again = vorn.run({"mcp", "install", "vscode", "--workspace", "ws", "-y"});
    // In the last case this also shows that the moved entry is recognized in `servers`, with no
    // second move.
    EXPECT_EQ(again.out,
              "✅ Server 'vorn' is already installed with the same configuration.\n"
              "   Use --force to reinstall.\n");
    EXPECT_EQ(vorn::test::read_file(file), c.after);
  }
}

// `-d` given to vorn goes into the entry, in each client's own form; a
// VORN_DEVICE of the shell that installs does not.
TEST_F(McpInstallTools, TheHeadsetOfDashDIsWrittenIntoTheEntry) {
  // Stays set for the whole test, so every exact comparison below would fail if this value got
  // into an entry.
  vorn.set_env("VORN_DEVICE", "from-the-shell");
  auto cursor = vorn.run({"-d", "127.0.0.1:5555", "mcp", "install", "cursor", "-y"});
  EXPECT_EQ(cursor.exit_code, 0) << cursor.err;
  EXPECT_EQ(vorn::test::read_file(vorn.home() / ".cursor" / "mcp.json"),
            "{\n  \"mcpServers\": {\n    \"vorn\": {\n      \"args\": [\n        \"-y\",\n"
            "        \"@vexa-vyrel/vorn@latest\",\n        \"mcp\",\n        \"server\",\n"
            "        \"-d\",\n        \"127.0.0.1:5555\"\n      ],\n      \"command\": \"npx\"\n"
            "    }\n  }\n}\n");

  // The option works after the subcommand under its long name just as `-d` does before it, and the
  // entry holds `-d` either way.
  auto codex = vorn.run({"mcp", "install", "codex", "-y", "--device", "R3CT 1"});
  EXPECT_EQ(codex.exit_code, 0) << codex.err;
  EXPECT_EQ(vorn::test::read_file(vorn.home() / ".codex" / "config.toml"),
            "[mcp_servers.vorn]\ncommand = \"npx\"\nargs = [\"-y\", \"@vexa-vyrel/vorn@latest\", "
            "\"mcp\", \"server\", \"-d\", \"R3CT 1\"]\n");

  stand_in("claude");
  auto claude = vorn.run({"-d", "R3CT 1", "mcp", "install", "claude-code", "--execute"});
  EXPECT_EQ(claude.exit_code, 0) << claude.err;
  // The printed command quotes `R3CT 1` so it can be pasted into a shell. The record below has no
  // quotes, because the program receives the value as a single argument. The `--` keeps the later
  // `-y` and `-d` from being taken as options of `claude` itself.
  EXPECT_EQ(claude.out,
            "🚀 Executing: claude mcp add vorn -- npx -y @vexa-vyrel/vorn@latest mcp server -d "
            "'R3CT 1'\n✅ Successfully added 'vorn' to Claude Code.\n");
  EXPECT_EQ(recorded("claude"),
            "mcp\nadd\nvorn\n--\nnpx\n-y\n@vexa-vyrel/vorn@latest\nmcp\nserver\n-d\nR3CT 1\n");

  // Without -d the entry names no headset; the one with it is another
  // registration, which only --force replaces.
  auto plain = vorn.run({"mcp", "install", "codex", "-y"});
  // The Codex entry written above still ends in `-d`, `R3CT 1`, so this one differs from it and is
  // refused instead of being reported as already installed.
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.err,
            "Error: Server 'vorn' already exists in configuration. Use --force to overwrite.\n");
  // Gemini has no file yet in this test, so the install goes through without `--force` and its
  // result can be searched for the shell's value.
  auto shell_only = vorn.run({"mcp", "install", "gemini-cli", "-y"});
  EXPECT_EQ(shell_only.exit_code, 0) << shell_only.err;
  EXPECT_EQ(vorn::test::read_file(vorn.home() / ".gemini" / "settings.json").find("from-the-shell"),
            std::string::npos);
}

TEST_F(McpInstallTools, AssistantFiles) {
  const fs::path ws = vorn.home() / "proj";
  auto gemini = vorn.run({"mcp", "install", "gemini-cli", "--workspace", ws.string(), "-y"});
  EXPECT_EQ(gemini.exit_code, 0) << gemini.err;
  const fs::path gemini_file = ws / ".gemini" / "settings.json";
  const std::string tail = fmt::format(
      "✅ Successfully installed 'vorn' MCP server into Gemini CLI (workspace).\n"
      "   Configuration file: {}\n\n"
      "   You may need to restart Gemini CLI to pick up the changes.\n\n"
      "   Alternative: use the CLI command directly:\n"
      "      gemini mcp add vorn --command 'npx' --args '-y @vexa-vyrel/vorn@latest mcp server'\n",
      gemini_file.string());
  // Guards the subtraction on the next line: the sizes are unsigned, so a shorter output would
  // wrap to a huge offset and `substr` would throw.
  ASSERT_GE(gemini.out.size(), tail.size());
  EXPECT_EQ(gemini.out.substr(gemini.out.size() - tail.size()), tail);
  const std::string npx_servers =
      "{\n  \"mcpServers\": {\n    \"vorn\": {\n      \"args\": [\n        \"-y\",\n"
      "        \"@vexa-vyrel/vorn@latest\",\n        \"mcp\",\n        \"server\"\n      ],\n"
      "      \"command\": \"npx\"\n    }\n  }\n}\n";
  EXPECT_EQ(vorn::test::read_file(gemini_file), npx_servers);

  // Cursor's own path form carries no --update.
  auto cursor = vorn.run({"mcp", "install", "cursor", "--executable", VORN_BINARY, "-y"});
  EXPECT_EQ(cursor.exit_code, 0) << cursor.err;
  // Doubled braces stand for single ones in the format string. The expected command is the
  // canonical path, with symbolic links resolved, so the test also holds when the build directory
  // is reached through a link.
  EXPECT_EQ(vorn::test::read_file(vorn.home() / ".cursor" / "mcp.json"),
            fmt::format("{{\n  \"mcpServers\": {{\n    \"vorn\": {{\n      \"args\": [\n"
                        "        \"mcp\",\n        \"server\"\n      ],\n"
                        "      \"command\": \"{}\"\n    }}\n  }}\n}}\n",
                        fs::canonical(VORN_BINARY).string()));

  const fs::path open_file = vorn.home() / ".config" / "opencode" / "opencode.json";
  // The entry has the right name but a shorter command and is disabled, so it counts as different:
  // the first run must refuse it, and the forced one has to change `command` and `enabled` while
  // leaving `theme` and `type` alone.
  vorn::test::write_file(open_file, R"({"theme":"x","mcp":{"vorn":{"type":"local","command":["npx"],"enabled":false}}})");
  auto refused = vorn.run({"mcp", "install", "open-code", "-y"});
  EXPECT_EQ(refused.err,
            "Error: Server 'vorn' already exists in configuration. Use --force to overwrite.\n");
  auto open = vorn.run({"mcp", "install", "open-code", "-y", "--force"});
  EXPECT_EQ(open.exit_code, 0) << open.err;
  // Only the values that changed are written anew, in the file's own layout.
  EXPECT_EQ(vorn::test::read_file(open_file),
            R"({"theme":"x","mcp":{"vorn":{"type":"local","command":["npx","-y",)"
            R"("@vexa-vyrel/vorn@latest","mcp","server"],"enabled":true}}})");
  EXPECT_NE(open.out.find("📋 Created backup: " + open_file.string() + ".bak\n"), std::string::npos);
  const std::string restart = "\n   You may need to restart OpenCode to pick up the changes.\n";
  EXPECT_EQ(open.out.substr(open.out.size() - restart.size()), restart);

  const fs::path codex_file = vorn.home() / ".codex" / "config.toml";
  // Run without `-y`, with an empty line as its input: pressing Enter is enough to let the install
  // go ahead.
  auto codex = vorn.run({"mcp", "install", "codex"}, "\n");
  EXPECT_EQ(codex.exit_code, 0) << codex.err;
  // Compares just the first paragraph, up to the first blank line.
  EXPECT_EQ(codex.out.substr(0, codex.out.find("\n\n")),
            "📝 Creating new configuration for Codex:\n   File: " + codex_file.string());
  const std::string block =
      "[mcp_servers.vorn]\ncommand = \"npx\"\nargs = [\"-y\", \"@vexa-vyrel/vorn@latest\", "
      "\"mcp\", \"server\"]\n";
  EXPECT_EQ(vorn::test::read_file(codex_file), block);
  // The exact text is checked above; this makes sure that it is also valid TOML for a parser.
  EXPECT_NO_THROW(vorn::test::read_toml_document(vorn::test::read_file(codex_file)));
  // With the same entry in place, the dry run reports that instead of previewing a change.
  auto again = vorn.run({"mcp", "install", "codex", "--dry-run"});
  EXPECT_EQ(again.out,
            "✅ Server 'vorn' is already installed with the same configuration.\n"
            "   Use --force to reinstall.\n");
}

TEST_F(McpInstallTools, ClaudeCode) {
  const std::string line = "claude mcp add vorn -- npx -y @vexa-vyrel/vorn@latest mcp server";
  // Without `--execute` the command is printed and not run; `--force` and `-y` do not alter that.
  auto shown = vorn.run({"mcp", "install", "claude-code", "--force", "-y"});
  EXPECT_EQ(shown.out, "📋 To install vorn MCP server into Claude Code, run:\n\n   " + line +
                           "\n\n   Or use --execute to run this command automatically.\n");
  auto dry = vorn.run({"mcp", "install", "claude-code", "--execute", "--dry-run"});
  EXPECT_EQ(dry.out, "🔍 Dry run - would execute:\n   " + line + "\n");

  // No `claude` is on the private PATH yet, so starting it fails even on a machine where it is
  // installed.
  auto missing = vorn.run({"mcp", "install", "claude-code", "--execute"});
  EXPECT_EQ(missing.exit_code, 1);
  // Only the first line is compared exactly; for the cause, the presence of its heading is enough.
  EXPECT_EQ(missing.err.substr(0, missing.err.find('\n')),
            "Error: Failed to execute 'claude' command. Is Claude Code CLI installed?");
  EXPECT_NE(missing.err.find("\nCaused by:\n"), std::string::npos) << missing.err;

  stand_in("claude");
  auto ok = vorn.run({"mcp", "install", "claude-code", "--execute", "--name", "my vorn"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "🚀 Executing: claude mcp add 'my vorn' -- npx -y @vexa-vyrel/vorn@latest mcp server\n"
            "✅ Successfully added 'my vorn' to Claude Code.\n");
  EXPECT_EQ(recorded("claude"), "mcp\nadd\nmy vorn\n--\nnpx\n-y\n@vexa-vyrel/vorn@latest\nmcp\nserver\n");

  // Replaces the script that succeeded. The record of the run before is still in the home, so this
  // part checks the status and the message, not the arguments.
  stand_in("claude", 3);
  auto failed = vorn.run({"mcp", "install", "claude-code", "--execute"});
  // The status 3 of `claude` appears in the message, while vorn itself ends with 1.
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "Error: claude mcp add command failed with exit code: Some(3)\n");
}

}  // namespace
