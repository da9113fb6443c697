// The binding generators' one view of the command tree: per command its
// texts, arguments and subcommands; per argument exactly what a generator
// needs to write it on a command line and document it. Built from a copy of
// the declared tree and never changed afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace vorn::binding_generator {

enum class ArgKind : std::uint8_t { Flag = 0, NegatedFlag = 1, Count = 2, Option = 3, Positional = 4 };

using ValueType = cli::ValueType;

struct PossibleValueSpec {
  std::string name;
  bool operator==(const PossibleValueSpec&) const = default;
};

struct ArgSpec {
  std::string id;
  std::optional<std::string> long_name;
  std::optional<std::string> short_name;  // one character, as UTF-8
  std::optional<std::string> help;
  std::optional<std::string> long_help;
  std::size_t min_values = 0;
  std::optional<std::size_t> max_values;  // nullopt: unbounded
  bool multiple = false;
  ValueType value_type = ValueType::String;
  std::vector<std::string> default_values;
  std::vector<PossibleValueSpec> possible_values;
  bool required = false;
  bool global = false;
  ArgKind kind = ArgKind::Option;

  bool operator==(const ArgSpec&) const = default;

  // At most one value per occurrence.
  bool single_valued() const { return max_values && *max_values <= 1; }
  // An option or positional the parser insists on.
  bool required_value() const {
    return required && (kind == ArgKind::Option || kind == ArgKind::Positional);
  }
};

struct CommandSpec {
  std::string name;
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
  std::optional<std::string> about;
  std::optional<std::string> long_about;
};

enum class OutputEncoding : std::uint8_t { Json = 0, JsonLines = 1, Text = 2 };
enum class OutputMode : std::uint8_t { Buffered = 0, Streaming = 1, Interactive = 2 };

struct OutputContractSpec {
  std::vector<std::string> command_path;
  std::string type_name;
  std::optional<std::string> schema;  // a JSON Schema document, as text
  OutputEncoding encoding = OutputEncoding::Json;
  OutputMode mode = OutputMode::Buffered;
};

// "json", "json-lines", "text" and "buffered", "streaming", "interactive".
const char* encoding_text(OutputEncoding e);
const char* mode_text(OutputMode m);

struct BindingSpec {
  std::string program;
  CommandSpec root;
  std::vector<OutputContractSpec> output_contracts;  // nothing fills it yet
};

BindingSpec build_binding_spec(cli::Command tree, const std::string& program, bool include_hidden);
CommandSpec build_command_spec(const cli::Command& finalized, bool include_hidden);
ArgSpec build_arg_spec(const cli::Arg& finalized);

}  // namespace vorn::binding_generator
