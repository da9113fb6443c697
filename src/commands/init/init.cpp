/*
 * Writes the skill bundle to a shared folder under the home directory, makes it reachable for the
 * chosen AI tools, and can then install the MCP server for them. run drives the steps in a fixed
 * order: the bundle first, since the links point at it, then the choice of tools, a link or copy
 * for each, and the MCP offer last. Tools travel between the helpers as indexes into the
 * skill_agents table. Progress lines go to standard error through say.
 */
#include "commands/init/init.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "commands/init/skill.hpp"
#include "commands/mcp_install/targets.hpp"
#include "platform/env.hpp"
#include "platform/folder.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/prompt.hpp"
#include "util/error.hpp"

namespace vorn::commands::init {

namespace fs = std::filesystem;
namespace mi = mcp_install;

namespace {

constexpr const char* kDetected = " (detected)";

void say(Streams& io, const std::string& line) {
  io.err(line + "\n");
}

mi::CommonInstallArgs init_common_install_args() {
  mi::CommonInstallArgs a;
  a.name = "vorn";
  a.force = true;
  a.confirm = true;
  // The skill runs init again each week: what the user added to the entry
  // (a headset with -d) stays.
  a.keep_own_arguments = true;
  return a;
}

// Runs the target's installer; false for a target this command does not run.
bool run_installer(Streams& io, const std::string& target) {
  mi::Console console = mi::console_of(io);
  const mi::CommonInstallArgs common = init_common_install_args();
  // These names must match the MCP target column of skill_agents, which is where offer_mcp takes
  // them from.
  if (target == "claude-code") {
    mi::claude_code::install(console, {common, true});
  } else if (target == "cursor") {
    mi::cursor::install(console, {common, std::nullopt});
  } else if (target == "gemini-cli") {
    mi::gemini_cli::install(console, {common, std::nullopt});
  } else if (target == "codex") {
    mi::codex::install(console, common);
  } else if (target == "open-code") {
    mi::opencode::install(console, {common, std::nullopt});
  } else {
    // Not an error: offer_mcp answers it with a line on how to install by hand and does not count
    // it as failed.
    return false;
  }
  return true;
}

// Offers the MCP server to the agents of `rows` and installs it; the number
// of installers that failed.
std::size_t offer_mcp(Streams& io, const std::vector<std::size_t>& rows, bool interactive) {
  const auto& agents = skill_agents();
  std::vector<std::string> names;
  for (auto i : rows) names.push_back(agents[i].display_name);
  say(io, "");
  if (interactive) {
    auto yes = platform::confirm(
        fmt::format("Install the vorn MCP server for {}?", fmt::join(names, ", ")),
        "The MCP server gives your AI tool 40+ device management tools", true);
    // No answer at all returns quietly, a plain "no" prints the hint for later. Both count as zero
    // failures, so run still ends with "Done!".
    if (!yes) return 0;
    if (!*yes) {
      say(io, "  Skipped. Install later with: vorn mcp install <tool>");
      return 0;
    }
    say(io, "");
  }
  std::size_t failed = 0;
  for (auto i : rows) {
    const SkillAgent& agent = agents[i];
    // Needs a non-null target, since a std::string must not be built from a null pointer; run
    // passes only rows that have one.
    const std::string target = agent.mcp_target;
    // The try sits inside the loop, so one failing installer does not keep the next from running.
    try {
      if (!run_installer(io, target)) {
        say(io, fmt::format("  {}: skipped (run manually: vorn mcp install {})", agent.display_name,
                            target));
      }
    } catch (const std::exception& e) {
      // With force on, an installer meets no entry it will not replace: an
      // entry it keeps it says so itself, so every error is a failure.
      ++failed;
      say(io, fmt::format("  {}: failed ({}). Run manually: vorn mcp install {}",
                          agent.display_name, e.what(), target));
    }
    // Runs after each tool, failed or not, so buffered standard output is handed on before the
    // next tool's lines go to standard error.
    io.out_stream().flush();
  }
  return failed;
}

// Compares the target as stored in the link, without resolving it: a relative link to the same
// folder gives false and is made anew. A missing entry or a real folder, such as a copied bundle,
// gives false too.
bool already_linked(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return false;
  fs::path stored = fs::read_symlink(link, ec);
  return !ec && stored == target;
}

}  // namespace

// Each row holds the display name, the skills folder under the home directory, the flag that
// selects the tool, the program looked up to detect it, and the MCP target. A null program means
// the tool is never detected; a null target keeps it out of the MCP offer. Display names must stay
// distinct, because selected_agent_indexes finds rows by them.
const std::vector<SkillAgent>& skill_agents() {
  static const std::vector<SkillAgent> agents = {
      {"Claude Code", ".claude/skills", &cli::tree::InitArgs::claude_code, "claude", "claude-code"},
      {"Cursor", ".cursor/skills", &cli::tree::InitArgs::cursor, "cursor", "cursor"},
      {"Gemini CLI", ".gemini/skills", &cli::tree::InitArgs::gemini, "gemini", "gemini-cli"},
      {"GitHub Copilot", ".copilot/skills", &cli::tree::InitArgs::copilot, nullptr, nullptr},
      {"OpenAI Codex CLI", ".codex/skills", &cli::tree::InitArgs::codex, "codex", "codex"},
      {"OpenCode", ".config/opencode/skills", &cli::tree::InitArgs::opencode, "opencode",
       "open-code"},
  };
  return agents;
}

// Each source is asked only when the one before gave nothing, so HOME wins over USERPROFILE, and
// both over the platform's own lookup.
std::optional<fs::path> user_home_dir() {
  if (auto home = platform::env_text("HOME")) return fs::path(*home);
  if (auto profile = platform::env_text("USERPROFILE")) return fs::path(*profile);
  return platform::home_dir();
}

// Empty when no home directory is found; run turns that into an error before it writes anything.
std::optional<fs::path> shared_skills_dir() {
  auto home = user_home_dir();
  if (!home) return std::nullopt;
  return *home / ".agents/skills";
}

// Returns a pair for each row, detected or not, in table order. run relies on this when it uses a
// position in the prompt's list as the position of a label.
std::vector<std::pair<std::size_t, bool>> detect_agents() {
  std::vector<std::pair<std::size_t, bool>> out;
  const auto& agents = skill_agents();
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const char* program = agents[i].detect_program;
    out.emplace_back(i, program && platform::find_in_path(program).has_value());
  }
  return out;
}

