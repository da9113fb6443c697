#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding_generator/kotlin.hpp"
#include "binding_generator/python.hpp"
#include "binding_generator/rust.hpp"
#include "util/error.hpp"

namespace vorn::binding {
namespace {

ArgSpec option(std::string id, bool required = false) {
  ArgSpec a;
  a.id = id;
  a.long_name = std::move(id);
  a.kind = ArgKind::Option;
  a.min_values = 1;
  a.max_values = 1;
  a.required = required;
  return a;
}

CommandSpec command(std::string name, std::vector<ArgSpec> args = {},
                    std::vector<CommandSpec> subs = {}) {
  CommandSpec c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.subcommands = std::move(subs);
  return c;
}

BindingSpec spec_of(CommandSpec root) {
  BindingSpec s;
  s.program = root.name;
  s.root = std::move(root);
  return s;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(RustBinding, SignaturesBodiesAndDerives) {
  // "pub fn vorn_command_with_program(args: &VornArgs, program: impl Into<String>) -> ..."
  // is 100 bytes: one line. Longer names take four lines.
  ArgSpec flag;
  flag.id = "all";
  flag.long_name = "all";
  flag.kind = ArgKind::Flag;
  flag.required = true;  // a required flag keeps Default
  ArgSpec format = option("format");
  format.possible_values = {{"json-lines"}, {"4k"}};
  const std::string text =
      build_rust_files({}, spec_of(command("vorn", {}, {command("device", {flag, option("serial", true), format}), command("type")})))
          .at(0)
          .contents;
  EXPECT_TRUE(contains(text, "pub fn vorn_command_with_program(args: &VornArgs, program: impl "
                             "Into<String>) -> CommandInvocation {\n"));
  EXPECT_TRUE(contains(text, "pub fn build_vorn_command(args: &VornArgs) -> Vec<String> {\n"
                             "    let _ = args;\n    Vec::new()\n}\n"));
  EXPECT_TRUE(contains(text, "pub fn device_command_with_program(\n    args: &DeviceArgs,\n"
                             "    program: impl Into<String>,\n) -> CommandInvocation {\n"));
  EXPECT_TRUE(contains(text, "#[derive(Debug, Clone, PartialEq)]\npub struct DeviceArgs {\n"
                             "    pub serial: String,\n"));
  EXPECT_TRUE(contains(text, "    JsonLines,\n    _4k,\n"));
  EXPECT_TRUE(contains(text, "pub fn build_type__command(args: &TypeArgs)"));
  EXPECT_TRUE(contains(text, "#![allow(non_snake_case)]\n"));
  EXPECT_EQ(text.substr(text.size() - 3), "\n}\n") << "exactly one final line break";
  EXPECT_EQ(rust_file_name({}, "vorn"), "vorn.rs");
}

TEST(PythonBinding, ModuleNamesExportsAndPackageFiles) {
  ArgSpec from = option("from");
  const BindingSpec spec =
      spec_of(command("vorn", {}, {command("device", {}, {command("list", {from})}), command("import")}));
  PythonOptions o;
  o.output_contracts = true;
  const std::string text = build_python_module_files(o, spec).at(0).contents;
  EXPECT_TRUE(contains(text, "    from_: str | None = None\n"));
  EXPECT_TRUE(contains(text, "def build_import__args(args: ImportArgs | None = None)"));
  const auto all = text.substr(text.find("__all__ = ["));
  EXPECT_LT(all.find("\"DeviceListArgs\""), all.find("\"OUTPUT_CONTRACTS\""));
  EXPECT_LT(all.find("\"OUTPUT_CONTRACTS\""), all.find("\"OutputContract\""));
  EXPECT_LT(all.find("\"OutputContract\""), all.find("\"build_device_list_args\""));
  EXPECT_LT(all.find("\"build_device_list_args\""), all.find("\"parse_output\""));

  std::vector<std::string> paths;
  for (const auto& f : build_python_package_files({}, spec)) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"vorn/_runtime.py", "vorn/_root.py", "vorn/device/_root.py",
                                             "vorn/device/list.py", "vorn/import_.py",
                                             "vorn/device/__init__.py", "vorn/__init__.py"}));
  PythonOptions keyword;
  keyword.module_name = "class";
  EXPECT_EQ(python_module_file_name(keyword, "vorn"), "class.py");
  EXPECT_EQ(python_package_name(keyword, "vorn"), "class_");
}

