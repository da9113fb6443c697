// The twenty top-level commands: their declaration on a given command, and
// the typed value a finished parse is read back into.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command.hpp"
#include "cli/enums.hpp"
#include "cli/matches.hpp"
#include "cli/tree/adb_command.hpp"
#include "cli/tree/app_command.hpp"
#include "cli/tree/audio_command.hpp"
#include "cli/tree/capture_command.hpp"
#include "cli/tree/config_command.hpp"
#include "cli/tree/device_command.hpp"
#include "cli/tree/families.hpp"
#include "cli/tree/files_command.hpp"
#include "cli/tree/perf_command.hpp"

namespace vorn::cli::tree {

struct LogArgs {
  std::uint32_t lines = 100;
  std::optional<std::string> tag;
  std::optional<std::string> level;
  bool clear = false;
  bool follow = false;
  // -n was given, not its default: with -f, the lines shown before new ones.
  bool lines_given = false;
};

struct ShellArgs {
  std::vector<std::string> commands;
  bool no_stdin = false;
  std::uint8_t pty = 0;
  bool no_pty = false;
};

struct SelfUpdate {};

struct CompletionsArgs {
  CompletionShell shell = CompletionShell::Bash;
};

struct Commands {
  // One alternative per top-level command, in tree order.
  using Value = std::variant<InitArgs, AdbCommand, AppCommand, AssetArgs, AudioCommand,
                             CaptureCommand, ConfigCommand, DeviceCommand, DocsArgs, FilesCommand,
                             LogArgs, McpCommand, PerfArgs, SelfUpdate, ShellArgs, AuthArgs,
                             TelemetryArgs, QeltzCommand, VscodeCommand, CompletionsArgs>;
  Value value;

  // The names in tree order, matching the alternatives of Value.
  static const std::vector<std::string_view>& names();
  // With `only`, that command alone gets its arguments and subcommands; the
  // others have their name and summary. With `only_sub` too, a family that
  // can (`mcp`) makes only that subcommand of its own whole; the others build
  // all of theirs.
  static Command add_arguments(Command cmd, std::optional<std::string_view> only = std::nullopt,
                               std::optional<std::string_view> only_sub = std::nullopt);
  // Whether add_arguments builds `name`'s subcommands one at a time.
  static bool builds_one_subcommand(std::string_view name);
  static bool is_known_command(std::string_view name);
  // Takes the chosen top-level subcommand out of `matches`; throws the
  // parser's usage errors.
  static Commands from_matches(ArgMatches& matches);
};

// Whether a command acts on a headset, and so needs one chosen before it runs.
enum class HeadsetUse {
  None,
  Attached,
  // A wait for the headset: a chosen one need not be attached yet, and with
  // none chosen and none attached the wait is for whichever comes.
  MayCome,
  // It chooses its own after its own refusals, before its first adb run (the
  // captures of `perf`).
  Later,
};
HeadsetUse headset_use(const Commands& command);

}  // namespace vorn::cli::tree
