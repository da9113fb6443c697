/*
 * Turns command, argument and value names into identifiers for each target language, and texts
 * into string literals and comment text. A name is split into words, rejoined in a case style and
 * then escaped against reserved words, in that order. Different names can end up as one
 * identifier, so check_name_collisions, check_member_names and Declarations throw when that
 * happens. The merge functions and command_line_items work out which arguments a command sees and
 * where each is written; they hand out pointers into the CommandSpec tree, which must outlive them
 * unchanged.
 */
#include "binding_generator/naming.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <fmt/format.h>

#include "util/error.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::binding_generator {

namespace {

// Plain range tests do not depend on the locale, and a byte above 0x7F simply fails them, while
// std::islower on a negative char is undefined.
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return is_ascii_lower(c) || is_ascii_upper(c); }

char to_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char to_upper(char c) { return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

using NameTable = std::span<const std::string_view>;

// Makes the start legal first and then looks the result up: `3d` becomes `_3d`, an empty candidate
// `_`, and `class` becomes `class_`. Later characters are not checked, so they must already be
// legal in an identifier.
std::string escape_with(std::string candidate, std::initializer_list<NameTable> tables) {
  if (candidate.empty() || !(is_ascii_letter(candidate[0]) || candidate[0] == '_')) {
    candidate.insert(candidate.begin(), '_');
  }
  for (NameTable reserved : tables) {
    if (std::find(reserved.begin(), reserved.end(), candidate) != reserved.end()) {
      candidate += '_';
      break;
    }
  }
  return candidate;
}

// Matching is exact, so `type` becomes `type_` but `Type` passes. Contextual words such as `of`
// and `get`, which the language accepts as names in places, are escaped too.
constexpr std::string_view kTypescriptReserved[] = {
    "abstract", "any", "as", "asserts", "async", "await", "bigint", "boolean", "break", "case",
    "catch", "class", "const", "continue", "debugger", "declare", "default", "delete", "do",
    "else", "enum", "export", "extends", "false", "finally", "for", "from", "function", "get",
    "if", "implements", "import", "in", "infer", "instanceof", "interface", "is", "keyof", "let",
    "module", "namespace", "never", "new", "null", "number", "object", "of", "package", "private",
    "protected", "public", "readonly", "require", "return", "set", "static", "string", "super",
    "switch", "symbol", "this", "throw", "true", "try", "type", "typeof", "undefined", "unique",
    "unknown", "using", "var", "void", "while", "with", "yield"};

// Differs from the TypeScript table: `opaque` is listed here, while `string` and `number` are not,
// so a field `string` keeps its name here and becomes `string_` in TypeScript.
constexpr std::string_view kTyraReserved[] = {
    "async", "await", "break", "case", "catch", "class", "const", "continue", "debugger",
    "declare", "default", "delete", "do", "else", "enum", "export", "extends", "false", "finally",
    "for", "from", "function", "if", "import", "in", "instanceof", "interface", "let", "new",
    "null", "of", "opaque", "package", "private", "protected", "public", "return", "static",
    "super", "switch", "this", "throw", "true", "try", "type", "typeof", "undefined", "var",
    "void", "while", "with", "yield"};

// The keywords and reserved words of every edition the bindings compile
// under: "gen" is reserved from edition 2024 on.
constexpr std::string_view kRustReserved[] = {
    "Self", "abstract", "as", "async", "await", "become", "box", "break", "const", "continue",
    "crate", "do", "dyn", "else", "enum", "extern", "false", "final", "fn", "for", "gen", "if",
    "impl", "in", "let", "loop", "macro", "match", "mod", "move", "mut", "override", "priv", "pub",
    "ref", "return", "self", "static", "struct", "super", "trait", "true", "try", "type", "typeof",
    "unsafe", "unsized", "use", "virtual", "where", "while", "yield"};

// What every JavaScript object has from its prototype. A record field of one
// of these names, left out, reads the prototype's function ("function Object()
// { [native code] }" reached the command line), and a record literal does not
// type-check against it.
constexpr std::string_view kObjectPrototypeMembers[] = {
    "__defineGetter__", "__defineSetter__", "__lookupGetter__", "__lookupSetter__", "__proto__",
    "constructor", "hasOwnProperty", "isPrototypeOf", "propertyIsEnumerable", "toLocaleString",
    "toString", "valueOf"};

// Soft keywords such as `by` and `get` are absent, since Kotlin accepts them as identifiers.
constexpr std::string_view kKotlinReserved[] = {
    "as", "break", "class", "continue", "do", "else", "false", "for", "fun", "if", "in",
    "interface", "is", "null", "object", "package", "return", "super", "this", "throw", "true",
    "try", "typealias", "typeof", "val", "var", "when", "while"};

// The soft keywords `match` and `type` are absent, since Python accepts them as names.
constexpr std::string_view kPythonReserved[] = {
    "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class",
    "continue", "def", "del", "elif", "else", "except", "finally", "for", "from", "global", "if",
    "import", "in", "is", "lambda", "nonlocal", "not", "or", "pass", "raise", "return", "try",
    "while", "with", "yield"};

// The builtins the Python bindings write in annotations: a dataclass field of
// one of these names is what the name means in the annotations after it.
constexpr std::string_view kPythonAnnotationBuiltins[] = {"bool", "float", "int", "list",
                                                          "str", "tuple"};

// What the generated module declares at its top level for itself, in each
// language (the helpers and types each generator writes before the tree's
// declarations, with every option): a type, function or enum of the tree
// with one of these names would be declared twice.
constexpr std::string_view kTypescriptModuleNames[] = {
    "ArgValue", "ArgValueInput", "ChildProcess", "CliCommand", "CliCommandOptions", "CliRunOptions",
    "CliRunResult", "CliSpawnOptions", "ExecFileOptions", "OUTPUT_CONTRACTS", "OutputContract",
    "OutputEncoding", "OutputMode", "PROGRAM", "ParsedOutput", "SpawnOptions", "execFile",
    "isArgValueArray", "parseOutput", "pushGroupedRepeatedOption", "pushOne", "pushOption",
    "pushRepeatedOption", "pushValues", "requireValue", "runCliCommand", "spawn",
    "spawnCliCommand", "z"};

constexpr std::string_view kRustModuleNames[] = {
    "CliArgValue", "CommandInvocation", "OUTPUT_CONTRACTS", "OutputContract", "OutputEncoding",
    "OutputMode", "PROGRAM", "ParsedOutput", "parse_output", "push_grouped_repeated_option",
    "push_one", "push_option", "push_option_values", "push_repeated_option", "push_values"};

// Must list each top-level name in the fixed texts of kotlin.cpp; a helper added there needs an
// entry here. For example, argument `mode` with listed values in command `output` would declare
// the enum `OutputMode`, and becomes `OutputMode_`. The contract names are reserved even with
// output contracts switched off, so that option does not change the tree's names.
constexpr std::string_view kKotlinModuleNames[] = {
    "CommandInvocation", "OUTPUT_CONTRACTS", "OutputContract", "OutputEncoding", "OutputMode",
    "PROGRAM", "ParsedOutput", "parseOutput", "pushGroupedRepeatedOption", "pushOne", "pushOption",
    "pushOptionValues", "pushRepeatedOption", "pushValues", "stringify"};

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// What ends a line, or a line comment, in one of the languages.
bool is_line_end(char32_t cp) {
  return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// Characters that do not show as themselves in source text: the control
// characters, the line and paragraph separators and the bidirectional
// controls, which can make source read otherwise than it compiles.
bool is_hidden_character(char32_t cp) {
  // Tab, LF and CR fall under the first test, so a caller that treats them differently has to
  // check for them itself, as string_literal and normalize_doc_text do.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E ||
         cp == 0x200F || cp == 0x061C;
}

std::string path_text(const CommandPath& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += ", ";
    out += path[i];
  }
  return out + "]";
}

// Two arguments that the command line writes alike: help texts aside.
bool written_alike(ArgSpec a, ArgSpec b) {
  // The parameters are copies, so clearing the help texts leaves the tree alone. Everything else
  // goes through ArgSpec's defaulted comparison, which also takes in any field added later.
  a.help = b.help = std::nullopt;
  a.long_help = b.long_help = std::nullopt;
  return a == b;
}

// Starts from the inherited list and goes through the command's own arguments by id. With
// [verbose, color] inherited and a differing, non-global `color` declared, the full merge gives
// [verbose, own color] and the globals-only merge gives [verbose]. If the command itself declares
// an id twice, the first one stays. The result points into `command.args`.
ArgList merge(const ArgList& list, const CommandSpec& command, bool globals_only) {
  ArgList out = list;
  std::size_t inherited_count = list.size();  // the front of `out` that came from `list`
  for (const auto& arg : command.args) {
    const auto known = std::find_if(out.begin(), out.end(),
                                    [&](const ArgSpec* a) { return a->id == arg.id; });
    if (known != out.end()) {
      // The parser's copy of an inherited global leaves the inherited one in
      // its place. An argument of the command's own under a global's id
      // takes the global's place in the command, as in the parser, which
      // then hands the global on to no subcommand: it is written after the
      // command's word, where the parser reads it.
      const bool inherited = static_cast<std::size_t>(known - out.begin()) < inherited_count;
      if (!inherited || written_alike(**known, arg)) continue;
      out.erase(known);
      // Keeps the boundary right after the erase: with two inherited and one removed, the
      // command's next argument lands at index 1, which the old count of 2 would take for
      // inherited.
      --inherited_count;
    }
    // Comes after the replacement above, so a non-global argument still removes the global it
    // shadows, although it is not passed on itself.
    if (globals_only && !arg.global) continue;
    out.push_back(&arg);
  }
  return out;
}

}  // namespace

