// Parsed values of the command families that the top-level tree carries.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/command.hpp"
#include "cli/matches.hpp"
#include "cli/tree/asset_command.hpp"
#include "cli/tree/auth_command.hpp"
#include "cli/tree/docs_command.hpp"
#include "cli/tree/mcp_command.hpp"
#include "cli/tree/telemetry_command.hpp"

namespace vorn::cli::tree {

// Holds the parsed values of the init and vscode families and, through its includes, gathers the
// other families' types in one place. Both families pair add_arguments, which extends a Command,
// with from_matches, which reads the result of parsing; the Command has to be built first.
struct InitArgs {
  bool no_prompt = false;
  bool claude_code = false;
  bool cursor = false;
  bool gemini = false;
  bool copilot = false;
  bool codex = false;
  bool opencode = false;
  bool guided = false;

  static Command add_arguments(Command init);
  static InitArgs from_matches(const ArgMatches& matches);
};

namespace vscode {

struct SessionStartArgs {
  std::string session_id;
  std::optional<std::string> extension_version;
  std::optional<std::string> vscode_version;
  std::optional<std::string> machine_id;
};

struct SessionEndArgs {
  std::string session_id;
  std::optional<std::string> reason;
};

}  // namespace vscode

struct VscodeCommand {
  struct AuthStatus {};
  // The active alternative tells which subcommand ran; AuthStatus is empty because the choice
  // itself is all it carries.
  std::variant<vscode::SessionStartArgs, vscode::SessionEndArgs, AuthStatus> value;

  static Command add_arguments(Command xxvscode);
  static VscodeCommand from_matches(ArgMatches& matches);
};

}  // namespace vorn::cli::tree