std::vector<std::size_t> detected_agent_indexes(
    const std::vector<std::pair<std::size_t, bool>>& detection) {
  std::vector<std::size_t> out;
  for (const auto& [index, detected] : detection) {
    if (detected) out.push_back(index);
  }
  return out;
}

// Turns prompt labels back into table indexes, in the order given. "Cursor (detected)" has 17
// characters, loses the 11 of the suffix and matches "Cursor", index 1. A label that matches no
// row is dropped, and a repeated one gives its index twice.
std::vector<std::size_t> selected_agent_indexes(const std::vector<std::string>& labels) {
  const auto& agents = skill_agents();
  const std::string suffix = kDetected;
  std::vector<std::size_t> out;
  for (std::string label : labels) {
    // The length is tested first, because the unsigned subtraction would wrap for a label shorter
    // than the suffix.
    while (label.size() >= suffix.size() &&
           label.compare(label.size() - suffix.size(), suffix.size(), suffix) == 0) {
      label.resize(label.size() - suffix.size());
    }
    for (std::size_t i = 0; i < agents.size(); ++i) {
      if (label == agents[i].display_name) {
        out.push_back(i);
        break;
      }
    }
  }
  return out;
}

// Replaces whatever is at `link`. If making the link fails, the old entry is already gone; run
// catches the error and writes a copy in its place.
void link_skill_dir(const fs::path& link, const fs::path& target) {
  if (link.has_parent_path()) platform::create_directories(link.parent_path(), 0777);
  // The entry itself goes: a link is removed as a link, so what it points to
  // is never touched; only a real folder is emptied.
  std::error_code ec;
  platform::remove_tree(link, ec);
  if (ec) {
    throw platform::FsError(
        fmt::format("failed to remove {}: {}", platform::quoted_path(link), ec.message()), ec);
  }
  platform::make_link(link, target);
}

bool init_is_interactive(const cli::tree::InitArgs& args) {
  // Standard output is left out of the test, so a run whose output is piped can still prompt.
  return !args.no_prompt && ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO);
}

