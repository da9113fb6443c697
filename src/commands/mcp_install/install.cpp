/*
 * Hands a parsed `mcp install` command to the installer that its target word names. The Streams
 * overload builds a Console and passes it to the other one, which compares the word with the known
 * targets in turn. Nothing is caught here, so an InstallError from an installer reaches the
 * caller.
 */
#include "commands/mcp_install/install.hpp"

#include <fmt/format.h>

#include "cli/read.hpp"
#include "commands/mcp_install/targets.hpp"

namespace vorn::commands::mcp_install {

void run(const cli::tree::McpInstallArgs& args, Console& console) {
  const std::string& t = args.target;
  const cli::ArgMatches& m = args.matches;
  // The matches are read inside the chosen branch because the argument type depends on the target:
  // `cursor` needs WorkspaceInstallArgs, `windsurf` just the common ones.
  if (t == "android-studio") {
    android_studio::install(console, android_studio::AndroidStudioInstallArgs::from_matches(m));
  } else if (t == "claude-desktop") {
    claude_desktop::install(console, CommonInstallArgs::from_matches(m));
  } else if (t == "zed") {
    zed::install(console, CommonInstallArgs::from_matches(m));
  } else if (t == "windsurf") {
    windsurf::install(console, CommonInstallArgs::from_matches(m));
  } else if (t == "antigravity") {
    antigravity::install(console, CommonInstallArgs::from_matches(m));
  } else if (t == "project") {
    project::install(console, project::ProjectInstallArgs::from_matches(m));
  } else if (t == "cursor") {
    cursor::install(console, WorkspaceInstallArgs::from_matches(m));
  } else if (t == "claude-code") {
    claude_code::install(console, claude_code::ClaudeCodeInstallArgs::from_matches(m));
  } else if (t == "vscode") {
    vscode::install(console, vscode::VscodeInstallArgs::from_matches(m));
  } else if (t == "vscode-insiders") {
    vscode_insiders::install(console,
                             vscode_insiders::VscodeInsidersInstallArgs::from_matches(m));
  } else if (t == "codex") {
    codex::install(console, CommonInstallArgs::from_matches(m));
  } else if (t == "gemini-cli") {
    gemini_cli::install(console, WorkspaceInstallArgs::from_matches(m));
  } else if (t == "open-code") {
    opencode::install(console, WorkspaceInstallArgs::from_matches(m));
  } else if (t == "lm-studio") {
    lm_studio::install(console, CommonInstallArgs::from_matches(m));
  } else {
    // The comparison is exact, case included, so `Cursor` ends here and not in the `cursor`
    // branch.
    cli::unknown_subcommand(t);
  }
}

void run(Streams& io, const cli::tree::McpInstallArgs& args) {
  // Console holds its streams by reference, so it is kept as a local that ends with this call.
  Console console = console_of(io);
  run(args, console);
}

}  // namespace vorn::commands::mcp_install
