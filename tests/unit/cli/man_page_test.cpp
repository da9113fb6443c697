#include <gtest/gtest.h>

#include <string>

#include "cli/man.hpp"
#include "cli/tree/manual.hpp"
#include "cli/tree/root.hpp"
#include "support/scoped_env.hpp"

using namespace vorn::cli;

namespace {

// tool              (a global option read from a variable, with a default)
//   alpha           (long text of two paragraphs, one line starting with a
//                    dot, a backslash; a required positional; an option with
//                    described values; a hidden option)
//     deep          (an option read from a variable)
//   secret          (hidden, with a child and an option read from a variable)
//   help            (a declared subcommand named help is skipped too)
Command man_fixture() {
  Command deep("deep");
  deep.about = "Deep";
  deep.with_arg(
      Arg::option("depth", std::nullopt, "depth", "N", "How deep").with_env("TOOL_DEPTH"));
  Command alpha("alpha");
  alpha.about = "Short";
  alpha.long_about = "First line\n.hidden dot-file\n\nC:\\path - end";
  alpha.with_arg(Arg::positional("target", "TARGET", "Where to go").with_required());
  alpha.with_arg(Arg::option("mode", 'm', "mode", "MODE", "Mode")
                     .with_possible_values({{"fast", "Quick and rough", {}, false},
                                            {"slow", std::nullopt, {}, false}}));
  alpha.with_arg(Arg::flag("quick", 'q', "quick", "Quick").with_hidden());
  alpha.with_subcommand(deep);
  Command secret("secret");
  secret.about = "Hidden";
  secret.hidden = true;
  secret.with_arg(Arg::option("key", std::nullopt, "key", "KEY", "Key").with_env("TOOL_KEY"));
  secret.with_subcommand(Command("inside"));
  Command root("tool");
  root.about = "Root about";
  root.with_arg(Arg::option("device", 'd', "device", "DEVICE", "Target device")
                    .with_env("TOOL_DEVICE")
                    .with_default("any")
                    .with_global());
  root.with_subcommand(alpha).with_subcommand(secret).with_subcommand(Command("help"));
  return root;
}

// The whole page of a small tree: the value the variable has where the page
// is made stays out of it, hidden commands and options are left out, and
// text that roff would read as requests or escapes is printed as it is.
// ENVIRONMENT holds the options' variables with their help and the table's,
// by name; FILES the files in their order.
TEST(ManPage, SmallTree) {
  vorn::test::ScopedEnv env{{"TOOL_DEVICE", "builder's-headset"}};
  const ManEntry variables[] = {{"TOOL_HOME", "Where tool lives.\n\n.tool and \\ stay."},
                                {"A_LEVEL, a_level", "Log level"}};
  const ManEntry files[] = {{"~/.tool/settings", "Settings"}, {"PREFIX/lib/tool/", "Modules"}};
  EXPECT_EQ(render_man_page(man_fixture(), "1.2", variables, files),
            ".\\\" -*- coding: UTF-8 -*-\n"
            ".\\\" Made from tool's command tree when it is built.\n"
            ".TH \"TOOL\" 1 \"\" \"tool 1.2\" \"User Commands\"\n"
            ".ad l\n.nh\n"
            ".SH NAME\ntool \\- Root about\n"
            ".SH SYNOPSIS\n.nf\ntool [OPTIONS] [COMMAND]\n.fi\n"
            ".SH OPTIONS\n"
            ".TP\n\\fB\\-d, \\-\\-device <DEVICE>\\fR\n"
            "Target device\n.IP\n[env: TOOL_DEVICE] [default: any]\n"
            ".SH COMMANDS\n"
            ".SS \"tool alpha\"\n"
            "First line\n.br\n\\&.hidden dot\\-file\n.PP\nC:\\epath \\- end\n"
            ".PP\n.nf\n.RS\ntool alpha [OPTIONS] <TARGET> [COMMAND]\n.RE\n.fi\n"
            ".PP\nArguments:\n"
            ".TP\n\\fB<TARGET>\\fR\nWhere to go\n"
            ".PP\nOptions:\n"
            ".TP\n\\fB\\-m, \\-\\-mode <MODE>\\fR\nMode\n"
            ".IP\nPossible values:\n.br\n\\- fast: Quick and rough\n.br\n\\- slow\n"
            ".SS \"tool alpha deep\"\n"
            "Deep\n"
            ".PP\n.nf\n.RS\ntool alpha deep [OPTIONS]\n.RE\n.fi\n"
            ".PP\nOptions:\n"
            ".TP\n\\fB\\-\\-depth <N>\\fR\nHow deep\n.IP\n[env: TOOL_DEPTH]\n"
            ".SH ENVIRONMENT\n"
            ".TP\n\\fBA_LEVEL, a_level\\fR\nLog level\n"
            ".TP\n\\fBTOOL_DEPTH\\fR\nHow deep\n"
            ".IP\nThe value of \\-\\-depth <N> of tool alpha deep when that is not given.\n"
            ".TP\n\\fBTOOL_DEVICE\\fR\nTarget device\n"
            ".IP\nThe value of \\-d, \\-\\-device <DEVICE> (every command) when that is not "
            "given.\n"
            ".TP\n\\fBTOOL_HOME\\fR\nWhere tool lives.\n.IP\n\\&.tool and \\e stay.\n"
            ".SH FILES\n"
            ".TP\n\\fI~/.tool/settings\\fR\nSettings\n"
            ".TP\n\\fIPREFIX/lib/tool/\\fR\nModules\n");
}

// Without variables or files the page has neither section.
TEST(ManPage, NoEnvironmentOrFiles) {
  Command root("plain");
  root.about = "Plain";
  const std::string page = render_man_page(root, "1");
  EXPECT_EQ(page.find(".SH ENVIRONMENT"), std::string::npos);
  EXPECT_EQ(page.find(".SH FILES"), std::string::npos);
}

TEST(ManPage, RoffEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain words", "plain words"},
      {"--json", "\\-\\-json"},
      {"a\\b", "a\\eb"},
      {".start", "\\&.start"},
      {"'quote", "\\&'quote"},
      {"mid . and ' stay", "mid . and ' stay"},
      {"one\n.two\n'three", "one\n\\&.two\n\\&'three"},
      {"é — ✓", "é — ✓"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(roff_escaped(text), escaped) << text;
}

// The program's own page has a section for every visible command, the
// shortcuts included, and none for a hidden one.
TEST(ManPage, WholeTree) {
  const std::string page = render_man_page(tree::Cli::command_tree(), "0");
  for (const char* section : {".SS \"vorn shell\"\n", ".SS \"vorn device list\"\n",
                              ".SS \"vorn mcp install cursor\"\n", ".SS \"vorn log\"\n"}) {
    EXPECT_NE(page.find(section), std::string::npos) << section;
  }
  for (const char* hidden : {".SS \"vorn telemetry", ".SS \"vorn completions", ".SS \"vorn auth"}) {
    EXPECT_EQ(page.find(hidden), std::string::npos) << hidden;
  }
}

// The program's page with its table: the variables a user sets, those of
// options among them, and the files, after the commands.
TEST(ManPage, WholeTreeEnvironmentAndFiles) {
  const std::string page = render_man_page(tree::Cli::command_tree(), "0",
                                           tree::environment_variables(), tree::kept_files());
  const auto environment = page.find(".SH ENVIRONMENT\n");
  const auto files = page.find(".SH FILES\n");
  ASSERT_NE(environment, std::string::npos);
  ASSERT_NE(files, std::string::npos);
  EXPECT_LT(page.rfind(".SS "), environment);
  EXPECT_LT(environment, files);
  for (const char* name : {"VORN_USE_ADB", "VORN_ADB_PATH", "VORN_DEVICE", "ANDROID_SERIAL",
                           "VORN_DISABLE_TELEMETRY", "VORN_CONFIG_DIR", "VEXA_PLIM_TOKEN"}) {
    const auto at = page.find(".TP\n\\fB" + roff_escaped(name) + "\\fR\n");
    EXPECT_TRUE(at > environment && at < files) << name;
  }
  EXPECT_NE(page.find("\\fI~/.config/vorn/config.json\\fR\n", files), std::string::npos);
}

}  // namespace
