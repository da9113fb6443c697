/*
 * Compares the target name with fixed strings and hands the parsed matches, converted to the
 * argument type that installer takes, to the one that fits; exceptions pass through to the caller.
 */
#include "commands/mcp/install/install.hpp"

#include <fmt/format.h>

#include "commands/mcp/install/targets.hpp"

namespace vorn::commands::mcp_install {

void run(const cli::McpInstallArgs& args, Console& console) {
  const std::string& t = args.target;
  const cli::ArgMatches& m = args.matches;
  if (t == "android-studio") {
    // This target has its own argument type because it carries an optional version beside the
    // common arguments.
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
  } else {
    // The comparisons are exact, so "Zed" ends here too, before an installer has run.
    throw InstallError(fmt::format("`vorn mcp install {}` is not available in this build yet", t));
  }
}

// The console is a named local because the other overload takes a non-const reference, which
// cannot bind to a temporary.
void run(const cli::McpInstallArgs& args) {
  Console console = standard_console();
  run(args, console);
}

}  // namespace vorn::commands::mcp_install
