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
#include <utility>
#include <vector>

namespace vorn::cli {

// Builders chain on lvalues and on temporaries alike; on a temporary they
// move, so a tree is built without copying its parts.
#define VORN_CLI_BUILDER(Self, name, params, ...) \
  Self& name params& {                            \
    __VA_ARGS__;                                  \
    return *this;                                 \
  }                                               \
  Self&& name params&& {                          \
    __VA_ARGS__;                                  \
    return std::move(*this);                      \
  }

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
  // The check admits only the words of a fixed set, which it names in its
  // errors: what is kept of them is kept as an enumeration's values are.
  bool fixed_set = false;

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
  bool hide_env_value = false;  // a secret: help names the variable only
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
  // What completion offers for a text value beyond its possible values:
  // local file names (a path-typed value offers them anyway), or the values
  // the program lists when run with `completed_from`'s words and the
  // variables of `completed_with` (each line "VALUE<TAB>NOTE"; a line
  // without a tab offers nothing).
  bool completes_files = false;
  std::vector<std::string> completed_from;
  std::vector<std::pair<std::string, std::string>> completed_with;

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

  VORN_CLI_BUILDER(Arg, with_short, (char c), short_name = c)
  VORN_CLI_BUILDER(Arg, with_long, (std::string name), long_name = std::move(name))
  VORN_CLI_BUILDER(Arg, with_alias, (std::string name), aliases.push_back(std::move(name)))
  VORN_CLI_BUILDER(Arg, with_hidden_alias, (std::string name),
                   hidden_aliases.push_back(std::move(name)))
  VORN_CLI_BUILDER(Arg, with_action, (ArgAction a), action = a)
  VORN_CLI_BUILDER(Arg, with_value_name, (std::string name), value_names = {std::move(name)})
  VORN_CLI_BUILDER(Arg, with_num_args, (std::size_t min, std::optional<std::size_t> max),
                   num_args = ValueRange{min, max})
  VORN_CLI_BUILDER(Arg, with_parser, (ValueParser p), value_parser = std::move(p))
  VORN_CLI_BUILDER(Arg, with_possible_values, (std::vector<PossibleValue> values),
                   value_parser = ValueParser::enumeration(std::move(values)))
  VORN_CLI_BUILDER(Arg, with_default, (std::string value),
                   default_values.push_back(std::move(value)))
  VORN_CLI_BUILDER(Arg, with_env, (std::string name), env = std::move(name))
  VORN_CLI_BUILDER(Arg, with_hidden_env_value, (), hide_env_value = true)
  VORN_CLI_BUILDER(Arg, with_help, (std::string text), help = std::move(text))
  VORN_CLI_BUILDER(Arg, with_long_help, (std::string text), long_help = std::move(text))
  VORN_CLI_BUILDER(Arg, with_conflict, (std::string other_id),
                   conflicts_with.push_back(std::move(other_id)))
  VORN_CLI_BUILDER(Arg, with_requires, (std::string other_id),
                   requires_args.push_back(std::move(other_id)))
  VORN_CLI_BUILDER(Arg, with_delimiter, (char c), value_delimiter = c)
  VORN_CLI_BUILDER(Arg, with_required, (bool v = true), required = v)
  VORN_CLI_BUILDER(Arg, with_global, (bool v = true), global = v)
  VORN_CLI_BUILDER(Arg, with_hidden, (bool v = true), hidden = v)
  VORN_CLI_BUILDER(Arg, with_file_completion, (), completes_files = true)
  VORN_CLI_BUILDER(Arg, with_completion_from,
                   (std::vector<std::string> words,
                    std::vector<std::pair<std::string, std::string>> env),
                   (completed_from = std::move(words), completed_with = std::move(env)))
  VORN_CLI_BUILDER(Arg, with_hide_possible_values, (bool v = true), hide_possible_values = v)
  VORN_CLI_BUILDER(Arg, with_trailing_var_arg, (bool v = true), trailing_var_arg = v)
  VORN_CLI_BUILDER(Arg, with_allow_hyphen_values, (bool v = true), allow_hyphen_values = v)

  bool is_positional() const { return !short_name && !long_name; }
  // Its values are words of a fixed set rather than text of the user's
  // (ValueKind).
  bool takes_fixed_values() const;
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
  bool hidden = false;               // walkers treat everything below a hidden command as hidden
  bool subcommand_required = false;
  bool arg_required_else_help = false;
  bool args_conflicts_with_subcommands = false;
  bool disable_help_subcommand = false;
  bool disable_help_flag = false;
  bool finalized = false;

  Command() = default;
  explicit Command(std::string name_) : name(std::move(name_)) {}

  VORN_CLI_BUILDER(Command, with_about, (std::string text), about = std::move(text))
  VORN_CLI_BUILDER(Command, with_long_about, (std::optional<std::string> text),
                   long_about = std::move(text))
  VORN_CLI_BUILDER(Command, with_version, (std::string text), version = std::move(text))
  VORN_CLI_BUILDER(Command, with_before_help, (std::string text), before_help = std::move(text))
  VORN_CLI_BUILDER(Command, with_arg, (Arg arg), args.push_back(std::move(arg)))
  VORN_CLI_BUILDER(Command, with_group, (ArgGroup group), groups.push_back(std::move(group)))
  VORN_CLI_BUILDER(Command, with_subcommand, (Command sub), subcommands.push_back(std::move(sub)))
  VORN_CLI_BUILDER(Command, with_alias, (std::string alias), aliases.push_back(std::move(alias)))
  VORN_CLI_BUILDER(Command, with_hidden, (bool v = true), hidden = v)
  // "Needs a subcommand, and shows its help when given no arguments."
  VORN_CLI_BUILDER(Command, needs_subcommand, (), subcommand_required = true;
                   arg_required_else_help = true)

  const Arg* find_arg(std::string_view id) const;
  Arg* find_arg(std::string_view id);
  const Command* find_subcommand(std::string_view name) const;  // name or alias
  Command* find_subcommand(std::string_view name);
};

// The parser's view of a declared tree, for the whole tree. Idempotent.
Command finalize(Command root);

// The parser's view of one command, its subcommands left as declared:
// `inherited` holds the global arguments of its ancestors. The parser
// prepares only the commands it reaches.
void finalize_node(Command& cmd, const std::vector<Arg>& inherited);

// The global arguments a finalized command hands down to its subcommands.
std::vector<Arg> globals_of(const Command& finalized);

// The text shown for an argument in messages: "--format <FORMAT>", "-c",
// "<SHELL>", "[COMMANDS]...".
std::string arg_display(const Arg& arg);

}  // namespace vorn::cli
