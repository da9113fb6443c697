/*
 * Checks visible_command_tree, which copies a command tree without its hidden subcommands. A small
 * hand-built tree covers the rules, and the program's own root tree covers the real command list.
 * Results are flattened into text lines or name lists, so that order, losses and duplicates all
 * show up in one comparison. One test also wraps the copy between two calls of finalize, since a
 * finalized tree already carries its inherited entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/completions.hpp"
#include "cli/tree/root.hpp"

using namespace vorn::cli;

namespace {

// One line per command, "path: args [marks]", depth first.
void outline(const Command& cmd, const std::string& path, std::vector<std::string>& out) {
  std::string line = path + ":";
  // Hidden arguments are marked and not skipped, so the outline can show that they survive where
  // hidden subcommands do not.
  for (const auto& a : cmd.args) line += " " + a.id + (a.hidden ? "(hidden)" : "");
  if (cmd.subcommand_required) line += " [needs subcommand]";
  if (cmd.args_conflicts_with_subcommands) line += " [args conflict]";
  out.push_back(line);
  // A parent's line is written before its children's, and the path grows on the way down: "tool",
  // "tool visible", "tool visible kept".
  for (const auto& sub : cmd.subcommands) outline(sub, path + " " + sub.name, out);
}

std::vector<std::string> outline(const Command& cmd) {
  std::vector<std::string> out;
  outline(cmd, cmd.name, out);
  return out;
}

// Puts hidden commands at two depths, each with a child of its own: "buried" below a visible
// command and "hidden" directly below the root. The latter stands between "visible" and "last", so
// removing it also shows that the order of the others holds.
Command visible_sample_tree() {
  Command root("tool");
  root.with_about("About tool").with_long_about("Long about").with_version("9.9");
  root.with_before_help("banner");
  root.with_arg(Arg::flag("loud", 'l', "loud", "Be loud"));
  root.with_arg(Arg::flag("secret", std::nullopt, "secret", "Hidden flag").with_hidden());
  root.needs_subcommand();
  root.args_conflicts_with_subcommands = true;

  Command visible("visible");
  visible.with_about("Visible one").with_alias("v");
  visible.with_arg(Arg::positional("item", "ITEM", "An item"));
  visible.with_subcommand(Command("kept").with_about("Kept"));
  Command hidden_child("buried");
  hidden_child.with_hidden().with_subcommand(Command("deeper"));
  visible.with_subcommand(std::move(hidden_child));
  visible.needs_subcommand();

  Command hidden("hidden");
  hidden.with_hidden().with_subcommand(Command("inside")).with_arg(Arg::flag("x", 'x', "x", "X"));

  // The children are moved into the root, so they have to be complete by this point.
  root.with_subcommand(std::move(visible));
  root.with_subcommand(std::move(hidden));
  root.with_subcommand(Command("last").with_about("Last"));
  return root;
}

// The sample has eight commands. Four lines remain, since "buried" and "hidden" take "deeper" and
// "inside" with them although those two are not marked hidden themselves.
TEST(VisibleCommandTree, DropsHiddenSubcommandsWithEverythingBelowThem) {
  Command v = visible_command_tree(visible_sample_tree());
  EXPECT_EQ(outline(v), (std::vector<std::string>{
                            "tool: loud secret(hidden) [needs subcommand] [args conflict]",
                            "tool visible: item [needs subcommand]",
                            "tool visible kept:",
                            "tool last:",
                        }));
}

// The sample sets a long about, a banner and the alias "v", and the copy has none of them.
// Arguments and the two subcommand flags do come over, as the outline test shows.
TEST(VisibleCommandTree, CopiesAboutAndVersionOnly) {
  Command v = visible_command_tree(visible_sample_tree());
  EXPECT_EQ(v.about, "About tool");
  EXPECT_EQ(v.version, "9.9");
  EXPECT_FALSE(v.long_about);
  EXPECT_FALSE(v.before_help);
  EXPECT_TRUE(v.subcommands[0].aliases.empty());
  EXPECT_FALSE(v.arg_required_else_help);
  EXPECT_EQ(v.subcommands[0].about, "Visible one");
}

// A finalized tree has its globals and help entries copied into every
// command; the copy keeps them, and finalizing it again adds none twice.
TEST(VisibleCommandTree, OfAFinalizedTree) {
  Command tree = visible_sample_tree();
  // Must come before the first finalize, which hands global arguments down; that is how "visible"
  // gets "loud" after its own "item".
  tree.find_arg("loud")->global = true;
  Command v = finalize(visible_command_tree(finalize(std::move(tree))));
  std::vector<std::string> names;
  for (const auto& sub : v.subcommands) names.push_back(sub.name);
  EXPECT_EQ(names, (std::vector<std::string>{"visible", "last", "help"}));
  const Command* visible = v.find_subcommand("visible");
  ASSERT_NE(visible, nullptr);
  std::vector<std::string> ids;
  for (const auto& a : visible->args) ids.push_back(a.id);
  // An exact list, so a second "loud" or "help" from the repeated finalize would fail it.
  EXPECT_EQ(ids, (std::vector<std::string>{"item", "loud", "help"}));
  names.clear();
  for (const auto& sub : visible->subcommands) names.push_back(sub.name);
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "help"}));
}

TEST(VisibleCommandTree, RootTreeKeepsTheFourteenVisibleCommandsInOrder) {
  // This list follows the real tree: adding, renaming, reordering or hiding a root command means
  // changing it too.
  Command v = visible_command_tree(tree::Cli::command_tree());
  std::vector<std::string> names;
  for (const auto& sub : v.subcommands) names.push_back(sub.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"init", "adb", "app", "asset", "audio", "capture", "config",
                                      "device", "docs", "files", "log", "mcp", "perf", "shell"}));
  // Hidden arguments stay: `init --guided`.
  const Arg* guided = v.find_subcommand("init")->find_arg("guided");
  ASSERT_NE(guided, nullptr);
  EXPECT_TRUE(guided->hidden);
  EXPECT_TRUE(v.find_subcommand("adb")->subcommand_required);
}

}  // namespace
