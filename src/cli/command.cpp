/*
 * Supplies the ready-made value parsers and argument shapes, looks up arguments and subcommands,
 * and turns a declared tree into its finalized form. Finalizing goes from the top down: a command
 * settles its own arguments, takes in its ancestors' globals, gains the automatic help and version
 * entries, and then passes its globals on. The finalized flag on each command keeps that from
 * happening twice.
 */
#include "cli/command.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace vorn::cli {

namespace {

// The lower bound is signed and the upper one unsigned, so one IntRange can hold both the i64
// minimum and the u64 maximum. The callers pass WideInt for 64-bit types and Int for narrower
// ones.
ValueParser integer(bool is_signed, std::int64_t min, std::uint64_t max, ValueType type) {
  ValueParser p;
  p.type = type;
  p.int_range = IntRange{is_signed, min, max};
  return p;
}

}  // namespace

ValueParser ValueParser::string() {
  return {};
}

ValueParser ValueParser::path() {
  ValueParser p;
  p.type = ValueType::Path;
  p.non_empty = true;
  return p;
}

ValueParser ValueParser::boolean() {
  ValueParser p;
  p.type = ValueType::Bool;
  p.possible_values = {{"true", std::nullopt, {}, false}, {"false", std::nullopt, {}, false}};
  return p;
}

ValueParser ValueParser::u8() {
  return integer(false, 0, 255, ValueType::Int);
}
ValueParser ValueParser::u16() {
  return integer(false, 0, 65535, ValueType::Int);
}
ValueParser ValueParser::u32() {
  return integer(false, 0, std::numeric_limits<std::uint32_t>::max(), ValueType::Int);
}
ValueParser ValueParser::u64() {
  return integer(false, 0, std::numeric_limits<std::uint64_t>::max(), ValueType::WideInt);
}
ValueParser ValueParser::i32() {
  return integer(true, std::numeric_limits<std::int32_t>::min(),
                 std::numeric_limits<std::int32_t>::max(), ValueType::Int);
}
ValueParser ValueParser::i64() {
  return integer(true, std::numeric_limits<std::int64_t>::min(),
                 std::numeric_limits<std::int64_t>::max(), ValueType::WideInt);
}

ValueParser ValueParser::enumeration(std::vector<PossibleValue> values) {
  ValueParser p;
  p.type = ValueType::Other;
  p.possible_values = std::move(values);
  return p;
}

bool Arg::takes_fixed_values() const {
  // An argument without a value carries no text of the user's, so it counts as fixed. A check
  // alone does not: custom leaves fixed_set false.
  if (!takes_value()) return true;
  const ValueParser& p = value_parser;
  return !p.possible_values.empty() || p.int_range.has_value() || p.fixed_set;
}

ValueParser ValueParser::custom(ValueType type, ValueCheck check) {
  ValueParser p;
  p.type = type;
  p.check = std::move(check);
  return p;
}

Arg Arg::option(std::string id, std::optional<char> short_name, std::string long_name,
                std::string value_name, std::string help) {
  Arg a(std::move(id));
  a.short_name = short_name;
  a.long_name = std::move(long_name);
  a.value_names = {std::move(value_name)};
  a.help = std::move(help);
  return a;
}

Arg Arg::flag(std::string id, std::optional<char> short_name, std::string long_name,
              std::string help) {
  Arg a(std::move(id));
  a.short_name = short_name;
  a.long_name = std::move(long_name);
  a.action = ArgAction::SetTrue;
  a.help = std::move(help);
  return a;
}

Arg Arg::counter(std::string id, std::optional<char> short_name, std::string long_name,
                 std::string help) {
  // Starts as a flag, and changing the action is enough: finalize_arg later picks the default "0"
  // and the u8 parser from it.
  Arg a = flag(std::move(id), short_name, std::move(long_name), std::move(help));
  a.action = ArgAction::Count;
  return a;
}

// Leaving both option names unset is what makes the argument positional; giving it either one
// later turns it into an option.
Arg Arg::positional(std::string id, std::string value_name, std::string help) {
  Arg a(std::move(id));
  a.value_names = {std::move(value_name)};
  a.help = std::move(help);
  return a;
}

// A declared num_args wins over everything. Otherwise the count follows the value names: two names
// mean exactly 2 values, and none still means 1.
ValueRange Arg::value_range() const {
  if (num_args) return *num_args;
  if (!takes_value()) return ValueRange{0, 0};
  std::size_t n = std::max<std::size_t>(1, value_names.size());
  return ValueRange{n, n};
}

// The pointer goes into args, so adding an argument afterwards can invalidate it.
const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

Arg* Command::find_arg(std::string_view id) {
  return const_cast<Arg*>(static_cast<const Command*>(this)->find_arg(id));
}

const Command* Command::find_subcommand(std::string_view n) const {
  for (const auto& s : subcommands) {
    if (s.name == n) return &s;
  }
  // Aliases get a pass of their own so that a later sibling's real name beats an earlier one's
  // alias.
  for (const auto& s : subcommands) {
    if (std::find(s.aliases.begin(), s.aliases.end(), n) != s.aliases.end()) return &s;
  }
  return nullptr;
}

