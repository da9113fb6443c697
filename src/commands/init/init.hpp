// `vorn init`: writes the `vorn-cli` skill once under the home folder, links
// it into each chosen assistant's skills folder (a copy where no link can be
// made) and offers to register the MCP server with those assistants.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/tree/families.hpp"
#include "util/streams.hpp"

namespace vorn::commands::init {

struct SkillAgent {
  const char* display_name;
  const char* skills_subdir;  // under the home folder
  bool cli::tree::InitArgs::*flag;
  const char* detect_program;  // nullptr: never detected
  const char* mcp_target;      // nullptr: no MCP offer
};

const std::vector<SkillAgent>& skill_agents();

// $HOME, else $USERPROFILE, else the user database's home.
std::optional<std::filesystem::path> user_home_dir();
std::optional<std::filesystem::path> shared_skills_dir();

std::vector<std::pair<std::size_t, bool>> detect_agents();
std::vector<std::size_t> detected_agent_indexes(
    const std::vector<std::pair<std::size_t, bool>>& detection);
std::vector<std::size_t> selected_agent_indexes(const std::vector<std::string>& labels);

// Makes `link` a directory link to `target`, removing what stood there (a
// link itself, never what it points to).
void link_skill_dir(const std::filesystem::path& link, const std::filesystem::path& target);

bool init_is_interactive(const cli::tree::InitArgs& args);
void run(Streams& io, const cli::tree::InitArgs& args);

}  // namespace vorn::commands::init
