// `vorn mcp install <target>`: runs the chosen target's installer.
#pragma once

#include "cli/tree/mcp_command.hpp"
#include "commands/mcp_install/common.hpp"

namespace vorn::commands::mcp_install {

void run(const cli::tree::McpInstallArgs& args, Console& console);
void run(Streams& io, const cli::tree::McpInstallArgs& args);

}  // namespace vorn::commands::mcp_install
