/*
 * Reduces a declared command tree to the plain specs that the generators read. build_binding_spec
 * works on its own copy: it switches the help subcommands off, finalizes the tree, then lets
 * build_command_spec recurse through it and turn each kept argument into an ArgSpec. Hidden
 * entries are filtered out here, so later stages need no test for them.
 */
#include "binding_generator/model.hpp"

#include <utility>

namespace vorn::binding_generator {

// The Kotlin generator derives enum constants from these texts, `json-lines` becoming
// `JSON_LINES`, so a changed text must still match the constants it declares.
const char* encoding_text(OutputEncoding e) {
  switch (e) {
    case OutputEncoding::Json: return "json";
    case OutputEncoding::JsonLines: return "json-lines";
    case OutputEncoding::Text: return "text";
  }
  return "json";
}

const char* mode_text(OutputMode m) {
  switch (m) {
    case OutputMode::Buffered: return "buffered";
    case OutputMode::Streaming: return "streaming";
    case OutputMode::Interactive: return "interactive";
  }
  return "buffered";
}

namespace {

// The parser's `help` subcommand is for people; bindings never call it.
void disable_help_subcommands(cli::Command& cmd) {
  cmd.disable_help_subcommand = true;
  for (auto& sub : cmd.subcommands) disable_help_subcommands(sub);
}

ArgKind kind_of(const cli::Arg& a) {
  // Tested before the action, so a positional that appends stays Positional and shows its
  // repetition only in `multiple`.
  if (a.is_positional()) return ArgKind::Positional;
  switch (a.action) {
    case cli::ArgAction::SetTrue: return ArgKind::Flag;
    case cli::ArgAction::SetFalse: return ArgKind::NegatedFlag;
    case cli::ArgAction::Count: return ArgKind::Count;
    default: return ArgKind::Option;
  }
}

}  // namespace

ArgSpec build_arg_spec(const cli::Arg& a) {
  ArgSpec s;
  const cli::ValueRange range = a.num_args ? *a.num_args : a.value_range();
  s.min_values = range.min;
  s.max_values = range.max;
  s.id = a.id;
  s.long_name = a.long_name;
  if (a.short_name) s.short_name = std::string(1, *a.short_name);
  s.help = a.help;
  s.long_help = a.long_help;
  s.kind = kind_of(a);
  s.value_type = a.value_parser.type;
  s.multiple = a.action == cli::ArgAction::Append || a.action == cli::ArgAction::Count;
  s.default_values = a.default_values;
  // With the list left empty, the Kotlin generator types the argument by `value_type` instead of
  // declaring an enum.
  if (a.takes_value() && !a.hide_possible_values) {
    for (const auto& v : a.value_parser.possible_values) {
      if (!v.hidden) s.possible_values.push_back({v.name});
    }
  }
  s.required = a.required;
  s.global = a.global;
  return s;
}

CommandSpec build_command_spec(const cli::Command& cmd, bool include_hidden) {
  CommandSpec spec;
  spec.name = cmd.name;
  spec.about = cmd.about;
  spec.long_about = cmd.long_about;
  for (const auto& a : cmd.args) {
    if (a.hidden && !include_hidden) continue;
    // Left out even when hidden arguments are included.
    if (a.action == cli::ArgAction::Help || a.action == cli::ArgAction::Version) continue;
    spec.args.push_back(build_arg_spec(a));
  }
  // A hidden command hides everything below it, so skipping it here is enough.
  for (const auto& sub : cmd.subcommands) {
    if (sub.hidden && !include_hidden) continue;
    spec.subcommands.push_back(build_command_spec(sub, include_hidden));
  }
  return spec;
}

BindingSpec build_binding_spec(cli::Command tree, const std::string& program, bool include_hidden) {
  // Must come before cli::finalize, which then sees the flag on every command; the by-value
  // parameter keeps the caller's tree unchanged.
  disable_help_subcommands(tree);
  const cli::Command finalized = cli::finalize(std::move(tree));
  BindingSpec spec;
  spec.root = build_command_spec(finalized, include_hidden);
  spec.program = program;
  return spec;
}

}  // namespace vorn::binding_generator
