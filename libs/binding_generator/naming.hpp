// Names and literals shared by every target: word splitting and re-casing,
// identifier escapes, type names and their collision check, the argument
// lists a command's record holds, one-line doc texts and string literals.
// Pure functions over texts and model records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "binding_generator/model.hpp"

namespace vorn::binding_generator {

std::vector<std::string> split_words(std::string_view name);
std::string capitalize_word(std::string_view word);
std::string join_lowercase_words(std::string_view name, std::string_view separator);
std::string snake_case(std::string_view name);
std::string kebab_case(std::string_view name);
std::string pascal_case(std::string_view name);
// Words upper-cased and joined with "_": "json-lines" gives "JSON_LINES".
std::string upper_snake_case(std::string_view name);

// The one way each language's generator makes an identifier: every field and
// enum member name it declares goes through its language's escape (every
// type, function and enum through the declaration's escape below), which
// puts "_" before a leading character that cannot start one and after a name
// the language keeps for itself: its keywords, and
// in TypeScript and Tyra's JavaScript the members every object has, in Python
// the builtins the annotations name, in Rust the words of every edition.
std::string escape_typescript_identifier(std::string candidate);
std::string escape_tyra_identifier(std::string candidate);
std::string escape_rust_identifier(std::string candidate);
std::string escape_kotlin_identifier(std::string candidate);
std::string escape_python_identifier(std::string candidate);
// A type, function or enum the module declares at its top level for the tree
// (a command's record and functions, an argument's values): the identifier's
// escape, and "_" after a name that the module declares for itself (its
// helpers, the output contracts' types), which would be declared twice. A
// field is the record's own and takes the identifier's escape alone. Python's
// names cannot meet its helpers' (a record ends in "Args", a function in
// "_args" or "_command").
std::string escape_typescript_declaration(std::string candidate);
std::string escape_tyra_declaration(std::string candidate);
std::string escape_rust_declaration(std::string candidate);
std::string escape_kotlin_declaration(std::string candidate);
// The name of a module or package of the Python package layout: the escape
// of keywords alone. A module named like a builtin hides nothing (the modules
// import one another relatively and the package re-exports their names), and
// keeps the file names of the tree's `list` commands.
std::string escape_python_module_name(std::string candidate);

// First word lower-cased, later words capitalised; "value" without words.
// The caller applies its target's escape.
std::string lower_camel_case(std::string_view name);

std::string quote_string_literal(std::string_view text);

// The languages the generators write; TypeScript stands for Tyra's
// JavaScript too, which reads texts alike.
enum class Language : std::uint8_t { TypeScript, Python, Rust, Kotlin };

// A double-quoted string literal of `language` whose value is `text`: the
// escapes of `quote_string_literal`, and every other character that the
// language cannot hold as it is, or reads as a line end, or shows in an order
// other than its own (control characters, the line and paragraph separators,
// the bidirectional controls) in the language's escape form, as well as "$"
// in Kotlin, where it opens a template. Bytes that are not UTF-8 become
// U+FFFD, as no language's source can hold them.
std::string string_literal(Language language, std::string_view text);

// The texts joined with ", ", each rendered by `render` when one is given
// (default values in doc lines, command paths as lists of literals).
std::string join_texts(const std::vector<std::string>& texts,
                       const std::function<std::string(std::string_view)>& render = {});

// One line for a comment or docstring: the text cut into lines at every
// character that one of the languages ends a line or a line comment at (LF,
// CR, CRLF, VT, FF, NEL, LS, PS), lines trimmed, blank ones dropped, the rest
// joined with one space. Every other control character and every
// bidirectional control becomes U+FFFD, as do bytes that are not UTF-8.
std::string normalize_doc_text(std::string_view text);
// Doc text for a block comment: "*/" can not end it early.
std::string block_comment_text(std::string_view text);

using CommandPath = std::vector<std::string>;

std::vector<std::string> command_path_segments(const CommandSpec& root, const CommandPath& path);
std::string command_type_name(const CommandSpec& root, const CommandPath& path);
void collect_type_names(const CommandSpec& command, const CommandPath& path,
                        std::map<std::string, std::vector<CommandPath>>& names);
// Throws vorn::Error naming both paths when two commands render to one type name.
void check_name_collisions(const BindingSpec& spec);

// The names a generated file declares at its top level for the tree (types,
// enums, functions), each with what it is declared for. Two declarations of
// one name would not compile, or could not be told apart by a caller: the
// second is refused, naming both.
class Declarations {
 public:
  // `name`, once nothing else has taken it; throws vorn::Error otherwise.
  // `what` says what it is declared for ("the record of command [foo]").
  std::string declare(std::string name, std::string what);

 private:
  std::map<std::string, std::string> taken_;
};

// "command [foo, bar]", as collision messages name a command.
std::string command_text(const CommandPath& path);

using ArgList = std::vector<const ArgSpec*>;

// How a target names an argument's field, and the constants of its allowed
// values (none when the target writes them as string literals).
struct MemberNaming {
  std::string (*field)(const std::string& id);
  std::string (*constant)(const std::string& value) = nullptr;
};

// Throws vorn::Error when two arguments of one command, or two allowed values
// of one argument, would get the same generated name: the file would not
// compile.
void check_member_names(const BindingSpec& spec, const MemberNaming& naming);
// The arguments in `list`, then the command's own (each id once, the first
// kept). The parser's copy of a global in `list` is left out; an argument of
// the command's own that takes a global's id and is written otherwise (its
// help aside) takes the global's place, as the parser gives it that id there.
ArgList merge_command_arguments(const ArgList& list, const CommandSpec& command);
// The same for the globals the command hands to its subcommands: an own
// argument that took a global's place hands it on only when it is global.
ArgList merge_global_arguments(const ArgList& list, const CommandSpec& command);

// One item of a command's argument vector: a word of its path, or an argument.
struct CommandLineItem {
  const ArgSpec* arg = nullptr;  // null for a word
  std::string word;
};

// What a command's builder writes, in the order the parser takes it: the
// root's global arguments, the first word of the path, the globals that the
// first word's command declares, the next word, and so on, then the
// command's own arguments. A global written before the word of the command
// that declares it would be refused: the parser knows it only from there on.
// The arguments are those of the command's visible arguments.
std::vector<CommandLineItem> command_line_items(const CommandSpec& root, const CommandPath& path);

// "--long" when the argument has a long name, else "-s".
std::string flag_text(const ArgSpec& arg);

// The doc text of an argument for block comments: help, else long help;
// nothing when both are absent or blank.
std::optional<std::string> argument_doc_text(const ArgSpec& arg);

// Walks the tree in pre-order, handing each command its path and the global
// arguments it inherits.
template <typename Visit>
void walk_commands(const CommandSpec& command, const CommandPath& path, const ArgList& inherited,
                   Visit&& visit) {
  visit(command, path, inherited);
  const ArgList passed = merge_global_arguments(inherited, command);
  for (const auto& sub : command.subcommands) {
    CommandPath sub_path = path;
    sub_path.push_back(sub.name);
    walk_commands(sub, sub_path, passed, visit);
  }
}

}  // namespace vorn::binding_generator
