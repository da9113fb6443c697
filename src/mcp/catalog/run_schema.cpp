#include "mcp/catalog/run_schema.hpp"

#include "cli/tree/commands.hpp"

namespace vorn::mcp::catalog {

cli::Command help_command_tree() {
  // Adding the commands replaces this about text with their own.
  return cli::tree::Commands::add_arguments(cli::Command("vorn").with_about(
      "Pelinor Debug Bridge - CLI for Vexa Vyrel device development"));
}

const cli::Command& run_command_tree() {
  static const cli::Command tree = help_command_tree();
  return tree;
}

const std::vector<cli::CommandPath>& run_excluded_paths() {
  static const std::vector<cli::CommandPath> paths = {
      {"app"},           {"device"},         {"files"},           {"docs"},
      {"log"},           {"capture", "screenshot"}, {"mcp"},      {"adb", "devices"},
      {"adb", "connect"}, {"adb", "disconnect"}, {"adb", "pull"}, {"adb", "push"},
      {"adb", "install"}, {"adb", "uninstall"}, {"adb", "reboot"}, {"adb", "logcat"},
      // It writes other programs' configuration files and skill folders.
      {"init"},
  };
  return paths;
}

Json vorn_run_input_schema() {
  return cli::command_tree_input_schema(run_command_tree(), run_excluded_paths());
}

}  // namespace vorn::mcp::catalog
