// Parsed values of the command families that the top-level tree carries.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "cli/asset_command.hpp"
#include "cli/auth_command.hpp"
#include "cli/command.hpp"
#include "cli/docs_command.hpp"
#include "cli/matches.hpp"
#include "cli/mcp_command.hpp"
#include "cli/telemetry_command.hpp"

namespace vorn::cli {

struct InitArgs {
  bool no_prompt = false;
  bool claude_code = false;
  bool cursor = false;
  bool gemini = false;
  bool copilot = false;
  bool codex = false;
  bool opencode = false;
  bool guided = false;

  // Takes the command by value and returns one, so the caller has to go on with the returned
  // command.
  static Command add_arguments(Command init);
  static InitArgs from_matches(const ArgMatches& matches);
};

namespace vscode {

// Only the session id is a plain string; the optional fields can tell "not given" from an empty
// text.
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
  // A default-made VscodeCommand holds the first alternative, a SessionStartArgs with an empty id.
  // AuthStatus carries no data: being the active alternative is its whole meaning.
  std::variant<vscode::SessionStartArgs, vscode::SessionEndArgs, AuthStatus> value;

  static Command add_arguments(Command xxvscode);
  static VscodeCommand from_matches(ArgMatches& matches);
};

}  // namespace vorn::cli
