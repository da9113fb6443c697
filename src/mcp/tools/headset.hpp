// The headset an assistant's tool call acts on: the one rule of
// adb::choose_headset, with the call's own choice first (a tool's `target`,
// or `device` in vorn_run's `args`), then the server's -d/--device (which its
// parser fills from VORN_DEVICE), ANDROID_SERIAL, the default-device setting
// and the only headset attached. Its errors name what an assistant can
// change: the call's own choice (`target`, or vorn_run's `device`) and the
// server's -d;
// not the command line's ways, which no call can use.
#pragma once

#include <optional>
#include <string>

#include "adb/backend.hpp"
#include "adb/headset.hpp"
#include "mcp/tools/state.hpp"
#include "mcp/tools/system.hpp"

namespace vorn::mcp::tools {

// What a tool calls its own choice of headset.
enum class OwnChoice { Target, RunArgs };

// What a call of a tool that chooses its headset itself asks of the rule,
// with the call's `target` (an empty one chooses nothing): the serial to try
// first and the words of its errors, for a choice made further down (a
// capture chooses after its own refusals).
struct ToolChoice {
  std::optional<std::string> option;
  adb::ChoiceWords words;
};
ToolChoice tool_choice(const ServerState& server, const std::optional<std::string>& target);

// The serial for a call with `target`, from the list of `unbound` when
// given, else of the backend of this run. Throws AdbError in the words
// above, or SettingsFileError.
std::string tool_headset(const ServerState& server, const std::optional<std::string>& target,
                         adb::AdbBackend* unbound = nullptr);

// The child's command line (after "--format <format>") with the headset it
// acts on. For a command that reaches a headset, the headset is chosen here,
// before the child starts, and given to the child as --device when the call
// named none, so that the child acts on it and never on one its own
// environment would choose; a command that reaches none goes on as it is, as
// does one that does not parse (the child refuses it). The text that refuses
// the call when no headset can be chosen.
ChildArgs with_tool_headset(const ServerState& server, ChildCommandLine line,
                            const std::string& format, OwnChoice own);

}  // namespace vorn::mcp::tools
