#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding_generator/naming.hpp"
#include "util/error.hpp"

namespace vorn::binding_generator {
namespace {

using Words = std::vector<std::string>;

TEST(BindingNaming, SplitsWords) {
  const std::vector<std::pair<std::string, Words>> cases = {
      {"device-list", {"device", "list"}},
      {"fooBar", {"foo", "Bar"}},
      {"USBDevice", {"USBDevice"}},
      {"id2Name", {"id2", "Name"}},
      {"2fa", {"2fa"}},
      {"__x__", {"x"}},
      {"", {}},
      {"caf\xc3\xa9-bar", {"caf", "bar"}},
      {"\xc3\xa9\xc3\xa9", {}},
  };
  for (const auto& [name, words] : cases) EXPECT_EQ(split_words(name), words) << name;
}

TEST(BindingNaming, CaseForms) {
  EXPECT_EQ(pascal_case("json-lines"), "JsonLines");
  EXPECT_EQ(pascal_case("USBDevice"), "Usbdevice");
  EXPECT_EQ(pascal_case(""), "Command");
  EXPECT_EQ(pascal_case("--"), "Command");
  EXPECT_EQ(snake_case("moduleName"), "module_name");
  EXPECT_EQ(kebab_case("My Bindings"), "my-bindings");
  EXPECT_EQ(kebab_case("__"), "");
  EXPECT_EQ(lower_camel_case("module_name"), "moduleName");
  EXPECT_EQ(lower_camel_case("USB_device"), "usbDevice");
  EXPECT_EQ(lower_camel_case("_"), "value");
  EXPECT_EQ(upper_snake_case("json-lines"), "JSON_LINES");
  EXPECT_EQ(upper_snake_case("moduleName"), "MODULE_NAME");
}

TEST(BindingNaming, EscapesIdentifiersPerTarget) {
  struct Case {
    std::string (*escape)(std::string);
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {escape_kotlin_identifier, "fun", "fun_"},
      {escape_kotlin_identifier, "when", "when_"},
      {escape_kotlin_identifier, "When", "When"},
      {escape_rust_identifier, "Self", "Self_"},
      {escape_rust_identifier, "self", "self_"},
      {escape_typescript_identifier, "1x", "_1x"},
      {escape_typescript_identifier, "string", "string_"},
      {escape_typescript_identifier, "readonly", "readonly_"},
      {escape_tyra_identifier, "readonly", "readonly"},
      {escape_tyra_identifier, "opaque", "opaque_"},
      {escape_python_identifier, "none", "none"},
      {escape_python_identifier, "None", "None_"},
      {escape_python_identifier, "", "_"},
      {escape_python_identifier, "_x", "_x"},
      // Members every JavaScript object has: a field of that name reads the
      // prototype's function when left out.
      {escape_typescript_identifier, "constructor", "constructor_"},
      {escape_typescript_identifier, "toString", "toString_"},
      {escape_typescript_identifier, "valueOf", "valueOf_"},
      {escape_typescript_identifier, "hasOwnProperty", "hasOwnProperty_"},
      {escape_typescript_identifier, "__proto__", "__proto___"},
      {escape_typescript_identifier, "propertyIsEnumerable", "propertyIsEnumerable_"},
      {escape_typescript_identifier, "Constructor", "Constructor"},
      {escape_tyra_identifier, "toString", "toString_"},
      {escape_tyra_identifier, "isPrototypeOf", "isPrototypeOf_"},
      // The builtins Python annotations name, which a field would hide.
      {escape_python_identifier, "str", "str_"},
      {escape_python_identifier, "int", "int_"},
      {escape_python_identifier, "bool", "bool_"},
      {escape_python_identifier, "tuple", "tuple_"},
      {escape_python_identifier, "object", "object"},
      {escape_python_module_name, "list", "list"},
      {escape_python_module_name, "import", "import_"},
      // Words of edition 2024 as well as 2021.
      {escape_rust_identifier, "gen", "gen_"},
      {escape_rust_identifier, "crate", "crate_"},
      {escape_rust_identifier, "str", "str"},
      {escape_kotlin_identifier, "typealias", "typealias_"},
      {escape_kotlin_identifier, "constructor", "constructor"},
      // What the module declares for itself, which a declaration of the
      // tree's would declare again; a field of that name is the record's own.
      {escape_typescript_declaration, "runCliCommand", "runCliCommand_"},
      {escape_typescript_declaration, "type", "type_"},
      {escape_typescript_declaration, "toString", "toString_"},
      {escape_typescript_identifier, "runCliCommand", "runCliCommand"},
      {escape_tyra_declaration, "spawnCliCommand", "spawnCliCommand_"},
      {escape_rust_declaration, "OutputMode", "OutputMode_"},
      {escape_rust_declaration, "CliArgValue", "CliArgValue_"},
      {escape_rust_declaration, "gen", "gen_"},
      {escape_rust_identifier, "OutputMode", "OutputMode"},
      {escape_kotlin_declaration, "OutputMode", "OutputMode_"},
      {escape_kotlin_declaration, "object", "object_"},
      {escape_kotlin_identifier, "OutputMode", "OutputMode"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.escape(c.in), c.out) << c.in;
}

TEST(BindingNaming, QuotesLiteralsAndNormalisesDocText) {
  EXPECT_EQ(quote_string_literal("a\tb"), "\"a\\tb\"");
  EXPECT_EQ(quote_string_literal(""), "\"\"");
  EXPECT_EQ(quote_string_literal("\f"), "\"\f\"");
  EXPECT_EQ(quote_string_literal("C:\\x \"q\"\r\n"), "\"C:\\\\x \\\"q\\\"\\r\\n\"");
  EXPECT_EQ(quote_string_literal("\xc3\xa9"), "\"\xc3\xa9\"");

  EXPECT_EQ(normalize_doc_text("  First line.\r\n\n   second  "), "First line. second");
  EXPECT_EQ(normalize_doc_text(" \n\t\n"), "");
  EXPECT_EQ(normalize_doc_text("\xc2\xa0" "nbsp\xe3\x80\x80"), "nbsp");
  EXPECT_EQ(block_comment_text("Ends */ here */*/"), "Ends * / here * /* /");

  EXPECT_EQ(join_texts({}), "");
  EXPECT_EQ(join_texts({"a", "\"b"}, quote_string_literal), "\"a\", \"\\\"b\"");
}

// What a language reads as a line end, an escape, a template or no character
// at all is written in that language's escape form; the text's value stays.
TEST(BindingNaming, StringLiteralsOfEachLanguage) {
  using namespace std::string_literals;
  const std::string text =
      "q\"b\\c\n\r\t\f\0\x1b\x7f\u0085\u2028\u2029\u202E\u2066$m${n}\xff\u00e9"s;
  const std::pair<Language, std::string> cases[] = {
      {Language::Python,
       R"("q\"b\\c\n\r\t\x0c\x00\x1b\x7f\x85\u2028\u2029\u202e\u2066$m${n})"
       "\xEF\xBF\xBD\u00e9\""},
      {Language::TypeScript,
       R"("q\"b\\c\n\r\t\x0c\x00\x1b\x7f\x85\u2028\u2029\u202e\u2066$m${n})"
       "\xEF\xBF\xBD\u00e9\""},
      {Language::Rust,
       R"("q\"b\\c\n\r\t\u{c}\u{0}\u{1b}\u{7f}\u{85}\u{2028}\u{2029}\u{202e}\u{2066}$m${n})"
       "\xEF\xBF\xBD\u00e9\""},
      {Language::Kotlin,
       R"("q\"b\\c\n\r\t\u000c\u0000\u001b\u007f\u0085\u2028\u2029\u202e\u2066\$m\${n})"
       "\xEF\xBF\xBD\u00e9\""},
  };
  for (const auto& [language, literal] : cases) {
    EXPECT_EQ(string_literal(language, text), literal) << static_cast<int>(language);
    EXPECT_EQ(string_literal(language, "plain text"), "\"plain text\"");
  }
}

// A doc line is one line in every language: whatever a language ends a line
// or a line comment at breaks it, and what would not show as itself does not
// reach the source.
TEST(BindingNaming, DocTextIsOneLineInEveryLanguage) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"One\rprint(\"ran\")", "One print(\"ran\")"},
      {"a\r\nb\nc\vd\fe\u0085f\u2028g\u2029h", "a b c d e f g h"},
      {"nul\0byte esc\x1b[31m del\x7f bidi\u202Eflip\u2067x"s, "nul\uFFFDbyte esc\uFFFD[31m "
       "del\uFFFD bidi\uFFFDflip\uFFFDx"},
      {"tab\tinside \xff end", "tab\tinside \uFFFD end"},
      {" \r \u2028 ", ""},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(normalize_doc_text(text), line) << text;
}

CommandSpec node(std::string name, std::vector<CommandSpec> subs = {}) {
  CommandSpec c;
  c.name = std::move(name);
  c.subcommands = std::move(subs);
  return c;
}

std::string collision_of(CommandSpec root) {
  BindingSpec spec;
  spec.root = std::move(root);
  try {
    check_name_collisions(spec);
  } catch (const Error& e) {
    return e.what();
  }
  return "(none)";
}

TEST(BindingNaming, ReportsTypeNameCollisions) {
  EXPECT_EQ(collision_of(node("vorn", {node("foo", {node("bar")}), node("foo-bar")})),
            "command name collision: paths [foo, bar] and [foo-bar] both render to `FooBar`. "
            "Rename one of the subcommands so the generated type/function names are unique.");
  EXPECT_EQ(collision_of(node("vorn", {node("vorn")})),
            "command name collision: paths [] and [vorn] both render to `Vorn`. Rename one of "
            "the subcommands so the generated type/function names are unique.");
  EXPECT_EQ(collision_of(node("vorn", {node("device", {node("list")}), node("list")})),
            "(none)");
}

ArgSpec option_arg(std::string id, bool global = false) {
  ArgSpec a;
  a.id = id;
  a.long_name = std::move(id);
  a.min_values = 1;
  a.max_values = 1;
  a.global = global;
  return a;
}

// An argument of a command's own under a global's id is the one the parser
// reads there: it takes the global's place, is written after the command's
// word, and is handed on as the parser hands it on. The parser's copy of a
// global, help aside, leaves the global where it is.
TEST(BindingNaming, AnOwnArgumentUnderAGlobalsIdTakesItsPlace) {
  CommandSpec root = node("vorn", {node("import", {node("from", {node("deep")})}), node("run")});
  root.args = {option_arg("device", true), option_arg("profile", true)};
  ArgSpec copy = option_arg("device", true);
  copy.help = "Its own words";
  ArgSpec device_flag = option_arg("device");
  device_flag.kind = ArgKind::Flag;
  device_flag.min_values = 0;
  device_flag.max_values = 0;
  ArgSpec profile_name = option_arg("profile", true);
  profile_name.long_name = "profile-name";
  CommandSpec& import = root.subcommands[0];
  import.args = {copy, profile_name};
  import.subcommands[0].args = {device_flag, option_arg("out")};
  root.subcommands[1].args = {option_arg("profile", true), option_arg("device", true)};

  auto shown = [&](const CommandPath& path) {
    Words out;
    for (const auto& item : command_line_items(root, path)) {
      out.push_back(item.arg ? "--" + item.arg->long_name.value_or("") + "/" + item.arg->id
                             : item.word);
    }
    return out;
  };
  EXPECT_EQ(shown({"run"}), (Words{"--device/device", "--profile/profile", "run"}));
  EXPECT_EQ(shown({"import"}), (Words{"--device/device", "import", "--profile-name/profile"}));
  EXPECT_EQ(shown({"import", "from"}),
            (Words{"import", "--profile-name/profile", "from", "--device/device", "--out/out"}));
  // The flag is no global: below it, the root's device is not handed on.
  EXPECT_EQ(shown({"import", "from", "deep"}),
            (Words{"import", "--profile-name/profile", "from", "deep"}));
  EXPECT_EQ(collision_of(root), "(none)");
}

// Each global comes after the word of the command that declares it, the
// command's own arguments last; a global the command redeclares is written once.
TEST(BindingNaming, CommandLineItemsFollowTheDeclaringWords) {
  CommandSpec root = node("vorn", {node("import", {node("from")})});
  root.args = {option_arg("device", true), option_arg("json")};
  CommandSpec& import = root.subcommands[0];
  import.args = {option_arg("device", true), option_arg("profile", true), option_arg("dry")};
  import.subcommands[0].args = {option_arg("out"), option_arg("profile", true),
                                option_arg("device", true)};
  auto shown = [&](const CommandPath& path) {
    Words out;
    for (const auto& item : command_line_items(root, path)) {
      out.push_back(item.arg ? "--" + item.arg->id : item.word);
    }
    return out;
  };
  EXPECT_EQ(shown({}), (Words{"--device", "--json"}));
  EXPECT_EQ(shown({"import"}), (Words{"--device", "import", "--profile", "--dry"}));
  EXPECT_EQ(shown({"import", "from"}), (Words{"--device", "import", "--profile", "from", "--out"}));
}

TEST(BindingNaming, MergesArgumentsFirstIdWins) {
  ArgSpec global;
  global.id = "format";
  global.global = true;
  ArgSpec own;
  own.id = "serial";
  ArgSpec again = own;
  again.help = "second";
  ArgSpec copy = global;  // the parser's copy of the inherited global
  CommandSpec parent = node("vorn");
  parent.args = {global, own};
  CommandSpec child = node("device");
  child.args = {own, again, copy};

  const ArgList inherited = merge_global_arguments({}, parent);
  ASSERT_EQ(inherited.size(), 1u);
  EXPECT_EQ(inherited[0], &parent.args[0]);
  const ArgList visible = merge_command_arguments(inherited, child);
  ASSERT_EQ(visible.size(), 2u);
  EXPECT_EQ(visible[0], &parent.args[0]);
  EXPECT_EQ(visible[1], &child.args[0]);
}

}  // namespace
}  // namespace vorn::binding_generator
