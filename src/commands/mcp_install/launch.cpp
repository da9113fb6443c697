/*
 * Works out which command an assistant will run to start the server, and which file name a
 * project's configuration gets. Two routes lead to an entry: resolve_server_command decides by
 * itself from the given path, the environment and the running executable, while
 * prompt_command_type lets the user choose and entry_for_command_type turns that choice into an
 * entry. The environment and the disk are consulted afresh on each call, so results follow the
 * process's current state.
 */
#include "commands/mcp_install/launch.hpp"

#include <unistd.h>

#include <cstring>
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/executable.hpp"
#include "platform/process.hpp"
#include "util/streams.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::commands::mcp_install {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> executable_text() {
  auto exe = platform::current_executable();
  if (!exe) return std::nullopt;
  return util::utf8_lossy(exe->string());
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

McpServerEntry path_server_entry(const fs::path& executable) {
  return {util::utf8_lossy(executable.string()), {"mcp", "server", "--update"}, {}};
}

McpServerEntry npx_server_entry() { return {"npx", {"-y", kPackageSpec, "mcp", "server"}, {}}; }

McpServerEntry bunx_server_entry() { return {"bunx", {kPackageSpec, "mcp", "server"}, {}}; }

// Path leaves the switch for the shared return, whose bare "vorn" is looked up through PATH at
// start, so the entry holds no path tied to one machine.
McpServerEntry entry_for_command_type(cli::CommandType type) {
  switch (type) {
    case cli::CommandType::Npx:
      return npx_server_entry();
    case cli::CommandType::Bunx:
      return bunx_server_entry();
    case cli::CommandType::Path:
      break;
  }
  return {"vorn", {"mcp", "server"}, {}};
}

// A given path is the sole candidate: when it is missing or cannot be resolved this throws and
// does not fall back to the search. Without one, the running program is tried before PATH.
fs::path find_vorn_executable(const std::optional<fs::path>& executable) {
  if (executable) {
    if (!file_exists(*executable)) {
      throw InstallError(
          fmt::format("Specified executable does not exist: {}", executable->string()));
    }
    std::error_code ec;
    // Resolving links and relative parts here makes the stored command independent of the
    // directory the installer ran in.
    fs::path canonical = fs::canonical(*executable, ec);
    if (ec) {
      try {
        // Thrown only to be caught at once, so that throw_with_nested has a current exception to
        // attach as the cause.
        throw InstallError(ec.message());
      } catch (...) {
        std::throw_with_nested(InstallError("Failed to canonicalize user-specified path"));
      }
    }
    return canonical;
  }
  if (auto self = platform::current_executable()) {
    // The prefix test accepts names such as "vorn-dev" and passes over a host program of another
    // name, which would not understand the server's arguments.
    if (self->filename().string().starts_with("vorn")) return *self;
  }
  if (auto found = platform::find_in_path("vorn")) return fs::path(*found);
  throw InstallError(
      "Could not find vorn executable. Please specify the path with --executable or ensure vorn "
      "is in your PATH.");
}

bool running_under_bun() {
  if (platform::env_text("BUN_INSTALL")) return true;
  auto exe = executable_text();
  return exe && contains(*exe, ".bun");
}

// The checks run from the most specific to the broadest, and the first match wins.
// "/opt/homebrew/lib/node_modules/.bin/vorn" also contains "/homebrew/", yet gives NodePackage
// because that test comes first. An unknown path gives Other.
InstallMethod install_method_of_path(const std::optional<std::string>& executable) {
  if (!executable) return InstallMethod::Other;
  const std::string& p = *executable;
  if (contains(p, "/_npx/") || contains(p, "\\_npx\\") ||
      (contains(p, "node_modules") && contains(p, ".bin")) || contains(p, ".bun")) {
    return InstallMethod::NodePackage;
  }
  if (contains(p, "/Cellar/") || contains(p, "/homebrew/")) return InstallMethod::Homebrew;
  if (contains(p, "\\chocolatey\\") || contains(p, "\\scoop\\")) {
    return InstallMethod::WindowsPackageManager;
  }
  if (p.starts_with("/usr/bin/") || p.starts_with("/usr/local/bin/") || contains(p, "/snap/")) {
    return InstallMethod::SystemPackage;
  }
  return InstallMethod::Other;
}

