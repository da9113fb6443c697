// The `config` family: its subcommands (four visible, four hidden aliases)
// and the typed value the config operations consume.
#pragma once

#include <string>
#include <variant>

#include "cli/command.hpp"
#include "cli/enums.hpp"
#include "cli/matches.hpp"

namespace vorn::cli::tree {

namespace config_args {

struct Get {
  ConfigKey key = ConfigKey::AdbPath;
};
struct Set {
  ConfigKey key = ConfigKey::AdbPath;
  std::string value;
};
struct Reset {
  ConfigKey key = ConfigKey::AdbPath;
};
struct List {};
struct GetAdbPath {};
struct SetAdbPath {
  std::string path;
};
struct ResetAdbPath {};
struct Show {};

}  // namespace config_args

struct ConfigCommand {
  using Get = config_args::Get;
  using Set = config_args::Set;
  using Reset = config_args::Reset;
  using List = config_args::List;
  using GetAdbPath = config_args::GetAdbPath;
  using SetAdbPath = config_args::SetAdbPath;
  using ResetAdbPath = config_args::ResetAdbPath;
  using Show = config_args::Show;

  using Value = std::variant<Get, Set, Reset, List, GetAdbPath, SetAdbPath, ResetAdbPath, Show>;
  Value value;

  static Command add_arguments(Command config);
  // Throws the parser's usage errors.
  static ConfigCommand from_matches(ArgMatches& matches);
};

}  // namespace vorn::cli::tree
