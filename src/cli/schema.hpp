// The command tree as the JSON input schema of the assistant's
// run-any-subcommand tool: every visible leaf command is an allowed path.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/command.hpp"

namespace vorn::cli {

using CommandPath = std::vector<std::string>;

nlohmann::json command_tree_input_schema(const Command& root,
                                         const std::vector<CommandPath>& excluded);

void collect_leaf_paths(const Command& cmd, CommandPath& path,
                        const std::vector<CommandPath>& excluded, std::vector<CommandPath>& out);

}  // namespace vorn::cli
