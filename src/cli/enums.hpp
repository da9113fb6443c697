// The value enumerations of the command line: each member with the text that
// selects it and its help text, in the order help and completions list them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace vorn::cli {

enum class CompletionShell { Bash, Zsh, Fish, PowerShell, Elvish };
enum class ConfigKey { AdbPath, DefaultDevice, OutputFormat, Color };
enum class CommandType { Npx, Bunx, Path };

template <typename E>
struct ValueEnum;

template <>
struct ValueEnum<CompletionShell> {
  static const std::vector<CompletionShell>& members();
  static PossibleValue possible_value(CompletionShell m);
};
template <>
struct ValueEnum<ConfigKey> {
  static const std::vector<ConfigKey>& members();
  static PossibleValue possible_value(ConfigKey m);
};
template <>
struct ValueEnum<CommandType> {
  static const std::vector<CommandType>& members();
  static PossibleValue possible_value(CommandType m);
};

// All members' possible values, for attaching to an argument.
template <typename E>
std::vector<PossibleValue> possible_values() {
  std::vector<PossibleValue> out;
  for (E m : ValueEnum<E>::members()) out.push_back(ValueEnum<E>::possible_value(m));
  return out;
}

// The member whose name is exactly `text`.
template <typename E>
std::optional<E> enum_from_name(std::string_view text) {
  for (E m : ValueEnum<E>::members()) {
    if (ValueEnum<E>::possible_value(m).name == text) return m;
  }
  return std::nullopt;
}

}  // namespace vorn::cli
