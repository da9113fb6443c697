/*
 * Decides which headset a tool call acts on and explains the choice in words that fit a tool. A
 * serial named by the call comes first, then the one the server was started with; with neither,
 * the option stays empty and the chooser in adb decides. tool_headset returns the serial itself,
 * while with_tool_headset works on a child's command line, parsing it first to learn whether the
 * command uses a headset at all.
 */
#include "mcp/tools/headset.hpp"

#include <fmt/format.h>

#include "adb/headset.hpp"
#include "cli/parser.hpp"
#include "cli/tree/root.hpp"
#include "config/settings.hpp"
#include "platform/env.hpp"

namespace vorn::mcp::tools {

namespace {

constexpr std::string_view kStartWithOption =
    "by starting this server as `vorn mcp server -d SERIAL`";

ToolChoice ask_for(const ServerState& server, const std::optional<std::string>& own, OwnChoice kind) {
  ToolChoice ask;
  switch (kind) {
    case OwnChoice::Target:
      ask.words.how_to_choose =
          fmt::format("Choose one with the tool's `target` argument, or {}.", kStartWithOption);
      break;
    case OwnChoice::RunArgs:
      ask.words.how_to_choose =
          fmt::format("Choose one with `device` in the tool's `args`, or {}.", kStartWithOption);
      break;
  }
  // Along with the serial goes the name of the place it came from, so that the chooser's messages
  // can point to the argument or option to change.
  if (own) {
    ask.option = own;
    ask.words.option =
        kind == OwnChoice::RunArgs ? "`device` in the tool's `args`" : "the tool's `target`";
  } else if (const auto& headset = server.headset()) {
    ask.option = headset;
    // The parser gives the variable's value as the option's.
    ask.words.option = platform::env_text("VORN_DEVICE") == *headset
                           ? "the server's -d/--device or VORN_DEVICE"
                           : "the server's -d/--device";
  }
  return ask;
}

}  // namespace

ToolChoice tool_choice(const ServerState& server, const std::optional<std::string>& target) {
  // An empty serial chooses nothing, as everywhere.
  return ask_for(server, target && !target->empty() ? target : std::nullopt, OwnChoice::Target);
}

std::string tool_headset(const ServerState& server, const std::optional<std::string>& target,
                         adb::AdbBackend* unbound) {
  const ToolChoice ask = tool_choice(server, target);
  return adb::choose_headset(ask.option, false, unbound, ask.words).serial();
}

ChildArgs with_tool_headset(const ServerState& server, ChildCommandLine line,
                            const std::string& format, OwnChoice own) {
  // The parser gets a whole command line, program name first, built from the same format and words
  // as the child's.
  std::vector<std::string> words{"vorn", "--format", format};
  const std::vector<std::string> argv = line.argv();
  words.insert(words.end(), argv.begin(), argv.end());
  std::optional<std::string> named;
  cli::tree::HeadsetUse use = cli::tree::HeadsetUse::None;
  try {
    cli::ArgMatches matches = cli::parse(cli::tree::Cli::command_tree(), words);
    // The server's own VORN_DEVICE reaches the parse too: only a value on the
    // line is the call's.
    if (matches.value_source("device") == cli::ValueSource::CommandLine) {
      named = matches.get_one("device");
    }
    const cli::tree::Cli parsed = cli::tree::Cli::read(matches);
    if (parsed.command) use = cli::tree::headset_use(*parsed.command);
  } catch (const std::exception&) {
    // A line that does not parse is returned as it is, not answered here, so the child meets the
    // same words itself.
    return line;
  }
  // Must come before the choice: a command that uses no headset would otherwise fail when none can
  // be chosen. A line without a command also ends here, since use keeps its first value.
  if (use == cli::tree::HeadsetUse::None) return line;

  const ToolChoice ask = ask_for(server, named, own);
  std::string serial;
  try {
    if (use == cli::tree::HeadsetUse::MayCome) {
      // None chosen and none attached: the child waits for whichever comes.
      const auto awaited = adb::choose_awaited_headset(ask.option, nullptr, ask.words);
      if (!awaited) return line;
      serial = awaited->serial();
    } else {
      serial = adb::choose_headset(ask.option, false, nullptr, ask.words).serial();
    }
  } catch (const config::SettingsFileError& e) {
    // The settings were read for their default device.
    return fmt::format("Settings error: {}", e.what());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // A line that names its device already carries the option, so it is not added twice; the choice
  // above still ran, and its failure is returned before any child starts. If only the server names
  // "A1", the chosen serial is added to the line.
  return named ? line : line.with_device(serial);
}

}  // namespace vorn::mcp::tools
