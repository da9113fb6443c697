/*
 * Checks two things made from a command tree: the Markdown help page and the JSON schema that
 * lists the paths a caller may choose. Both are tested first on a small hand-built tree whose
 * oddities each stand for one rendering rule, then the Markdown also on the program's real tree.
 * The small tree is compared as a whole text, so a change in spacing or order shows up, while the
 * real tree is searched for a few pieces. The schema tests add more commands to the same small
 * tree, so a change to the fixture affects both groups.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/markdown.hpp"
#include "cli/schema.hpp"
#include "cli/tree/root.hpp"

using namespace vorn::cli;

namespace {

// root
//   alpha       (one positional, one option with short+long+default, a flag)
//     deep
//       deeper  (nothing of its own)
//   secret      (hidden, with a child)
//   help        (a declared subcommand named help is skipped too)
Command fixture() {
  // Built from the innermost command outwards, so that a child is complete before it is handed to
  // its parent.
  Command deeper("deeper");
  deeper.about = "Deepest";
  Command deep("deep");
  deep.about = "Deep";
  deep.long_about = "Deep";  // equal texts show once
  deep.with_subcommand(deeper);
  Command alpha("alpha");
  // With no short text set, alpha's own section shows the long one, but its cell in the parent's
  // table stays empty.
  alpha.long_about = "Only long";
  // The pipe and the line break would both break a table row: the cell must read "Where\|to go".
  alpha.with_arg(Arg::positional("target", "TARGET", "Where|to\ngo").with_required());
  // Of two defaults the page shows the first, "(default: a)".
  alpha.with_arg(Arg::option("mode", 'm', "mode", "MODE", "Mode").with_default("a").with_default("b"));
  alpha.with_arg(Arg::flag("force", std::nullopt, "force", "Force it"));
  alpha.with_arg(Arg::flag("quick", 'q', "", "Quick").with_hidden());
  // Leaves the flag with a short name alone, shown as `-q`. It must directly follow the line that
  // adds the flag, because back() is whichever argument was added last. The Markdown page lists
  // this flag although it is hidden.
  alpha.args.back().long_name.reset();
  alpha.with_subcommand(deep);
  Command secret("secret");
  secret.about = "Hidden";
  // Hiding a command takes its children along: neither "secret" nor "inside" may appear in the
  // page or in the schema's paths.
  secret.hidden = true;
  secret.with_subcommand(Command("inside"));
  Command root("tool");
  root.about = "Root about";
  root.with_subcommand(alpha).with_subcommand(secret).with_subcommand(Command("help"));
  return root;
}

// Headings gain one # per level, and the usage line names the command by itself, not by its path
// ("deep", not "tool alpha deep"). [OPTIONS] stands there even for a command with no options of
// its own, which then gets no options table.
TEST(MarkdownHelp, SmallTree) {
  EXPECT_EQ(render_markdown_help(fixture()),
            "# tool\n\n"
            "Root about\n\n"
            "**Usage:**\n\n```\ntool [OPTIONS] [COMMAND]\n```\n\n"
            "**Subcommands:**\n\n"
            "| Command | Description |\n|---------|-------------|\n"
            "| [`alpha`](#alpha) |  |\n\n"
            "## alpha\n\n"
            "Only long\n\n"
            "**Usage:**\n\n```\nalpha [OPTIONS] <TARGET> [COMMAND]\n```\n\n"
            "**Arguments:**\n\n"
            "| Argument | Description |\n|----------|-------------|\n"
            "| `<target>` (required) | Where\\|to go |\n\n"
            "**Options:**\n\n"
            "| Option | Description |\n|--------|-------------|\n"
            "| `-m, --mode <MODE>` | Mode (default: a) |\n"
            "| `--force` | Force it |\n"
            "| `-q` | Quick |\n\n"
            "**Subcommands:**\n\n"
            "| Command | Description |\n|---------|-------------|\n"
            "| [`deep`](#deep) | Deep |\n\n"
            "### deep\n\n"
            "Deep\n\n"
            "**Usage:**\n\n```\ndeep [OPTIONS] [COMMAND]\n```\n\n"
            "**Subcommands:**\n\n"
            "| Command | Description |\n|---------|-------------|\n"
            "| [`deeper`](#deeper) | Deepest |\n\n"
            "#### deeper\n\n"
            "Deepest\n\n"
            "**Usage:**\n\n```\ndeeper [OPTIONS]\n```\n\n");
}

TEST(MarkdownHelp, WholeTreeListsVisibleTopLevelCommands) {
  std::string md = render_markdown_help(tree::Cli::command_tree());
  EXPECT_NE(md.find("| [`init`](#init) |"), std::string::npos);
  EXPECT_NE(md.find("| [`shell`](#shell) |"), std::string::npos);
  // The two rows are one joined string, so they must also be neighbours in this order.
  EXPECT_NE(md.find("| `-d, --device <DEVICE>` | Target device ID (also reads VORN_DEVICE env "
                    "var) |\n| `--format <FORMAT>` | Output format (table, json, plain) "
                    "(default: table) |\n"),
            std::string::npos);
  // Searching for "## auth" also finds "### auth", since the deeper heading contains the shorter
  // one, so these names are refused at lower levels too.
  for (const char* hidden : {"## self-update", "## auth", "## completions", "## help",
                             "`--help`", "`--version`"}) {
    EXPECT_EQ(md.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_NE(md.find("### logcat\n"), std::string::npos);
  EXPECT_TRUE(md.ends_with("\n\n"));
  // A pipe gets a backslash and a line feed becomes a space, while a carriage return is kept.
  EXPECT_EQ(escape_markdown_cell("a|b\nc\r"), "a\\|b c\r");
}

// Paths lead to commands without visible children: "alpha" and "alpha deep" are not listed, "alpha
// deep deeper" is.
TEST(CommandTreeSchema, PathsAndExclusions) {
  Command root = fixture();
  Command beta("beta");
  beta.with_subcommand(Command("one")).with_subcommand(Command("two"));
  root.with_subcommand(beta).with_subcommand(Command("solo"));

  struct Case {
    std::vector<CommandPath> excluded;
    // nlohmann::json reads a braced list as an object when its elements are all pairs starting
    // with a string. The three-word alpha path in the filled lists prevents that, and the empty
    // one is written as array() because empty braces would not give an array.
    nlohmann::json paths;
  };
  // An exclusion works as a prefix. {"beta"} drops both of its children, {"beta", "two"} drops
  // one, and a path longer than the command's, as "solo longer prefix", matches nothing. The empty
  // path is a prefix of every path, so the last case leaves no command.
  const Case cases[] = {
      {{}, {{"alpha", "deep", "deeper"}, {"beta", "one"}, {"beta", "two"}, {"solo"}}},
      {{{"beta"}}, {{"alpha", "deep", "deeper"}, {"solo"}}},
      {{{"beta", "two"}}, {{"alpha", "deep", "deeper"}, {"beta", "one"}, {"solo"}}},
      {{{"solo"}, {"solo", "longer", "prefix"}}, {{"alpha", "deep", "deeper"}, {"beta", "one"},
                                                  {"beta", "two"}}},
      {{{}}, nlohmann::json::array()},
  };
  for (const auto& c : cases) {
    auto schema = command_tree_input_schema(root, c.excluded);
    EXPECT_EQ(schema["properties"]["subcommand"]["enum"], c.paths);
  }
  EXPECT_EQ(command_tree_input_schema(Command("empty"), {})["properties"]["subcommand"]["enum"],
            nlohmann::json::array());
}

// dump() writes no spaces, and nlohmann::json keeps object keys sorted, hence
// "additionalProperties" before "properties". Arrays keep their given order, as the format names
// show.
TEST(CommandTreeSchema, Shape) {
  auto text = command_tree_input_schema(Command("empty"), {}).dump();
  EXPECT_EQ(text,
            R"({"additionalProperties":false,"properties":{"args":{"additionalProperties":true,)"
            R"("description":"Arguments for the chosen subcommand, keyed by long-flag name (or )"
            R"(arg id for positionals). Boolean flags use true/false; repeatable flags )"
            R"((ArgAction::Append) use arrays. A name the subcommand does not take is refused. )"
            R"(Validated by vorn's CLI parser at invocation )"
            R"(time.","type":"object"},"format":{"default":"json","description":"Output format )"
            R"(passed to vorn as --format.","enum":["json","table","plain"],"type":"string"},)"
            R"("subcommand":{"description":"Subcommand path as an array of segments (e.g. )"
            R"([\"perf\",\"capture\"]). Must be one of the listed paths. Call `vorn_cli_help` )"
            R"(for per-subcommand argument help.","enum":[],"items":{"type":"string"},)"
            R"("type":"array"}},"required":["subcommand"],"type":"object"})");
  auto subcommand_text = command_tree_input_schema(Command("x"), {})["properties"]["subcommand"]
                                                                    ["description"]
                                                                        .get<std::string>();
  // Counts the decoded text. In the dump above the same description is four characters longer, one
  // backslash for each of its four quotes.
  EXPECT_EQ(subcommand_text.size(), 154u);
}

}  // namespace