// A new word starts at an upper-case letter that follows a lower-case letter or digit, and at any
// other character, which is dropped. So `maxValue2X` gives `max`, `Value2`, `X`, but `HTTPServer`
// stays one word. Runs of separators produce no empty words, and a name without ASCII letters or
// digits gives an empty list.
std::vector<std::string> split_words(std::string_view name) {
  std::vector<std::string> words;
  std::string current;
  bool after_lower_or_digit = false;
  auto finish = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    current.clear();
  };
  // Bytes of a multi-byte character are all outside ASCII, so reading bytes
  // treats the character as one separator, as a character-wise reading would.
  for (char c : name) {
    if (is_ascii_digit(c) || is_ascii_lower(c)) {
      current += c;
      after_lower_or_digit = true;
    } else if (is_ascii_upper(c)) {
      if (after_lower_or_digit && !current.empty()) finish();
      current += c;
      after_lower_or_digit = false;
    } else {
      finish();
      after_lower_or_digit = false;
    }
  }
  finish();
  return words;
}

// Lowers the tail as well, so `JSON` becomes `Json`.
std::string capitalize_word(std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    out += i == 0 ? to_upper(word[i]) : to_lower(word[i]);
  }
  return out;
}

std::string join_lowercase_words(std::string_view name, std::string_view separator) {
  std::string out;
  for (const auto& word : split_words(name)) {
    if (!out.empty()) out += separator;
    for (char c : word) out += to_lower(c);
  }
  return out;
}

