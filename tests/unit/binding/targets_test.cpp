/*
 * Feeds small command trees built in memory to the language generators and checks the source text,
 * file names and error messages that come back. The helpers nest: options go into commands,
 * commands into a root, and `spec_of` wraps the root into the spec a generator takes. The first
 * tests look for exact fragments of the output of one language each, mainly where a command or
 * option name is a keyword or starts with a digit. The later ones give one spec to several
 * targets, to show that awkward texts stay inside comments and that names which would clash are
 * refused. Nothing is written to disk or compiled here, so the expected strings are the whole
 * contract.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "binding_generator/kotlin.hpp"
#include "binding_generator/python.hpp"
#include "binding_generator/rust.hpp"
#include "binding_generator/typescript.hpp"
#include "util/error.hpp"

namespace vorn::binding_generator {
namespace {

// Builds an option that takes exactly one value. The id doubles as the long name, so it is copied
// into `id` before being moved into `long_name`; the other order would leave `id` with a
// moved-from string.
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

// Both lists default to empty so that a leaf command needs only a name and trees can be written as
// nested braces.
CommandSpec command(std::string name, std::vector<ArgSpec> args = {},
                    std::vector<CommandSpec> subs = {}) {
  CommandSpec c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.subcommands = std::move(subs);
  return c;
}

// The program name is copied from the root before the root is moved; swapping the two assignments
// would read a moved-from name.
BindingSpec spec_of(CommandSpec root) {
  BindingSpec s;
  s.program = root.name;
  s.root = std::move(root);
  return s;
}

// A plain substring search, so text around a fragment may change without failing a test. Fragments
// that span line breaks also fix which lines follow each other and how they are indented.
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
  // `json-lines` needs its hyphen removed to become a variant name, and `4k` starts with a digit,
  // which no Rust identifier may do.
  ArgSpec format = option("format");
  format.possible_values = {{"json-lines"}, {"4k"}};
  const std::string text =
      build_rust_files({}, spec_of(command("vorn", {}, {command("device", {flag, option("serial", true), format}), command("type")})))
          .at(0)
          .contents;
  EXPECT_TRUE(contains(text, "pub fn vorn_command_with_program(args: &VornArgs, program: impl "
                             "Into<String>) -> CommandInvocation {\n"));
  // The root has no arguments, so its builder never reads `args`; `let _ = args;` keeps the
  // compiler from warning about an unused parameter.
  EXPECT_TRUE(contains(text, "pub fn build_vorn_command(args: &VornArgs) -> Vec<String> {\n"
                             "    let _ = args;\n    Vec::new()\n}\n"));
  // On one line this signature would be 104 bytes, since `device` and `Device` are each two
  // letters longer than `vorn` and `Vorn`, so it must be wrapped.
  EXPECT_TRUE(contains(text, "pub fn device_command_with_program(\n    args: &DeviceArgs,\n"
                             "    program: impl Into<String>,\n) -> CommandInvocation {\n"));
  // The required `serial` is a plain `String` rather than an `Option`, and it is what removes
  // `Default` from the derives. It also comes first in the struct although `all` was declared
  // before it.
  EXPECT_TRUE(contains(text, "#[derive(Debug, Clone, PartialEq)]\npub struct DeviceArgs {\n"
                             "    pub serial: String,\n"));
  EXPECT_TRUE(contains(text, "    JsonLines,\n    _4k,\n"));
  // `type` is a Rust keyword, so it becomes `type_` before the suffix is added, which gives the
  // doubled underscore. Rust's naming lint objects to that spelling, hence the `allow` checked
  // next.
  EXPECT_TRUE(contains(text, "pub fn build_type__command(args: &TypeArgs)"));
  EXPECT_TRUE(contains(text, "#![allow(non_snake_case)]\n"));
  // The last three characters must be a line break, the closing brace and one line break; a second
  // trailing break would shift the brace out of this position.
  EXPECT_EQ(text.substr(text.size() - 3), "\n}\n") << "exactly one final line break";
  EXPECT_EQ(rust_file_name({}, "vorn"), "vorn.rs");
}

TEST(PythonBinding, ModuleNamesExportsAndPackageFiles) {
  ArgSpec from = option("from");
  // `from` and `import` are Python keywords and gain an underscore, while `list` is only a builtin
  // name and keeps its spelling, as the package paths below show.
  const BindingSpec spec =
      spec_of(command("vorn", {}, {command("device", {}, {command("list", {from})}), command("import")}));
  PythonOptions o;
  o.output_contracts = true;
  const std::string text = build_python_module_files(o, spec).at(0).contents;
  EXPECT_TRUE(contains(text, "    from_: str | None = None\n"));
  EXPECT_TRUE(contains(text, "def build_import__args(args: ImportArgs | None = None)"));
  // Cuts the text at the export list, because the same names may also occur quoted earlier in the
  // module and `find` would stop at those.
  const auto all = text.substr(text.find("__all__ = ["));
  // The exports are expected in byte order: capitals sort before lower case, so `OUTPUT_CONTRACTS`
  // precedes `OutputContract` (`U` before `u`), and both precede the `build_` and `parse_`
  // functions.
  EXPECT_LT(all.find("\"DeviceListArgs\""), all.find("\"OUTPUT_CONTRACTS\""));
  EXPECT_LT(all.find("\"OUTPUT_CONTRACTS\""), all.find("\"OutputContract\""));
  EXPECT_LT(all.find("\"OutputContract\""), all.find("\"build_device_list_args\""));
  EXPECT_LT(all.find("\"build_device_list_args\""), all.find("\"parse_output\""));

  std::vector<std::string> paths;
  for (const auto& f : build_python_package_files({}, spec)) paths.push_back(f.path);
  // Comparing whole vectors fixes the order as well as the names. A command with subcommands
  // becomes a folder with its own `_root.py`, a leaf becomes a module, and the `__init__.py` files
  // come last, the inner one before the outer.
  EXPECT_EQ(paths, (std::vector<std::string>{"vorn/_runtime.py", "vorn/_root.py", "vorn/device/_root.py",
                                             "vorn/device/list.py", "vorn/import_.py",
                                             "vorn/device/__init__.py", "vorn/__init__.py"}));
  // A configured name that is a keyword is kept as it is in the file name but gets an underscore
  // as a package name.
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
  // `RunArgs` has a required field, so `args` gets no default value here, unlike the builder of
  // `idle` below.
  EXPECT_TRUE(contains(text, "fun buildRunCommand(args: RunArgs): List<String> {\n"));
  EXPECT_TRUE(contains(text, "data class RunArgs(\n    val when_: String,\n"));
  // A Kotlin data class needs at least one constructor parameter, so a command without arguments
  // gets a plain class, which can then serve as the default argument.
  EXPECT_TRUE(contains(text, "class IdleArgs\n\nfun buildIdleCommand(args: IdleArgs = IdleArgs()): "));
  EXPECT_EQ(kotlin_file_name({}, "vorn"), "VornBindings.kt");
  KotlinOptions named;
  // A configured module name is only turned into capitalised words; the `Bindings` suffix seen
  // above is added to the program name alone.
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
  // Python ends a line at a lone carriage return, so without a replacement the `print` call would
  // leave the comment and become code. The line feed in the default value would do the same.
  note.help = "One\rprint(\"help text ran\")";
  note.default_values = {"first\nprint(\"default ran\")"};
  CommandSpec edge = command("edge", {note});
  edge.about = "C:\\Users\\dev ends in a quote \"";
  const BindingSpec spec = spec_of(command("vorn", {}, {edge}));

  const std::string python = build_python_module_files({}, spec).at(0).contents;
  // The raw literal ends in four quotes: the escaped one that belongs to the text and the three
  // that close the docstring. Backslashes are doubled because `\U` starts an escape in a Python
  // string.
  EXPECT_TRUE(contains(python, R"(    """C:\\Users\\dev ends in a quote \"""")" "\n")) << python;
  EXPECT_TRUE(contains(python, "    # One print(\"help text ran\")\n"
                               "    # vorn default: first print(\"default ran\").\n"
                               "    note: str | None = None\n"));
  const std::string rust = build_rust_files({}, spec).at(0).contents;
  // Rust line comments have no escapes, so backslashes and quotes pass unchanged and only line
  // breaks have to go.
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
  // The unary plus turns each lambda into a plain function pointer. Without it the three lambdas
  // would have different types and the braced list could not be deduced.
  for (auto build : {+[](const BindingSpec& s) { build_rust_files({}, s); },
                     +[](const BindingSpec& s) { build_kotlin_files({}, s); },
                     +[](const BindingSpec& s) { build_python_module_files({}, s); }}) {
    try {
      build(spec);
      // Reached only when the generator accepted the clash. It records a failure without leaving
      // the loop, so the remaining targets still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_TRUE(contains(e.what(), "`dry-run` and `dry_run`")) << e.what();
    }
  }
  ArgSpec values = option("mode");
  // Enum values can clash as well as arguments: both spellings would become the variant
  // `JsonLines`.
  values.possible_values = {{"json-lines"}, {"json_lines"}};
  EXPECT_THROW(build_rust_files({}, spec_of(command("vorn", {values}))), Error);
}

// A tree whose names one target cannot tell apart is refused by that target
// with a message naming both, and taken by the targets that can.
TEST(BindingTargets, CollisionsATargetCannotEscapeAreRefused) {
  using Build = std::vector<GeneratedFile> (*)(const BindingSpec&);
  // Naming the function pointer type lets each captureless lambda convert to it. The strings are
  // also the keys of `Case::refusals`, so the spellings must agree; a key that matches no target
  // would never be looked up.
  const std::vector<std::pair<std::string, Build>> targets = {
      {"typescript", [](const BindingSpec& s) { return build_typescript_files({}, s); }},
      {"tyra", [](const BindingSpec& s) { return build_tyra_files({}, s); }},
      {"python", [](const BindingSpec& s) { return build_python_module_files({}, s); }},
      {"python package", [](const BindingSpec& s) { return build_python_package_files({}, s); }},
      {"rust", [](const BindingSpec& s) { return build_rust_files({}, s); }},
      {"kotlin", [](const BindingSpec& s) { return build_kotlin_files({}, s); }},
  };
  auto with_values = [](std::string id, std::vector<std::string> values) {
    ArgSpec a = option(std::move(id));
    for (auto& v : values) a.possible_values.push_back({std::move(v)});
    return a;
  };
  ArgSpec no_letters = option("-");
  // The long name is made valid so that the id alone is left without a letter or digit.
  no_letters.long_name = "x";

  const std::string rename = ". Rename one of them so the generated names are unique.";
  // The arguments of `foo` form the record `Foo` + `Args`, and the values of its option `args`
  // form an enum named from the same two parts.
  const std::string record = "name collision: the record of command [foo] and the values of "
                             "`args` in command [foo] both render to `FooArgs`" + rename;
  // The same name arises from two splits: `Foo` + `BarX` for option `bar-x` of `foo`, and `FooBar`
  // + `X` for option `x` of `foo bar`.
  const std::string values = "name collision: the values of `bar-x` in command [foo] and the "
                             "values of `x` in command [foo, bar] both render to `FooBarX`" +
                             rename;
  // The text stops before the name because each language spells it its own way; the case adds
  // `build_foo_command` or `buildFooCommand`.
  const std::string builder = "name collision: the builder of command [foo] and the invocation "
                              "of command [build, foo] both render to ";
  struct Case {
    const char* name;
    CommandSpec root;
    std::map<std::string, std::string> refusals;  // by target
  };
  // A target left out of a row's map must generate its output without an error, so each row also
  // proves that the other targets accept the tree.
  const Case cases[] = {
      {"values named like the record",
       command("vorn", {}, {command("foo", {with_values("args", {"a"})})}),
       {{"rust", record}, {"kotlin", record}}},
      {"values named like other values",
       command("vorn", {}, {command("foo", {with_values("bar-x", {"a"})},
                                    {command("bar", {with_values("x", {"b"})})})}),
       {{"rust", values}, {"kotlin", values}}},
      {"a builder named like an invocation",
       command("vorn", {}, {command("foo"), command("build", {}, {command("foo")})}),
       {{"rust", builder + "`build_foo_command`" + rename},
        {"kotlin", builder + "`buildFooCommand`" + rename}}},
      {"a module named like a function",
       command("vorn", {}, {command("foo"), command("foo-command")}),
       {{"python package", "name collision: the function of command [foo] and the module of "
                           "command [foo-command] both render to `foo_command`" + rename}}},
      {"an id without letters or digits", command("vorn", {}, {command("run", {no_letters})}),
       {{"rust", "argument `-` of command [run] has no ASCII letter or digit to name its Rust "
                 "field by. Rename the argument."}}},
      {"a value named like the text type",
       command("vorn", {}, {command("run", {with_values("kind", {"string", "number"})})}),
       {{"kotlin", "value `string` of argument `kind` in command [run] renders to `String`, "
                   "which the Kotlin enum of the values names its text type by. Rename the "
                   "value."}}},
  };
  for (const Case& c : cases) {
    for (const auto& [target, build] : targets) {
      SCOPED_TRACE(std::string(c.name) + ", " + target);
      // A marker for a build that threw nothing. The comparison covers the whole message, so an
      // unexpected refusal shows its text in the failure.
      std::string got = "(none)";
      try {
        build(spec_of(c.root));
      } catch (const Error& e) {
        got = e.what();
      }
      const auto refusal = c.refusals.find(target);
      EXPECT_EQ(got, refusal == c.refusals.end() ? "(none)" : refusal->second);
    }
  }
}

}  // namespace
}  // namespace vorn::binding_generator
