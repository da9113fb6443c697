// The command tree as data. Commands and arguments are declared once and then
// walked by everything that needs the tree: the parser, help, Markdown help,
// the JSON schema, completion scripts, bindings, skill files and telemetry.
//
// The tree is kept exactly as declared; `finalize` derives the view the parser
// works on (automatic help/version options and `help` subcommand, global
// options copied into descendants, implicit flag defaults).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::cli {

enum class ArgAction { Set, Append, SetTrue, SetFalse, Count, Help, Version };

// Class of the type a value is converted to; later walkers (bindings) use it.
enum class ValueType : std::uint8_t { Other, String, OsText, Path, Bool, Int, WideInt, Float };

struct PossibleValue {
  std::string name;
  std::optional<std::string> help;
  std::vector<std::string> aliases;
  bool hidden = false;
};

struct ValueRange {
  std::size_t min = 1;
  std::optional<std::size_t> max = 1;  // nullopt: unbounded
};

// Range of an integer option, checked after decimal parsing.
struct IntRange {
  bool is_signed = false;
  std::int64_t min = 0;
  std::uint64_t max = 0;
};

// Checks one value; returns the reason when it is rejected.
using ValueCheck = std::function<std::optional<std::string>(const std::string&)>;

struct ValueParser {
  ValueType type = ValueType::String;
  std::vector<PossibleValue> possible_values;
  bool ignore_case = false;
  std::optional<IntRange> int_range;
  bool non_empty = false;
  ValueCheck check;

  static ValueParser string();
  static ValueParser path();  // rejects the empty value
  static ValueParser boolean();
  static ValueParser u8();
  static ValueParser u16();
  static ValueParser u32();
  static ValueParser u64();
  static ValueParser i32();
  static ValueParser i64();
  static ValueParser enumeration(std::vector<PossibleValue> values);
  static ValueParser custom(ValueType type, ValueCheck check);
};

struct Arg {
  std::string id;
  std::optional<char> short_name;
  std::optional<std::string> long_name;
  std::vector<std::string> aliases;         // visible long aliases
  std::vector<std::string> hidden_aliases;  // accepted, never shown
  ArgAction action = ArgAction::Set;
  std::vector<std::string> value_names;
  std::optional<ValueRange> num_args;  // finalize fills it when not declared
  ValueParser value_parser;
  std::vector<std::string> default_values;
  std::optional<std::string> env;
  std::optional<std::string> help;
  std::optional<std::string> long_help;
  std::vector<std::string> conflicts_with;
  std::vector<std::string> requires_args;
  std::optional<char> value_delimiter;
  bool required = false;
  bool global = false;
  bool hidden = false;
  bool hide_possible_values = false;
  bool hide_default_value = false;
  // A positional that, once its first word is taken, takes every later word.
  bool trailing_var_arg = false;
  bool allow_hyphen_values = false;

  Arg() = default;
  explicit Arg(std::string id_) : id(std::move(id_)) {}

  // Common shapes.
  static Arg option(std::string id, std::optional<char> short_name, std::string long_name,
                    std::string value_name, std::string help);
  static Arg flag(std::string id, std::optional<char> short_name, std::string long_name,
                  std::string help);
  static Arg counter(std::string id, std::optional<char> short_name, std::string long_name,
                     std::string help);
  static Arg positional(std::string id, std::string value_name, std::string help);

  Arg& with_short(char c);
  Arg& with_long(std::string name);
  Arg& with_alias(std::string name);
  Arg& with_hidden_alias(std::string name);
  Arg& with_action(ArgAction a);
  Arg& with_value_name(std::string name);
  Arg& with_num_args(std::size_t min, std::optional<std::size_t> max);
  Arg& with_parser(ValueParser p);
  Arg& with_possible_values(std::vector<PossibleValue> values);
  Arg& with_default(std::string value);
  Arg& with_env(std::string name);
  Arg& with_help(std::string text);
  Arg& with_long_help(std::string text);
  Arg& with_conflict(std::string other_id);
  Arg& with_requires(std::string other_id);
  Arg& with_delimiter(char c);
  Arg& with_required(bool v = true);
  Arg& with_global(bool v = true);
  Arg& with_hidden(bool v = true);
  Arg& with_hide_possible_values(bool v = true);
  Arg& with_trailing_var_arg(bool v = true);
  Arg& with_allow_hyphen_values(bool v = true);

  bool is_positional() const { return !short_name && !long_name; }
  bool takes_value() const { return action == ArgAction::Set || action == ArgAction::Append; }
  // The value range after finalize (or the one finalize would give).
  ValueRange value_range() const;
};

// A named set of arguments. None of this tree's groups imposes a rule; they
// are kept because walkers see them (telemetry skips their ids).
struct ArgGroup {
  std::string id;
  std::vector<std::string> args;
  bool multiple = true;
  bool required = false;
};

struct Command {
  std::string name;
  std::optional<std::string> about;
  std::optional<std::string> long_about;
  std::optional<std::string> version;
  std::optional<std::string> before_help;
  std::optional<std::string> after_help;
  std::vector<Arg> args;
  std::vector<ArgGroup> groups;
  std::vector<Command> subcommands;
  std::vector<std::string> aliases;  // visible subcommand aliases
  bool hidden = false;  // walkers treat everything below a hidden command as hidden
  bool subcommand_required = false;
  bool arg_required_else_help = false;
  bool args_conflicts_with_subcommands = false;
  bool disable_help_subcommand = false;
  bool disable_help_flag = false;
  bool finalized = false;

  Command() = default;
  explicit Command(std::string name_) : name(std::move(name_)) {}

  Command& with_about(std::string text);
  Command& with_long_about(std::optional<std::string> text);
  Command& with_version(std::string text);
  Command& with_before_help(std::string text);
  Command& with_arg(Arg arg);
  Command& with_group(ArgGroup group);
  Command& with_subcommand(Command sub);
  Command& with_alias(std::string alias);
  Command& with_hidden(bool v = true);
  // "Needs a subcommand, and shows its help when given no arguments."
  Command& needs_subcommand();

  const Arg* find_arg(std::string_view id) const;
  Arg* find_arg(std::string_view id);
  const Command* find_subcommand(std::string_view name) const;  // name or alias
  Command* find_subcommand(std::string_view name);
};

// The parser's view of a declared tree. Idempotent.
Command finalize(Command root);

// The text shown for an argument in messages: "--format <FORMAT>", "-c",
// "<SHELL>", "[COMMANDS]...".
std::string arg_display(const Arg& arg);

}  // namespace vorn::cli