TEST(KotlinBinding, NamesParametersAndEscapes) {
  ArgSpec mode = option("mode");
  mode.possible_values = {{"in"}, {"4k"}};
  mode.help = "Files under /sdcard/* and $HOME */";
  const std::string text =
      build_kotlin_files({}, spec_of(command("vorn", {}, {command("run", {mode, option("when", true)}), command("idle")})))
          .at(0)
          .contents;
  EXPECT_TRUE(contains(text, "    In(\"in\"),\n    _4k(\"4k\"),\n"));
  EXPECT_TRUE(contains(text, "    /** Files under /sdcard/ * and $HOME * / */\n"));
  EXPECT_TRUE(contains(text, "fun buildRunCommand(args: RunArgs): List<String> {\n"));
  EXPECT_TRUE(contains(text, "data class RunArgs(\n    val when_: String,\n"));
  EXPECT_TRUE(contains(text, "class IdleArgs\n\nfun buildIdleCommand(args: IdleArgs = IdleArgs()): "));
  EXPECT_EQ(kotlin_file_name({}, "vorn"), "VornBindings.kt");
  KotlinOptions named;
  named.module_name = "my bindings";
  EXPECT_EQ(kotlin_file_name(named, "vorn"), "MyBindings.kt");

  // "$" opens a template in a Kotlin string literal.
  const std::string dollar =
      build_kotlin_files({}, spec_of(command("vorn", {}, {command("$x")}))).at(0).contents;
  EXPECT_TRUE(contains(dollar, "argv.add(\"\\$x\")"));
}

// A help text, about text or default with an edge for some language stays in
// its comment or docstring: a quote or backslash at a docstring's end, a lone
// carriage return in a comment, a line feed in a default.
TEST(BindingTargets, TextsStayInTheirCommentsAndDocstrings) {
  ArgSpec note = option("note");
  note.help = "One\rprint(\"help text ran\")";
  note.default_values = {"first\nprint(\"default ran\")"};
  CommandSpec edge = command("edge", {note});
  edge.about = "C:\\Users\\dev ends in a quote \"";
  const BindingSpec spec = spec_of(command("vorn", {}, {edge}));

  const std::string python = build_python_module_files({}, spec).at(0).contents;
  EXPECT_TRUE(contains(python, R"(    """C:\\Users\\dev ends in a quote \"""")" "\n")) << python;
  EXPECT_TRUE(contains(python, "    # One print(\"help text ran\")\n"
                               "    # vorn default: first print(\"default ran\").\n"
                               "    note: str | None = None\n"));
  const std::string rust = build_rust_files({}, spec).at(0).contents;
  EXPECT_TRUE(contains(rust, "/// C:\\Users\\dev ends in a quote \"\n"));
  EXPECT_TRUE(contains(rust, "    /// One print(\"help text ran\")\n"
                             "    /// vorn default: first print(\"default ran\").\n"
                             "    pub note: Option<String>,\n"));
  const std::string kotlin = build_kotlin_files({}, spec).at(0).contents;
  EXPECT_TRUE(contains(kotlin, "    /** One print(\"help text ran\") */\n"
                               "    /** vorn default: first print(\"default ran\"). */\n"));
}

TEST(BindingTargets, ArgumentsThatRenderAlikeAreRefused) {
  const BindingSpec spec = spec_of(command("vorn", {option("dry-run"), option("dry_run")}));
  for (auto build : {+[](const BindingSpec& s) { build_rust_files({}, s); },
                     +[](const BindingSpec& s) { build_kotlin_files({}, s); },
                     +[](const BindingSpec& s) { build_python_module_files({}, s); }}) {
    try {
      build(spec);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_TRUE(contains(e.what(), "`dry-run` and `dry_run`")) << e.what();
    }
  }
  ArgSpec values = option("mode");
  values.possible_values = {{"json-lines"}, {"json_lines"}};
  EXPECT_THROW(build_rust_files({}, spec_of(command("vorn", {values}))), Error);
}

}  // namespace
}  // namespace vorn::binding
