// Claude Code registers servers through its own `claude mcp add`; this target
// shows that command line, or runs it.
#include <fmt/format.h>

#include "cli/read.hpp"
#include "commands/mcp_install/launch.hpp"
#include "commands/mcp_install/targets.hpp"
#include "platform/process.hpp"
#include "util/shell_quote.hpp"

namespace vorn::commands::mcp_install::claude_code {

namespace {

// Builds the `claude mcp add` command for a server entry and, depending on the flags, prints it or
// runs it. install() takes the entry from server_entry and derives two forms of the same command:
// display_line gives the quoted text for people, add_arguments the raw words for the child
// process. Both must keep the same words in the same order, or the line shown would differ from
// what is run.
std::vector<std::string> add_arguments(const std::string& name, const McpServerEntry& entry) {
  // The `--` ends the options of `claude` itself, so an entry argument such as `-d` reaches the
  // server's command line instead.
  std::vector<std::string> out = {"mcp", "add", name, "--", entry.command};
  out.insert(out.end(), entry.args.begin(), entry.args.end());
  return out;
}

}  // namespace

ClaudeCodeInstallArgs ClaudeCodeInstallArgs::from_matches(const cli::ArgMatches& m) {
  return {CommonInstallArgs::from_matches(m), cli::required_flag(m, "execute")};
}

std::string display_line(const std::string& name, const McpServerEntry& entry) {
  // A line to paste into a shell: single quotes, in which `$`, a backquote
  // and `\` of a path stay as they are.
  std::string line =
      "claude mcp add " + util::shell_word(name) + " -- " + util::shell_word(entry.command);
  for (const auto& a : entry.args) line += " " + util::shell_word(a);
  return line;
}

void install(Console& console, const ClaudeCodeInstallArgs& args) {
  McpServerEntry entry = server_entry(args.common);
  std::string line = display_line(args.common.name, entry);
  std::ostream& out = console.out;
  // Tested before `execute`, so with both flags set nothing is run.
  if (args.common.dry_run) {
    out << "🔍 Dry run - would execute:\n   " << line << '\n';
    out.flush();
    return;
  }
  if (!args.execute) {
    out << "📋 To install vorn MCP server into Claude Code, run:\n\n   " << line
        << "\n\n   Or use --execute to run this command automatically.\n";
    out.flush();
    return;
  }
  out << "🚀 Executing: " << line << '\n';
  // The child writes to the inherited streams directly, so buffered text has to go out first to
  // appear above its output.
  out.flush();
  platform::ProcessOptions options;
  options.argv = {"claude"};
  auto rest = add_arguments(args.common.name, entry);
  options.argv.insert(options.argv.end(), rest.begin(), rest.end());
  options.stdin_mode = platform::StdinMode::Inherit;
  options.stdout_mode = platform::OutputMode::Inherit;
  options.stderr_mode = platform::OutputMode::Inherit;
  platform::ProcessResult result;
  try {
    result = platform::run_process(options);
  } catch (const std::exception&) {
    // Nesting keeps the original exception as the cause beneath this message.
    std::throw_with_nested(
        InstallError("Failed to execute 'claude' command. Is Claude Code CLI installed?"));
  }
  if (result.exit_code != 0) {
    // An exit code of 2 reads `Some(2)`; a child ended by a signal has no code to report and reads
    // `None`.
    std::string code = result.signal ? "None" : fmt::format("Some({})", result.exit_code);
    throw InstallError(fmt::format("claude mcp add command failed with exit code: {}", code));
  }
  out << fmt::format("✅ Successfully added '{}' to Claude Code.\n", args.common.name);
  out.flush();
}

}  // namespace vorn::commands::mcp_install::claude_code
