// A project's own `mcp.json` or `.mcp.json`, shared through its repository:
// the entry prefers a package runner to a path that only fits one machine.
#include <algorithm>

#include <fmt/format.h>

#include "cli/read.hpp"
#include "commands/mcp_install/launch.hpp"
#include "commands/mcp_install/targets.hpp"
#include "platform/folder.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"

namespace vorn::commands::mcp_install::project {

namespace fs = std::filesystem;

namespace {

std::string command_type_text(cli::CommandType type) {
  switch (type) {
    case cli::CommandType::Npx:
      return fmt::format("npx -y {} (portable via npm)", kPackageSpec);
    case cli::CommandType::Bunx:
      return fmt::format("bunx {} (portable via bun)", kPackageSpec);
    case cli::CommandType::Path:
      break;
  }
  return "vorn (requires PATH)";
}

// Only builds the path, joining a relative one to the current directory; install checks that it
// exists and is a directory.
fs::path project_directory(const std::optional<fs::path>& given) {
  if (given && given->is_absolute()) return *given;
  fs::path cwd = fs::current_path();
  return given ? cwd / *given : cwd;
}

// The project's file may be a link (a repository can hold one to any file of
// the user's, a shell profile say): vorn reads and writes through it only
// while it stays inside the project.
void check_link_stays_inside(const fs::path& dir, const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, not its target. A regular file or one not created yet
  // is no link, so it passes here.
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return;
  // The weak form also resolves a target that does not exist yet, which a link may well point to
  // before the first install.
  const fs::path target = fs::weakly_canonical(
      platform::locate(path, platform::FinalLink::Follow, "failed to open file").shown());
  const fs::path root = fs::canonical(dir);
  // Both paths are canonical and compared component by component, so the target is inside when the
  // whole root is matched. For root /w/app, /w/app/conf/mcp.json passes, while /w/app2/mcp.json
  // stops at "app2", though a plain text prefix test would accept it.
  if (std::mismatch(root.begin(), root.end(), target.begin(), target.end()).first == root.end()) {
    return;
  }
  throw InstallError(fmt::format(
      "{} is a link to {}, outside the project directory {}; the file is left as it is",
      path.string(), target.string(), dir.string()));
}

// Purely advisory: without a .gitignore, or when its text already contains the file name anywhere,
// nothing is printed. A failed read leaves the text empty, so the tip still appears.
void print_gitignore_tip(Console& console, const fs::path& dir, const fs::path& config) {
  fs::path gitignore = dir / ".gitignore";
  if (!file_exists(gitignore)) return;
  std::string text;
  try {
    text = platform::read_small_file(gitignore, platform::kOtherProgramFileLimit);
  } catch (const std::exception&) {
    // An unreadable .gitignore mentions nothing.
  }
  std::string name = config.filename().string();
  if (text.find(name) != std::string::npos) return;
  console.out << "\n"
              << fmt::format("💡 Tip: Consider adding {} to .gitignore if it contains\n", name)
              << "   user-specific settings, or commit it to share with your team.\n";
}

}  // namespace

ProjectInstallArgs ProjectInstallArgs::from_matches(const cli::ArgMatches& m) {
  ProjectInstallArgs a;
  a.common = CommonInstallArgs::from_matches(m);
  if (auto p = cli::optional_text(m, "project")) a.project = fs::path(*p);
  // Left empty when the option is absent, which is what lets choose_project_config_file look at
  // the disk; any text other than "true" means the plain name.
  if (auto d = cli::optional_text(m, "dotfile")) a.dotfile = *d == "true";
  if (auto t = cli::optional_text(m, "command_type")) {
    a.command_type = cli::enum_from_name<cli::CommandType>(*t);
  }
  return a;
}

// The directory, the file name and the link are settled before the prompt, so a project that will
// be refused costs the user no question and nothing is written to it.
void install(Console& console, const ProjectInstallArgs& args) {
  fs::path dir = project_directory(args.project);
  std::error_code ec;
  auto status = fs::status(dir, ec);
  // A status that cannot be read is treated like a missing directory.
  if (ec || !fs::exists(status)) {
    throw InstallError(fmt::format("Project directory does not exist: {}", dir.string()));
  }
  if (!fs::is_directory(status)) {
    throw InstallError(fmt::format("Path is not a directory: {}", dir.string()));
  }
  auto [dotfile, warning] = choose_project_config_file(dir, args.dotfile);
  if (warning) console.out << "⚠️  " << *warning << "\n\n";
  fs::path path = project_config_path(dir, dotfile);
  // Must come before run_json_install, which is handed this same path.
  check_link_stays_inside(dir, path);

  cli::CommandType type = prompt_command_type(console, args.command_type, args.common.confirm,
                                              is_interactive_terminal());
  McpServerEntry entry = with_device(entry_for_command_type(type), args.common);
  std::string label = fmt::format("Project ({})", path.filename().string());
  // On a false result the closing lines about the command type and .gitignore are left out.
  if (!run_json_install(console, mcp_servers_install(label, path, args.common.name, entry),
                        args.common)) {
    return;
  }
  console.out << "\n   Command type: " << command_type_text(type) << '\n';
  print_gitignore_tip(console, dir, path);
  console.out.flush();
}

}  // namespace vorn::commands::mcp_install::project
