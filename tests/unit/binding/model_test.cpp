/*
 * Checks the model that the binding generators work from: build_binding_spec turns a command tree
 * into nested CommandSpec and ArgSpec records. A small hand-made tree supplies one argument for
 * each rule, such as counters, negated flags, hidden values and globals, and the tests look the
 * results up by id. Its last parameter decides whether hidden commands and arguments are included,
 * and a recursive check confirms that help and version arguments stay out either way, for the
 * program's real tree too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "binding_generator/model.hpp"
#include "cli/tree/root.hpp"

namespace vorn::binding_generator {
namespace {

cli::PossibleValue value(std::string name, bool hidden = false) {
  cli::PossibleValue v;
  v.name = std::move(name);
  v.hidden = hidden;
  return v;
}

// The shape is vorn > device > list, with a hidden branch internal > deeper beside it. Tests reach
// commands by position, so the order in which subcommands are added matters.
cli::Command binding_sample_tree() {
  cli::Command root("vorn");
  root.version = "1.0";
  // Both device and verbose are global and should reappear in list; secret is neither global nor
  // visible.
  root.with_arg(cli::Arg::option("device", 'd', "device", "SERIAL", "Device serial").with_global())
      .with_arg(cli::Arg::counter("verbose", 'v', "verbose", "More output").with_global())
      .with_arg(cli::Arg::flag("secret", std::nullopt, "secret", "Hidden flag").with_hidden());
  cli::Command list("list");
  list.with_about("List things")
      .with_arg(cli::Arg::flag("no_color", std::nullopt, "no-color", "Plain")
                    .with_action(cli::ArgAction::SetFalse))
      .with_arg(cli::Arg::option("format", std::nullopt, "format", "FORMAT", "Output format")
                    .with_possible_values({value("table"), value("json"), value("raw", true)}))
      .with_arg(cli::Arg::option("mode", std::nullopt, "mode", "MODE", "Mode")
                    .with_possible_values({value("a"), value("b")})
                    .with_hide_possible_values())
      .with_arg(cli::Arg::positional("paths", "PATH", "Paths")
                    .with_action(cli::ArgAction::Append)
                    .with_num_args(0, std::nullopt)
                    .with_short('p'));
  cli::Command hidden("internal");
  // Only the parent is marked hidden; deeper is not, yet it must vanish along with its parent.
  hidden.hidden = true;
  hidden.with_subcommand(cli::Command("deeper"));
  cli::Command device("device");
  device.with_subcommand(std::move(list));
  root.with_subcommand(std::move(device)).with_subcommand(std::move(hidden));
  return root;
}

// Returns a pointer into the command's own list, valid only while the spec lives and its args are
// unchanged, or null when no argument has the id.
const ArgSpec* find(const CommandSpec& c, const std::string& id) {
  for (const auto& a : c.args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

TEST(BindingModel, DescribesArgumentsAsTheParserSeesThem) {
  const BindingSpec spec = build_binding_spec(binding_sample_tree(), "vorn", false);
  EXPECT_EQ(spec.program, "vorn");
  EXPECT_TRUE(spec.output_contracts.empty());

  const ArgSpec* device = find(spec.root, "device");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->kind, ArgKind::Option);
  // Exactly one value: "--device" takes a serial and cannot stand without one.
  EXPECT_EQ(device->min_values, 1u);
  EXPECT_EQ(device->max_values, 1u);
  EXPECT_FALSE(device->multiple);
  EXPECT_TRUE(device->global);
  EXPECT_EQ(device->short_name, "d");

  const ArgSpec* verbose = find(spec.root, "verbose");
  ASSERT_TRUE(verbose);
  EXPECT_EQ(verbose->kind, ArgKind::Count);
  // A counter takes its value from how often it is given, so it may repeat, is an integer and
  // starts at "0".
  EXPECT_TRUE(verbose->multiple);
  EXPECT_EQ(verbose->value_type, ValueType::Int);
  EXPECT_EQ(verbose->default_values, std::vector<std::string>{"0"});

  // Position 0 is device and then list; at() throws if the tree comes out smaller.
  const CommandSpec& list = spec.root.subcommands.at(0).subcommands.at(0);
  EXPECT_EQ(list.about, "List things");
  const ArgSpec* no_color = find(list, "no_color");
  ASSERT_TRUE(no_color);
  // The SetFalse action turns the meaning round: the value is "true" until "--no-color" is given,
  // and the flag itself takes no value.
  EXPECT_EQ(no_color->kind, ArgKind::NegatedFlag);
  EXPECT_EQ(no_color->value_type, ValueType::Bool);
  EXPECT_EQ(no_color->default_values, std::vector<std::string>{"true"});
  EXPECT_EQ(no_color->max_values, 0u);

  const ArgSpec* format = find(list, "format");
  ASSERT_TRUE(format);
  // Stops the test on a wrong size, because the next check indexes the second element.
  ASSERT_EQ(format->possible_values.size(), 2u);  // the hidden value is left out
  EXPECT_EQ(format->possible_values[1].name, "json");
  // Both of mode's values are visible by themselves; hiding the list as a whole is what empties
  // it.
  EXPECT_TRUE(find(list, "mode")->possible_values.empty());

  // A short name alone does not make an option of a positional declaration
  // here: the model follows what the command line writes.
  const ArgSpec* paths = find(list, "paths");
  // It was declared as positional and given only the short name 'p', with no long name.
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->kind, ArgKind::Option);
  EXPECT_TRUE(paths->multiple);
  // No maximum means any number of values, from the open upper end in with_num_args(0,
  // std::nullopt).
  EXPECT_FALSE(paths->max_values.has_value());

  // Globals are copied into descendants, after their own arguments, marked global.
  ASSERT_GE(list.args.size(), 2u);
  // The two globals close the list in the root's order, device then verbose, so device is second
  // from the end. The size check above keeps the unsigned subtraction from wrapping.
  EXPECT_EQ(list.args[list.args.size() - 2].id, "device");
  EXPECT_TRUE(list.args[list.args.size() - 2].global);
}

TEST(BindingModel, LeavesOutHelpVersionAndHiddenParts) {
  // The sample's root has a version; the real tree's only `version`
  // argument is an ordinary option of one installer.
  std::function<void(const CommandSpec&)> no_help = [&](const CommandSpec& c) {
    // Run on each command of the tree, since a help command or argument could turn up at any
    // level.
    EXPECT_NE(c.name, "help");
    for (const auto& a : c.args) {
      EXPECT_NE(a.id, "help") << c.name;
      // The long name alone proves nothing, as an ordinary option may be called version; the short
      // name V is what marks the parser's own.
      if (a.long_name == "version") {
        EXPECT_NE(a.short_name, "V") << c.name;
      }
    }
    for (const auto& s : c.subcommands) no_help(s);
  };
  const BindingSpec visible = build_binding_spec(binding_sample_tree(), "vorn", false);
  no_help(visible.root);
  // Only device is left; internal is dropped together with deeper.
  EXPECT_EQ(visible.root.subcommands.size(), 1u);
  EXPECT_FALSE(find(visible.root, "secret"));

  const BindingSpec all = build_binding_spec(binding_sample_tree(), "vorn", true);
  no_help(all.root);
  // With hidden parts included, internal follows device at index 1. The size has to be certain
  // before that index is used.
  ASSERT_EQ(all.root.subcommands.size(), 2u);
  EXPECT_EQ(all.root.subcommands[1].subcommands.at(0).name, "deeper");
  EXPECT_TRUE(find(all.root, "secret"));

  // The real tree too.
  no_help(build_binding_spec(cli::tree::Cli::command_tree(), "vorn", true).root);
}

// Covers what the sample tree lacks: a positional with neither short nor long name, and an option
// whose value may be left out.
TEST(BindingModel, PositionalWithoutNamesAndOptionalValues) {
  cli::Command root("x");
  root.with_arg(cli::Arg::positional("target", "TARGET", "Target").with_required())
      .with_arg(cli::Arg::option("size", std::nullopt, "size", "N", "Size")
                    .with_parser(cli::ValueParser::u64())
                    .with_num_args(0, 1));
  const BindingSpec spec = build_binding_spec(root, "x", false);
  const ArgSpec* target = find(spec.root, "target");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->kind, ArgKind::Positional);
  EXPECT_TRUE(target->required_value());
  EXPECT_EQ(target->value_type, ValueType::String);
  const ArgSpec* size = find(spec.root, "size");
  // An unsigned 64-bit parser gives WideInt, a type apart from the Int of a counter.
  EXPECT_EQ(size->value_type, ValueType::WideInt);
  // The range 0 to 1 lets "--size" stand alone, yet it still counts as single-valued because it
  // can never hold two.
  EXPECT_EQ(size->min_values, 0u);
  EXPECT_TRUE(size->single_valued());
}

}  // namespace
}  // namespace vorn::binding_generator
