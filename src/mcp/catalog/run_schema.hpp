// The program's command tree as the assistant tools see it, and the input
// schema of vorn_run generated from it: the advertised subcommand paths, the
// arguments object and the format.
#pragma once

#include <vector>

#include "cli/command.hpp"
#include "cli/schema.hpp"
#include "mcp/router.hpp"

namespace vorn::mcp::catalog {

// A fresh command tree for the help tool: a root "vorn" with every top-level
// command (hidden ones too) and no global options.
cli::Command help_command_tree();

// The program's command tree as vorn_run sees it: a root "vorn" with every
// top-level command and no global options. Built once.
const cli::Command& run_command_tree();

// The paths kept out of the schema: those with dedicated tools, and the
// server itself.
const std::vector<cli::CommandPath>& run_excluded_paths();

// The input schema: the advertised paths, the arguments object, the format.
Json vorn_run_input_schema();

}  // namespace vorn::mcp::catalog