std::string snake_case(std::string_view name) { return join_lowercase_words(name, "_"); }
std::string kebab_case(std::string_view name) { return join_lowercase_words(name, "-"); }

// Not reversible: `dry-run` and `dry_run` both give `DryRun`, which is why the collision checks
// exist. The fallback keeps the result non-empty for a name without words, but it can still begin
// with a digit, which the escape functions handle.
std::string pascal_case(std::string_view name) {
  std::string out;
  for (const auto& word : split_words(name)) out += capitalize_word(word);
  return out.empty() ? "Command" : out;
}

// Returns an empty string for a name without words, unlike pascal_case and lower_camel_case, which
// have a fallback.
std::string upper_snake_case(std::string_view name) {
  std::string out;
  for (const auto& word : split_words(name)) {
    if (!out.empty()) out += '_';
    for (char c : word) out += to_upper(c);
  }
  return out;
}

std::string lower_camel_case(std::string_view name) {
  const auto words = split_words(name);
  if (words.empty()) return "value";
  std::string out;
  for (char c : words[0]) out += to_lower(c);
  for (std::size_t i = 1; i < words.size(); ++i) out += capitalize_word(words[i]);
  return out;
}

// The identifier variants suit names that live inside a record or enum, where a clash with the
// module's own helpers does not matter; the declaration variants below add those helper names.
std::string escape_typescript_identifier(std::string c) {
  return escape_with(std::move(c), {kTypescriptReserved, kObjectPrototypeMembers});
}
std::string escape_tyra_identifier(std::string c) {
  return escape_with(std::move(c), {kTyraReserved, kObjectPrototypeMembers});
}
std::string escape_rust_identifier(std::string c) { return escape_with(std::move(c), {kRustReserved}); }
std::string escape_kotlin_identifier(std::string c) {
  return escape_with(std::move(c), {kKotlinReserved});
}
// For names declared at the module's top level. Escaping can itself make two names equal, so the
// escaped form is the one to pass to Declarations.
std::string escape_typescript_declaration(std::string c) {
  return escape_with(std::move(c),
                     {kTypescriptReserved, kObjectPrototypeMembers, kTypescriptModuleNames});
}
std::string escape_tyra_declaration(std::string c) {
  return escape_with(std::move(c),
                     {kTyraReserved, kObjectPrototypeMembers, kTypescriptModuleNames});
}
std::string escape_rust_declaration(std::string c) {
  return escape_with(std::move(c), {kRustReserved, kRustModuleNames});
}
std::string escape_kotlin_declaration(std::string c) {
  return escape_with(std::move(c), {kKotlinReserved, kKotlinModuleNames});
}
std::string escape_python_identifier(std::string c) {
  return escape_with(std::move(c), {kPythonReserved, kPythonAnnotationBuiltins});
}
// Leaves out the annotation builtins, so a module may be called `list`, while a field of that name
// becomes `list_`.
std::string escape_python_module_name(std::string c) {
  return escape_with(std::move(c), {kPythonReserved});
}

