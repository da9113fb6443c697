// `vorn mcp install <target>`: runs the chosen target's installer.
#pragma once

#include "cli/mcp_command.hpp"
#include "commands/mcp/install/common.hpp"

namespace vorn::commands::mcp_install {

void run(const cli::McpInstallArgs& args, Console& console);
void run(Streams& io, const cli::McpInstallArgs& args);

}  // namespace vorn::commands::mcp_install