Command* Command::find_subcommand(std::string_view n) {
  return const_cast<Command*>(static_cast<const Command*>(this)->find_subcommand(n));
}

namespace {

void finalize_arg(Arg& a) {
  a.num_args = a.value_range();
  if (a.default_values.empty()) {
    if (a.action == ArgAction::SetTrue) a.default_values = {"false"};
    if (a.action == ArgAction::SetFalse) a.default_values = {"true"};
    if (a.action == ArgAction::Count) a.default_values = {"0"};
  }
  if (a.action == ArgAction::SetTrue || a.action == ArgAction::SetFalse) {
    // Replaces whatever parser was declared, since the action alone fixes the values of flags and
    // counters.
    a.value_parser = ValueParser::boolean();
  } else if (a.action == ArgAction::Count) {
    a.value_parser = ValueParser::u8();
  }
}

void finalize_node_impl(Command& cmd, const std::vector<Arg>& inherited) {
  // A second call returns here, so its inherited list has no effect.
  if (cmd.finalized) return;
  cmd.finalized = true;
  for (auto& a : cmd.args) finalize_arg(a);

  for (const auto& g : inherited) {
    // A command's own argument shadows an inherited one with the same id. If that own argument is
    // not global, the inherited one also stops here for everything below.
    if (!cmd.find_arg(g.id)) cmd.args.push_back(g);
  }

  if (!cmd.disable_help_flag && !cmd.find_arg("help")) {
    Arg help("help");
    help.short_name = 'h';
    help.long_name = "help";
    help.action = ArgAction::Help;
    help.help = "Print help";
    // Added after the finalize_arg loop, so num_args has to be filled in by hand.
    help.num_args = ValueRange{0, 0};
    cmd.args.push_back(std::move(help));
  }
  if (cmd.version && !cmd.find_arg("version")) {
    Arg version("version");
    version.short_name = 'V';
    version.long_name = "version";
    version.action = ArgAction::Version;
    version.help = "Print version";
    version.num_args = ValueRange{0, 0};
    cmd.args.push_back(std::move(version));
  }

  // An existing subcommand that has "help" as its name or alias suppresses this one. The new
  // command has no subcommands, so it does not get a help subcommand in turn.
  if (!cmd.subcommands.empty() && !cmd.disable_help_subcommand && !cmd.find_subcommand("help")) {
    Command help("help");
    help.about = "Print this message or the help of the given subcommand(s)";
    help.disable_help_flag = true;
    Arg target = Arg::positional("subcommand", "COMMAND", "Print help for the subcommand(s)");
    target.action = ArgAction::Append;
    target.num_args = ValueRange{0, std::nullopt};
    help.args.push_back(std::move(target));
    cmd.subcommands.push_back(std::move(help));
  }
}

void finalize_command(Command& cmd, const std::vector<Arg>& inherited) {
  finalize_node_impl(cmd, inherited);
  // Must follow finalize_node_impl: only then does args include the inherited globals, which
  // carries a root global down to every depth unless it is shadowed. The help subcommand is also
  // in place before the loop starts.
  const std::vector<Arg> globals = globals_of(cmd);
  for (auto& sub : cmd.subcommands) finalize_command(sub, globals);
}

}  // namespace

void finalize_node(Command& cmd, const std::vector<Arg>& inherited) {
  finalize_node_impl(cmd, inherited);
}

std::vector<Arg> globals_of(const Command& finalized) {
  std::vector<Arg> out;
  for (const auto& a : finalized.args) {
    if (a.global) out.push_back(a);
  }
  return out;
}

// Works on its own copy of the root, so a tree passed as an lvalue stays as declared.
Command finalize(Command root) {
  finalize_command(root, {});
  return root;
}

std::string arg_display(const Arg& arg) {
  auto value_names = [&] {
    std::vector<std::string> names = arg.value_names;
    // Falling back to the id keeps the list non-empty, which the front() call below relies on.
    if (names.empty()) names.push_back(arg.id);
    return names;
  };
  if (arg.is_positional()) {
    auto range = arg.value_range();
    std::string name = value_names().front();
    bool many = !range.max || *range.max > 1;
    std::string text = arg.required ? "<" + name + ">" : "[" + name + "]";
    if (many) text += "...";
    return text;
  }
  // A non-positional argument has at least one of the two names, so short_name is set whenever
  // long_name is not.
  std::string text = arg.long_name ? "--" + *arg.long_name : std::string("-") + *arg.short_name;
  if (arg.takes_value()) {
    auto range = arg.value_range();
    if (range.max && *range.max == 0) return text;
    for (const auto& n : value_names()) {
      // A minimum of 0 makes the value optional: a range of 0 to 1 with the name WHEN gives "
      // [WHEN]", and a minimum of 1 gives " <WHEN>".
      if (range.min == 0) {
        text += " [" + n + "]";
      } else {
        text += " <" + n + ">";
      }
    }
    if (!range.max || *range.max > 1) text += "...";
  }
  return text;
}

}  // namespace vorn::cli