void run(Streams& io, const cli::tree::InitArgs& args) {
  const auto& agents = skill_agents();
  const bool interactive = init_is_interactive(args);
  bool explicit_choice = false;
  // One tool flag is enough to make the choice explicit: the tool prompt is skipped and only
  // flagged tools are taken. On a terminal the MCP question is still asked.
  for (const auto& agent : agents) explicit_choice = explicit_choice || args.*agent.flag;

  say(io, "Initializing vorn-cli skill...");
  say(io, "");
  // Both texts are kept for the whole run, because the copy made when linking fails is written
  // from them again.
  const std::string skill_md = render_skill_md();
  const std::string reference = render_cli_reference();
  auto shared = shared_skills_dir();
  if (!shared) throw Error("Could not determine home directory");
  const fs::path skill_dir = *shared / "vorn-cli";
  write_skill_bundle(skill_dir, skill_md, reference);
  say(io, fmt::format("  Wrote skill to {}", skill_dir.string()));

  const auto detection = detect_agents();
  std::vector<std::size_t> selection;
  if (explicit_choice) {
    for (std::size_t i = 0; i < agents.size(); ++i) {
      if (args.*agents[i].flag) selection.push_back(i);
    }
  } else if (interactive) {
    std::vector<std::string> labels;
    std::vector<bool> preselected;
    for (const auto& [index, detected] : detection) {
      const SkillAgent& agent = agents[index];
      bool found = agent.detect_program && platform::find_in_path(agent.detect_program);
      labels.push_back(std::string(agent.display_name) + (found ? kDetected : ""));
      preselected.push_back(detected);
    }
    auto chosen = platform::multi_select(
        "Install vorn skill for which AI tools?", labels, preselected,
        "Space to toggle, Enter to confirm. Detected tools are pre-selected.");
    if (chosen) {
      std::vector<std::string> picked;
      for (auto i : *chosen) picked.push_back(labels[i]);
      selection = selected_agent_indexes(picked);
    } else {
      // A cancelled prompt does not end the command; with nothing detected the selection is empty
      // and "No AI tools selected." follows.
      say(io, "Selection cancelled. Using detected agents only.");
      selection = detected_agent_indexes(detection);
    }
  } else {
    // Without a flag or a prompt, the skill goes to every tool in the table, detected or not.
    for (std::size_t i = 0; i < agents.size(); ++i) selection.push_back(i);
  }

  auto home = user_home_dir();
  std::vector<std::size_t> installed;
  for (auto i : selection) {
    const SkillAgent& agent = agents[i];
    if (!home) continue;
    const fs::path link = *home / agent.skills_subdir / "vorn-cli";
    if (already_linked(link, skill_dir)) {
      say(io, fmt::format("  {}: already linked", agent.display_name));
    } else {
      try {
        link_skill_dir(link, skill_dir);
        say(io, fmt::format("  {}: linked", agent.display_name));
      } catch (const std::exception&) {
        // An error here is not caught: it leaves the handler and ends the command, and the
        // remaining tools are not reached.
        write_skill_bundle(link, skill_md, reference);
        say(io, fmt::format("  {}: copied (symlink unavailable)", agent.display_name));
      }
    }
    // Reached for linked, copied and already linked tools alike, so a repeated run still brings
    // them to the MCP step.
    installed.push_back(i);
  }

  say(io, "");
  if (installed.empty()) {
    say(io, "No AI tools selected.");
  } else {
    std::vector<std::string> names;
    for (auto i : installed) names.push_back(agents[i].display_name);
    say(io, fmt::format("Skill installed for: {}", fmt::join(names, ", ")));
  }

  std::vector<std::size_t> mcp_rows;
  for (auto i : installed) {
    if (agents[i].mcp_target) mcp_rows.push_back(i);
  }
  std::size_t failed = 0;
  // A run with neither a terminal nor a tool flag stops at the skill. With a flag but no prompt,
  // the servers are installed without asking.
  if ((interactive || explicit_choice) && !mcp_rows.empty()) {
    failed = offer_mcp(io, mcp_rows, interactive);
  }

  say(io, "");
  if (failed > 0) {
    // Thrown only after every installer has had its turn, so the skill and the servers that did
    // install stay in place. With 1 failure among 3 tools the text says "1 of 3"; the total
    // includes skipped ones.
    throw Error(fmt::format("The MCP server could not be installed for {} of {} AI tool(s)", failed,
                            mcp_rows.size()));
  }
  say(io, "Done!");
}

}  // namespace vorn::commands::init
