// Runs the binding generators over a small command tree made to be awkward:
// names that are keywords in the target languages, builtin types of one or
// members of every JavaScript object, names of the generated module's own
// helpers and types, names and values that start with
// digits, globals at two levels, every argument shape, and help texts,
// defaults and values with an edge for every language: quotes, backslashes,
// every kind of line end, comment closers and openers, template markers, NUL
// and bidirectional controls. With VORN_BINDING_FIXTURE_ECHO set it stands in
// for the program a binding runs: it prints its arguments as a JSON array and
// parses them with the tree, failing as the program would. With
// VORN_BINDING_PARSE set to "fixture" or "vorn" it reads a JSON array of
// argument vectors on standard input and parses each with that tree (vorn's
// own as the program parses it), printing a JSON array with "ok" or the
// parser's message for each.
//
//   vorn_binding_fixture <target> [generate-binding options...]
//   VORN_BINDING_FIXTURE_ECHO=1 vorn_binding_fixture [arguments...]
//   VORN_BINDING_PARSE=vorn vorn_binding_fixture < vectors.json
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "binding_generator/generator.hpp"
#include "cli/parser.hpp"
#include "commands/startup.hpp"

namespace {

using namespace std::string_literals;
using vorn::cli::Arg;
using vorn::cli::ArgAction;
using vorn::cli::Command;
using vorn::cli::PossibleValue;
using vorn::cli::ValueParser;
using vorn::cli::ValueType;

PossibleValue value(std::string name) {
  PossibleValue v;
  v.name = std::move(name);
  return v;
}

Command tree() {
  Command root("fixture-cli");
  root.with_about("A tree that exercises the generators");
  root.with_arg(Arg::option("device", 'd', "device", "SERIAL", "Device serial, e.g. $HOME/*.txt")
                    .with_global());
  root.with_arg(Arg::counter("verbose", 'v', "verbose", "More output").with_global());
  root.with_arg(Arg::flag("json", std::nullopt, "json", "JSON output */ really").with_global());

  Command type("type");
  type.with_about("Keyword-named \"\"\" command /* with */ markers")
      .with_arg(Arg::option("class", std::nullopt, "class", "NAME", "A keyword id"))
      .with_arg(Arg::option("in", std::nullopt, "in", "MODE", "Values with digits and keywords")
                    .with_possible_values({value("in"), value("4k"), value("json-lines"), value("$x")})
                    .with_default("4k"))
      .with_arg(Arg::option("2fa", std::nullopt, "second-factor", "CODE", "A digit-led id")
                    .with_parser(ValueParser::u32()))
      .with_arg(Arg::flag("no_color", std::nullopt, "no-color", "Negated flag")
                    .with_action(ArgAction::SetFalse))
      .with_arg(Arg::option("when", 'w', "when", "WHEN", "Required option declared late")
                    .with_required())
      .with_arg(Arg::positional("import", "FILE", "A required positional").with_required());

  Command from("from");
  from.with_about("Every repeated shape")
      .with_arg(Arg::option("pair", std::nullopt, "pair", "KV", "Two values an occurrence")
                    .with_action(ArgAction::Append)
                    .with_num_args(2, 2))
      .with_arg(Arg::option("tag", 't', "tag", "TAG", "Repeatable")
                    .with_action(ArgAction::Append))
      .with_arg(Arg::option("range", std::nullopt, "range", "N", "Several values at once")
                    .with_num_args(1, 3)
                    .with_parser(ValueParser::i32()))
      .with_arg(Arg::option("size", std::nullopt, "size", "BYTES", "Wide")
                    .with_parser(ValueParser::u64()))
      .with_arg(Arg::option("ratio", std::nullopt, "ratio", "R", "Floating")
                    .with_parser(ValueParser::custom(ValueType::Float, nullptr)))
      .with_arg(Arg::option("out", 'o', "out", "PATH", "A path").with_parser(ValueParser::path()))
      .with_arg(Arg::positional("rest", "REST", "Trailing values")
                    .with_action(ArgAction::Append)
                    .with_num_args(0, std::nullopt));
  Command import("import");
  import.with_about("Only groups").with_arg(
      Arg::option("profile", 'p', "profile", "NAME", "A second-level global").with_global());
  import.with_subcommand(std::move(from));

  // The texts the compiler checks read back (tests/bindings).
  Command edge("edge");
  edge.with_about("Paths like C:\\Users\\dev end in a quote \"")
      .with_arg(Arg::option("note", std::nullopt, "note", "TEXT",
                            "One\rprint(\"help text ran\")\r\ntwo\nthree\u2028four\u2029five\u0085six"
                            "\vseven\feight */ nine /* ten ${HOME} $name \"\"\" \\ "s +
                                "\0 \u202E end"s)
                    .with_default("first\nprint(\"default ran\")"))
      .with_arg(Arg::option("mode", std::nullopt, "mode", "MODE", "Values that need escapes")
                    .with_possible_values({value("say \"hi\""), value("C:\\dev"),
                                           value("two\nlines"), value("${HOME}"), value("$name"),
                                           value("ls\u2028ps"), value("nul\0byte"s),
                                           value("bidi\u202Eflip"), value("*/")}));
  Command deeper("deeper");
  deeper.with_about("Ends in a backslash \\");
  edge.with_subcommand(std::move(deeper));

  // Names that a target language reserves, uses as a type, or that every
  // JavaScript object already has; the ones a language would not take as they
  // are must come out as names of their own while the command line keeps them.
  Command reserved("constructor");
  reserved.with_about("Names some language keeps for itself")
      .with_arg(Arg::option("constructor", std::nullopt, "constructor", "TEXT", "Every object has one"))
      .with_arg(Arg::flag("toString", std::nullopt, "to-string", "So has this"))
      .with_arg(Arg::counter("valueOf", std::nullopt, "value-of", "And this"))
      .with_arg(Arg::option("__proto__", std::nullopt, "__proto__", "TEXT", "The prototype's name"))
      .with_arg(Arg::option("isPrototypeOf", std::nullopt, "is-prototype-of", "TEXT", "A method"))
      .with_arg(Arg::option("str", std::nullopt, "str", "TEXT", "A type's name"))
      .with_arg(Arg::option("int", std::nullopt, "int", "N", "A type's name")
                    .with_parser(ValueParser::i32()))
      .with_arg(Arg::flag("bool", std::nullopt, "bool", "A type's name")
                    .with_action(ArgAction::SetFalse))
      .with_arg(Arg::option("float", std::nullopt, "float", "X", "A type's name")
                    .with_parser(ValueParser::custom(ValueType::Float, nullptr)))
      .with_arg(Arg::option("gen", std::nullopt, "gen", "TEXT", "A newer keyword")
                    .with_action(ArgAction::Append))
      .with_arg(Arg::option("type", std::nullopt, "type", "TEXT", "A keyword"))
      .with_arg(Arg::option("crate", std::nullopt, "crate", "TEXT", "A keyword"))
      .with_arg(Arg::flag("typealias", std::nullopt, "typealias", "A keyword"))
      .with_arg(Arg::positional("object", "OBJECT", "A keyword").with_required())
      .with_arg(Arg::positional("hasOwnProperty", "KEY", "A method"));
  // Names that the generated module declares itself: a command `cli` makes
  // the node helpers' names, and an argument's values their enum, named
  // like a helper trait or an output contract's type.
  Command cli("cli");
  cli.with_arg(Arg::option("arg-value", std::nullopt, "arg-value", "V", "A helper's name")
                   .with_possible_values({value("a"), value("b")}));
  Command output("output");
  output.with_arg(Arg::option("mode", std::nullopt, "mode", "MODE", "A contract type's name")
                      .with_possible_values({value("buffered"), value("streaming")}));
  Command str("str");
  str.with_subcommand(Command("int"));
  Command gen("gen");
  gen.with_subcommand(Command("object"));

  Command hidden("internal");
  hidden.hidden = true;

  root.with_subcommand(std::move(type)).with_subcommand(std::move(import));
  root.with_subcommand(std::move(edge));
  root.with_subcommand(std::move(reserved)).with_subcommand(std::move(str)).with_subcommand(std::move(gen));
  root.with_subcommand(std::move(cli)).with_subcommand(std::move(output));
  for (const char* name : {"to-string", "value-of", "__proto__", "has-own-property",
                           "is-prototype-of", "bool", "float", "typealias", "crate"}) {
    root.with_subcommand(Command(name));
  }
  root.with_subcommand(std::move(hidden));
  return root;
}

// "ok", or what the parser says of `args` (the program's name first).
std::string parse_outcome(const std::string& tree_name, const std::vector<std::string>& args) {
  try {
    if (tree_name == "vorn") {
      vorn::commands::parse_command_line(args);
    } else {
      vorn::cli::parse(tree(), args);
    }
    return "ok";
  } catch (const vorn::cli::ParseError& e) {
    return e.text();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* tree_name = std::getenv("VORN_BINDING_PARSE")) {
    const auto vectors = nlohmann::json::parse(std::cin);
    nlohmann::json outcomes = nlohmann::json::array();
    for (const auto& vector : vectors) {
      std::vector<std::string> args = {tree_name};
      for (const auto& word : vector) args.push_back(word.get<std::string>());
      outcomes.push_back(parse_outcome(tree_name, args));
    }
    std::printf("%s\n", outcomes.dump().c_str());
    return 0;
  }
  if (std::getenv("VORN_BINDING_FIXTURE_ECHO") != nullptr) {
    const std::vector<std::string> given(argv + 1, argv + argc);
    std::printf("%s\n", nlohmann::json(given)
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                            .c_str());
    std::vector<std::string> args = {"fixture-cli"};
    args.insert(args.end(), given.begin(), given.end());
    try {
      vorn::cli::parse(tree(), args);
      return 0;
    } catch (const vorn::cli::ParseError& e) {
      e.print();
      return e.exit_code();
    }
  }
  std::vector<std::string> args = {"generate-binding"};
  args.insert(args.end(), argv + 1, argv + argc);
  try {
    const auto matches = vorn::cli::parse(vorn::binding_generator::generate_binding_command(), args);
    std::fprintf(stderr, "generated %s\n",
                 vorn::binding_generator::run_binding_generator(tree(), "fixture-cli", matches).c_str());
    return 0;
  } catch (const vorn::cli::ParseError& e) {
    e.print();
    return e.exit_code();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
