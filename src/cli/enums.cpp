/*
 * Supplies the member lists and texts behind three command-line enumerations. For each of them
 * members() fixes the order and possible_value() maps one member to its name and help; the
 * header's templates join the two, walking the list to build an argument's choices or to match
 * typed text against each name. A new member therefore has to go into both functions: left out of
 * the list it is neither offered nor recognised.
 */
#include "cli/enums.hpp"

namespace vorn::cli {

namespace {

// Help is set on each value built here, so the long help lists such values one per line with their
// texts instead of in a bracketed note.
PossibleValue pv(const char* name, const char* help) {
  return PossibleValue{name, help, {}, false};
}

}  // namespace

const std::vector<CompletionShell>& ValueEnum<CompletionShell>::members() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const std::vector<CompletionShell> all = {
      CompletionShell::Bash, CompletionShell::Zsh, CompletionShell::Fish,
      CompletionShell::PowerShell, CompletionShell::Elvish};
  return all;
}

PossibleValue ValueEnum<CompletionShell>::possible_value(CompletionShell m) {
  switch (m) {
    case CompletionShell::Bash:
      return pv("bash", "Bash shell");
    case CompletionShell::Zsh:
      return pv("zsh", "Zsh shell");
    case CompletionShell::Fish:
      return pv("fish", "Fish shell");
    case CompletionShell::PowerShell:
      return pv("powershell", "PowerShell");
    case CompletionShell::Elvish:
      return pv("elvish", "Elvish shell");
  }
  // Reached only for a value that is none of the enumerators, such as one cast from an integer.
  return {};
}

const std::vector<ConfigKey>& ValueEnum<ConfigKey>::members() {
  static const std::vector<ConfigKey> all = {ConfigKey::AdbPath, ConfigKey::DefaultDevice,
                                             ConfigKey::OutputFormat, ConfigKey::Color};
  return all;
}

PossibleValue ValueEnum<ConfigKey>::possible_value(ConfigKey m) {
  switch (m) {
    case ConfigKey::AdbPath:
      return pv("adb-path", "Path to the ADB executable");
    case ConfigKey::DefaultDevice:
      return pv("default-device", "Default device ID to use when --device is not specified");
    case ConfigKey::OutputFormat:
      return pv("output-format", "Default output format (table, json, plain)");
    case ConfigKey::Color:
      return pv("color", "Enable/disable colored output");
  }
  return {};
}

const std::vector<CommandType>& ValueEnum<CommandType>::members() {
  static const std::vector<CommandType> all = {CommandType::Npx, CommandType::Bunx,
                                               CommandType::Path};
  return all;
}

PossibleValue ValueEnum<CommandType>::possible_value(CommandType m) {
  switch (m) {
    case CommandType::Npx:
      return pv("npx", "Use `npx -y @vexa-vyrel/vorn@latest` - portable, requires npm/node");
    case CommandType::Bunx:
      return pv("bunx", "Use `bunx @vexa-vyrel/vorn@latest` - portable, requires bun");
    case CommandType::Path:
      return pv("path", "Use `vorn` - requires vorn in PATH");
  }
  return {};
}

}  // namespace vorn::cli
