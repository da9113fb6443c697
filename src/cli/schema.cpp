/*
 * Builds a JSON schema for invoking the command tree with structured input. A depth-first walk
 * collects the paths of visible leaf commands, minus the excluded ones, and these become the
 * allowed values of "subcommand". The "args" object stays open, since its names depend on the
 * command chosen.
 */
#include "cli/schema.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace vorn::cli {

namespace {

// Excluding ["perf"] also drops ["perf","capture"]. The size test comes first because std::equal
// would otherwise read past the end of a shorter path.
bool excluded_by(const CommandPath& path, const std::vector<CommandPath>& excluded) {
  return std::any_of(excluded.begin(), excluded.end(), [&](const CommandPath& prefix) {
    return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
  });
}

}  // namespace

// The path is one buffer shared by the recursion; each push is undone after the call, so the
// caller gets it back unchanged.
void collect_leaf_paths(const Command& cmd, CommandPath& path,
                        const std::vector<CommandPath>& excluded, std::vector<CommandPath>& out) {
  bool has_visible = false;
  for (const auto& sub : cmd.subcommands) {
    if (sub.name == "help" || sub.hidden) continue;
    has_visible = true;
    path.push_back(sub.name);
    collect_leaf_paths(sub, path, excluded, out);
    path.pop_back();
  }
  // A command with visible subcommands is not a leaf, even if all of them are excluded. A root
  // without any yields no path.
  if (has_visible || path.empty()) return;
  if (!excluded_by(path, excluded)) out.push_back(path);
}

nlohmann::json command_tree_input_schema(const Command& root,
                                         const std::vector<CommandPath>& excluded) {
  std::vector<CommandPath> paths;
  CommandPath path;
  collect_leaf_paths(root, path, excluded, paths);
  // Starts as an explicit array, so that no paths gives [] instead of null.
  nlohmann::json allowed = nlohmann::json::array();
  for (const auto& p : paths) allowed.push_back(p);

  nlohmann::json subcommand = {
      {"type", "array"},
      {"items", {{"type", "string"}}},
      {"enum", std::move(allowed)},
      {"description",
       "Subcommand path as an array of segments (e.g. [\"perf\",\"capture\"]). Must be one of "
       "the listed paths. Call `vorn_cli_help` for per-subcommand argument help."},
  };
  nlohmann::json args = {
      {"type", "object"},
      {"additionalProperties", true},
      {"description",
       "Arguments for the chosen subcommand, keyed by long-flag name (or arg id for "
       "positionals). Boolean flags use true/false; repeatable flags (ArgAction::Append) use "
       "arrays. A name the subcommand does not take is refused. Validated by vorn's CLI parser "
       "at invocation time."},
  };
  nlohmann::json format = {
      {"type", "string"},
      {"enum", {"json", "table", "plain"}},
      {"default", "json"},
      {"description", "Output format passed to vorn as --format."},
  };
  return nlohmann::json{
      {"type", "object"},
      {"required", {"subcommand"}},
      {"additionalProperties", false},
      {"properties",
       {{"subcommand", std::move(subcommand)},
        {"args", std::move(args)},
        {"format", std::move(format)}}},
  };
}

}  // namespace vorn::cli
