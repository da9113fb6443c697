/*
 * Declares the `config` subcommands and reads the chosen one into a typed value. The commands that
 * take a key share one helper to declare it and one to read it, both driven by the ConfigKey enum,
 * so the accepted names and the conversion follow the same type. The hidden aliases are full
 * subcommands with results of their own, and whoever consumes the value has to handle them beside
 * the visible ones.
 */
#include "cli/tree/config_command.hpp"

#include "cli/read.hpp"

namespace vorn::cli::tree {

namespace {

// The accepted names are generated from the enum, so a new key reaches get, set and reset without
// a change here. The help text is the part that differs between them.
Arg key_arg(const char* help) {
  return Arg::positional("key", "KEY", help)
      .with_required()
      .with_possible_values(possible_values<ConfigKey>());
}

ConfigKey read_key(const ArgMatches& m) {
  auto key = enum_from_name<ConfigKey>(required_text(m, "key"));
  // The parser admits only the four names; anything else never gets here.
  if (!key) unknown_subcommand(required_text(m, "key"));
  return *key;
}

}  // namespace

Command ConfigCommand::add_arguments(Command config) {
  config.with_subcommand(Command("get")
                             .with_about("Get a configuration value")
                             .with_arg(key_arg("The configuration key to get")));
  config.with_subcommand(
      Command("set")
          .with_about("Set a configuration value")
          .with_arg(key_arg("The configuration key to set"))
          .with_arg(Arg::positional("value", "VALUE", "The value to set").with_required()));
  config.with_subcommand(Command("reset")
                             .with_about("Reset a configuration value to its default")
                             .with_arg(key_arg("The configuration key to reset")));
  config.with_subcommand(Command("list").with_about("List all configuration settings"));
  config.with_subcommand(Command("get-adb-path")
                             .with_about("Show the current ADB path (alias for 'get adb-path')")
                             .with_hidden());
  config.with_subcommand(Command("set-adb-path")
                             .with_about("Set a custom ADB path (alias for 'set adb-path <path>')")
                             .with_arg(Arg::positional("path", "PATH", "Path to the ADB executable")
                                           .with_required()
                                           .with_parser(ValueParser::path()))
                             .with_hidden());
  config.with_subcommand(
      Command("reset-adb-path")
          .with_about("Reset ADB path to auto-detect (alias for 'reset adb-path')")
          .with_hidden());
  config.with_subcommand(Command("show")
                             .with_about("Show all configuration settings (alias for 'list')")
                             .with_hidden());
  return config;
}

ConfigCommand ConfigCommand::from_matches(ArgMatches& matches) {
  auto [name, m] = required_subcommand(matches);
  ConfigCommand out;
  if (name == "get") {
    out.value = Get{read_key(m)};
  } else if (name == "set") {
    ConfigKey key = read_key(m);
    // The text is passed on as typed, beside the key already converted to its enum value.
    out.value = Set{key, required_text(m, "value")};
  } else if (name == "reset") {
    out.value = Reset{read_key(m)};
  } else if (name == "list") {
    out.value = List{};
  } else if (name == "get-adb-path") {
    // Aliases are not folded into the commands they stand for: `get-adb-path` gives GetAdbPath and
    // not Get with a key, just as `show` gives Show and not List.
    out.value = GetAdbPath{};
  } else if (name == "set-adb-path") {
    out.value = SetAdbPath{required_text(m, "path")};
  } else if (name == "reset-adb-path") {
    out.value = ResetAdbPath{};
  } else if (name == "show") {
    out.value = Show{};
  } else {
    // The value starts out as a Get of the ADB path, so a name that matched nothing must not reach
    // the return below.
    unknown_subcommand(name);
  }
  return out;
}

}  // namespace vorn::cli::tree