// Works in one pass, so the backslashes it adds are not escaped again. Other control characters
// pass through unchanged; string_literal deals with them.
std::string quote_string_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// An empty `render` joins the texts as they are; the Kotlin generator passes its literal function
// here to quote each segment of a command path.
std::string join_texts(const std::vector<std::string>& texts,
                       const std::function<std::string(std::string_view)>& render) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += ", ";
    out += render ? render(text) : text;
  }
  return out;
}

std::string string_literal(Language language, std::string_view text) {
  const std::string quoted = quote_string_literal(util::utf8_lossy(text));
  std::string out;
  out.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size();) {
    char32_t cp = 0;
    // At least one byte is consumed, so the loop ends even if the decoder reports a length of
    // zero.
    const std::size_t n = std::max<std::size_t>(utf8_decode(quoted, i, cp), 1);
    const std::string_view character(quoted.data() + i, n);
    i += n;
    // In a Kotlin string a dollar sign before a name starts a template, so `$HOME` would be read
    // as a variable.
    if (language == Language::Kotlin && cp == '$') {
      out += "\\$";
    } else if (!is_hidden_character(cp) || cp == '\t' || cp == '\n' || cp == '\r') {
      out += character;  // the tab and line ends are escaped already
    } else if (language == Language::Rust) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else if (language == Language::Kotlin || cp > 0xFF) {
      // Kotlin has no `\x` escape, and `\x` holds just two digits elsewhere. Four digits are
      // enough, as the highest hidden character is 0x2069.
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
    } else {
      out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(cp));
    }
  }
  return out;
}

