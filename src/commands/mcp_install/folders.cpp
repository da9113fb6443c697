/*
 * Turns the platform's optional folder lookups into a path or an InstallError.
 */
#include "commands/mcp_install/targets.hpp"

#include "platform/folders.hpp"

namespace vorn::commands::mcp_install {

std::filesystem::path home_directory() {
  auto home = platform::home_dir();
  if (!home) throw InstallError("Could not determine home directory");
  return *home;
}

std::filesystem::path roaming_directory() {
  // Called for its throw alone: without a home directory, no roaming folder is looked up.
  home_directory();
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) throw InstallError("Could not determine home directory");
  return *roaming;
}

}  // namespace vorn::commands::mcp_install
