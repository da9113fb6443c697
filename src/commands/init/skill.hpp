// The `vorn-cli` agent skill: SKILL.md (the guide an assistant reads) and
// references/cli-args.md (a reference rendered from this program's own
// command tree, so that it always matches the installed program).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace vorn::commands::init {

// "vorn" when a `vorn` is on PATH, else the npx form.
std::string invocation_prefix();
// UTC, "%Y-%m-%dT%H:%M:%SZ".
std::string skill_date();

std::string render_skill_md(const std::string& prefix, const std::string& version,
                            const std::string& date);
std::string render_skill_md();

std::vector<const cli::Arg*> visible_arguments(const cli::Command& command);
std::string render_cli_reference(const cli::Command& root, const std::string& version,
                                 const std::string& date);
std::string render_cli_reference();

// Writes SKILL.md and references/cli-args.md into `folder`, creating it.
void write_skill_bundle(const std::filesystem::path& folder, const std::string& skill_md,
                        const std::string& reference);

}  // namespace vorn::commands::init