// Folds the text into one line, so it also fits a line comment: lines are trimmed, blank ones
// dropped and the rest joined by a space. `a`, CR, LF, LF, `  b` gives `a b`.
std::string normalize_doc_text(std::string_view text) {
  const std::string valid = util::utf8_lossy(text);
  std::string out;
  std::string line;
  auto end_line = [&] {
    std::string_view kept = trim_unicode(line);
    if (!kept.empty()) {
      if (!out.empty()) out += ' ';
      out += kept;
    }
    line.clear();
  };
  for (std::size_t i = 0; i < valid.size();) {
    char32_t cp = 0;
    const std::size_t n = std::max<std::size_t>(utf8_decode(valid, i, cp), 1);
    const std::string_view character(valid.data() + i, n);
    i += n;
    if (is_line_end(cp)) {
      end_line();
    } else if (is_hidden_character(cp) && cp != '\t') {
      // A visible mark takes the character's place, so the reader can tell that something stood
      // there.
      line += kReplacementCharacter;
    } else {
      line += character;
    }
  }
  // The last line usually has no line end after it and would be lost without this call.
  end_line();
  return out;
}

std::string block_comment_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/') {
      out += "* /";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The long name wins. With neither name the result is a bare `-`, so a caller has to check for a
// name first, as Kotlin's render_argument does.
std::string flag_text(const ArgSpec& a) {
  if (a.long_name) return "--" + *a.long_name;
  return "-" + a.short_name.value_or("");
}

std::optional<std::string> argument_doc_text(const ArgSpec& arg) {
  const std::optional<std::string>& source = arg.help ? arg.help : arg.long_help;
  if (!source) return std::nullopt;
  std::string text = block_comment_text(normalize_doc_text(*source));
  // Text that held only blanks counts as no documentation, so no empty comment is written.
  if (text.empty()) return std::nullopt;
  return text;
}

// Paths leave out the root's name, and only the root has an empty path. So root `tool` is typed
// `Tool`, and `remote`, `add` below it `RemoteAdd` without a prefix.
std::vector<std::string> command_path_segments(const CommandSpec& root, const CommandPath& path) {
  if (path.empty()) return {root.name};
  return path;
}

std::string command_type_name(const CommandSpec& root, const CommandPath& path) {
  std::string out;
  for (const auto& segment : command_path_segments(root, path)) out += pascal_case(segment);
  return out;
}

void collect_type_names(const CommandSpec& command, const CommandPath& path,
                        std::map<std::string, std::vector<CommandPath>>& names,
                        const CommandSpec& root) {
  names[command_type_name(root, path)].push_back(path);
  for (const auto& sub : command.subcommands) {
    CommandPath sub_path = path;
    sub_path.push_back(sub.name);
    collect_type_names(sub, sub_path, names, root);
  }
}

// Takes `command` as the root, so its name is used when `path` is empty.
void collect_type_names(const CommandSpec& command, const CommandPath& path,
                        std::map<std::string, std::vector<CommandPath>>& names) {
  collect_type_names(command, path, names, command);
}

// Finds commands whose paths join to one type name, such as `remote add` and `remote-add`, or a
// subcommand named like the root. The map is sorted, so with several collisions the alphabetically
// first type name is reported.
void check_name_collisions(const BindingSpec& spec) {
  std::map<std::string, std::vector<CommandPath>> names;
  collect_type_names(spec.root, {}, names, spec.root);
  for (const auto& [type_name, paths] : names) {
    if (paths.size() < 2) continue;
    std::string listed;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i) listed += " and ";
      listed += path_text(paths[i]);
    }
    throw Error(fmt::format(
        "command name collision: paths {} both render to `{}`. Rename one of the subcommands so "
        "the generated type/function names are unique.",
        listed, type_name));
  }
}

std::string command_text(const CommandPath& path) { return "command " + path_text(path); }