// One of these variables being set settles the answer without a look at the path.
InstallMethod detect_install_method() {
  for (const char* name : {"VORN_NODE_PACKAGE", "npm_execpath", "NPX_CLI_JS", "BUN_INSTALL"}) {
    if (platform::env_text(name)) return InstallMethod::NodePackage;
  }
  return install_method_of_path(executable_text());
}

bool installed_as_node_package() { return detect_install_method() == InstallMethod::NodePackage; }

// Bun must be tested before the node package check, since detect_install_method also counts
// BUN_INSTALL and ".bun" as NodePackage; the other way round, Bun users would get npx.
McpServerEntry resolve_server_command(const std::optional<fs::path>& executable) {
  if (executable) return path_server_entry(find_vorn_executable(executable));
  if (running_under_bun()) return bunx_server_entry();
  if (installed_as_node_package()) return npx_server_entry();
  return path_server_entry(find_vorn_executable(std::nullopt));
}

McpServerEntry server_entry(const CommonInstallArgs& args) {
  return with_device(resolve_server_command(args.executable), args);
}

// Both ends must be terminals: with either one redirected, the question could not be both seen and
// answered.
bool is_interactive_terminal() { return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO); }

// An explicit choice wins over everything; a confirmed or non-interactive run takes the runner's
// default without printing or reading.
cli::CommandType prompt_command_type(Console& console, std::optional<cli::CommandType> given,
                                     bool confirm, bool interactive) {
  if (given) return *given;
  bool bun = running_under_bun();
  if (!interactive || confirm) return bun ? cli::CommandType::Bunx : cli::CommandType::Npx;

  std::ostream& out = console.out;
  out << "\n"
         "For project-local configurations, we recommend using a portable command\n"
         "instead of an absolute path. Choose how to invoke vorn:\n"
         "\n"
      << fmt::format("  1. npx -y {}  (recommended)\n", kPackageSpec)
      << "     • Works on any machine with npm/Node.js installed\n"
         "     • Automatically downloads the latest version if not cached\n"
         "     • Best for team projects with diverse setups\n"
         "\n"
      << fmt::format("  2. bunx {}\n", kPackageSpec)
      << "     • Works on any machine with Bun installed\n"
         "     • Faster startup than npx\n"
         "     • Good if your team standardizes on Bun\n"
         "\n"
         "  3. vorn\n"
         "     • Assumes vorn is installed and in PATH\n"
         "     • Fastest startup (no package manager overhead)\n"
         "     • Requires manual installation on each machine\n"
         "\n"
      << fmt::format("Select option [1/2/3] (default: {}): ", bun ? "2" : "1");
  out.flush();
  // Checked before reading, so the program does not wait for an answer to a question that never
  // appeared.
  if (!out) throw InstallError("failed to write to standard output");
  std::string line;
  // End of input alone is no error: the line stays empty and selects the default. Only a broken
  // stream throws.
  if (!std::getline(console.in, line) && console.in.bad()) {
    throw InstallError(fmt::format("failed to read from standard input: {}",
                                   std::strerror(input_error(console.in))));
  }
  std::string answer(trim_unicode(line));
  if (answer.empty()) answer.assign(1, bun ? '2' : '1');
  if (answer == "1" || answer == "npx") return cli::CommandType::Npx;
  if (answer == "2" || answer == "bunx" || answer == "bun") return cli::CommandType::Bunx;
  if (answer == "3" || answer == "path" || answer == "vorn") return cli::CommandType::Path;
  out << "Invalid selection, using default (npx)\n";
  return cli::CommandType::Npx;
}

// An explicit choice skips the disk. Otherwise the dot-file is used only when it exists alone:
// with both files, or neither, the result is false and mcp.json is used.
std::pair<bool, std::optional<std::string>> choose_project_config_file(
    const fs::path& project, std::optional<bool> dotfile) {
  if (dotfile) return {*dotfile, std::nullopt};
  bool dot = file_exists(project / ".mcp.json");
  bool plain = file_exists(project / "mcp.json");
  if (dot && plain) {
    return {false, "Found both .mcp.json and mcp.json - using mcp.json. Use --dotfile to specify."};
  }
  return {dot, std::nullopt};
}

fs::path project_config_path(const fs::path& project, bool dotfile) {
  return project / (dotfile ? ".mcp.json" : "mcp.json");
}

}  // namespace vorn::commands::mcp_install
