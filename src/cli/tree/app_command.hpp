// The `app` family: its nine subcommands and the typed value the app handler
// consumes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/command.hpp"
#include "cli/matches.hpp"

namespace vorn::cli::tree {

namespace app_args {

struct Install {
  std::string apk;
  bool allow_test = false;
  bool grant_permissions = false;
  bool replace = false;
  bool downgrade = false;
};
struct Uninstall {
  std::string package;
  bool keep_data = false;
};
struct List {
  bool third_party = false;
  bool system = false;
  bool all = false;
  std::optional<std::string> filter;
};
struct Launch {
  std::string package;
  std::optional<std::string> activity;
  bool cold_start = false;
  bool wait_for_idle = false;
  std::uint32_t wait_timeout = 15;
  bool measure_launch_time = false;
  bool verify = false;
  std::uint32_t verify_window = 3;
};
struct Stop {
  std::string package;
};
struct Clear {
  std::string package;
};
struct Info {
  std::string package;
};
struct Path {
  std::string package;
};
struct Foreground {};

}  // namespace app_args

struct AppCommand {
  using Install = app_args::Install;
  using Uninstall = app_args::Uninstall;
  using List = app_args::List;
  using Launch = app_args::Launch;
  using Stop = app_args::Stop;
  using Clear = app_args::Clear;
  using Info = app_args::Info;
  using Path = app_args::Path;
  using Foreground = app_args::Foreground;

  using Value = std::variant<Install, Uninstall, List, Launch, Stop, Clear, Info, Path, Foreground>;
  Value value;

  // Adds the nine subcommands to the `app` command.
  static Command add_arguments(Command app);
  // Reads the `app` command's matches; throws the parser's usage errors.
  static AppCommand from_matches(ArgMatches& matches);
};

}  // namespace vorn::cli::tree