// Catches clashes between different kinds of declaration, which check_name_collisions does not
// see: in Kotlin, argument `args` with listed values in command `copy` renders its enum to
// `CopyArgs`, already the name of the record. Use one object per generated module, and declare a
// name once. The emplace copies both strings, so they are still intact for the message and the
// return.
std::string Declarations::declare(std::string name, std::string what) {
  auto [it, fresh] = taken_.emplace(name, what);
  if (!fresh) {
    throw Error(fmt::format(
        "name collision: {} and {} both render to `{}`. Rename one of them so the generated "
        "names are unique.",
        it->second, what, name));
  }
  return name;
}

// Lays out a full command line with each argument behind the word of the command that declares it.
// With a global `verbose` on the root and `name` on `add`, the path `remote`, `add` gives verbose,
// `remote`, `add`, name. An item holds either an argument pointer or a word.
std::vector<CommandLineItem> command_line_items(const CommandSpec& root, const CommandPath& path) {
  // The commands from the root down to this one, and what each inherits.
  std::vector<const CommandSpec*> chain = {&root};
  ArgList inherited;
  for (const auto& word : path) {
    const CommandSpec& parent = *chain.back();
    const auto sub = std::find_if(parent.subcommands.begin(), parent.subcommands.end(),
                                  [&](const CommandSpec& c) { return c.name == word; });
    if (sub == parent.subcommands.end()) throw Error("no " + command_text(path) + " in the tree");
    // Only parents are merged here. The last command goes through merge_command_arguments below,
    // which also lets in its non-global arguments.
    inherited = merge_global_arguments(inherited, parent);
    chain.push_back(&*sub);
  }
  const ArgList visible = merge_command_arguments(inherited, *chain.back());
  std::vector<CommandLineItem> items;
  for (std::size_t depth = 0; depth < chain.size(); ++depth) {
    if (depth > 0) items.push_back({nullptr, path[depth - 1]});
    const auto& declared = chain[depth]->args;
    for (const ArgSpec* a : visible) {
      // Compares addresses, not ids, because a subcommand may hold its own copy of an inherited
      // global; by id, that argument would be written twice.
      const bool here = std::any_of(declared.begin(), declared.end(),
                                    [&](const ArgSpec& d) { return &d == a; });
      if (here) items.push_back({a, {}});
    }
  }
  return items;
}

// Fields are compared per command with the inherited globals included, since both end up in one
// record: `dry-run` and `dry_run` would both be `dryRun` in Kotlin.
void check_member_names(const BindingSpec& spec, const MemberNaming& naming) {
  walk_commands(spec.root, {}, {},
                [&](const CommandSpec& c, const CommandPath& path, const ArgList& inherited) {
    const ArgList visible = merge_command_arguments(inherited, c);
    std::map<std::string, std::string> fields;
    for (const ArgSpec* a : visible) {
      const std::string name = naming.field(a->id);
      auto [it, fresh] = fields.emplace(name, a->id);
      if (!fresh) {
        throw Error(fmt::format(
            "argument name collision in command {}: `{}` and `{}` both render to `{}`. Rename "
            "one of the arguments so the generated names are unique.",
            path_text(path), it->second, a->id, name));
      }
      // A target that passes no constant naming has only its field names checked.
      if (!naming.constant) continue;
      // Starts afresh for each argument, so two arguments may share a value, but `json` and `JSON`
      // within one collide as `Json`.
      std::map<std::string, std::string> constants;
      for (const auto& v : a->possible_values) {
        const std::string constant = naming.constant(v.name);
        auto [cit, cfresh] = constants.emplace(constant, v.name);
        if (!cfresh) {
          throw Error(fmt::format(
              "value name collision in command {}, argument `{}`: `{}` and `{}` both render to "
              "`{}`. Rename one of the values so the generated names are unique.",
              path_text(path), a->id, cit->second, v.name, constant));
        }
      }
    }
  });
}

// Gives what the command itself accepts: inherited globals first, then its own arguments.
ArgList merge_command_arguments(const ArgList& list, const CommandSpec& command) {
  return merge(list, command, false);
}

// Gives what the command hands to its subcommands, so its non-global arguments stay out.
ArgList merge_global_arguments(const ArgList& list, const CommandSpec& command) {
  return merge(list, command, true);
}

}  // namespace vorn::binding_generator
