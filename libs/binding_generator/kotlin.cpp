#include "binding_generator/kotlin.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "binding_generator/naming.hpp"
#include "binding_generator/rust.hpp"
#include "util/error.hpp"

namespace vorn::binding_generator {

namespace {

constexpr const char* kFixed = R"(data class CommandInvocation(
    val program: String,
    val args: List<String>,
) {
    fun argv(): List<String> = listOf(program) + args

    fun processBuilder(): ProcessBuilder = ProcessBuilder(argv())

    fun start(): Process = processBuilder().start()
}

private fun stringify(value: Any): String =
    when (value) {
        is Boolean -> if (value) "true" else "false"
        else -> value.toString()
    }

private fun pushOne(argv: MutableList<String>, value: Any) {
    argv.add(stringify(value))
}

private fun pushValues(argv: MutableList<String>, values: Iterable<*>, name: String) {
    for (value in values) {
        pushOne(argv, requireNotNull(value) { "CLI argument '$name' values cannot be null" })
    }
}

private fun pushOption(argv: MutableList<String>, option: String, value: Any) {
    argv.add(option)
    pushOne(argv, value)
}

private fun pushOptionValues(argv: MutableList<String>, option: String, values: Iterable<*>) {
    argv.add(option)
    pushValues(argv, values, option)
}

private fun pushRepeatedOption(argv: MutableList<String>, option: String, values: Iterable<*>) {
    for (value in values) {
        pushOption(argv, option, requireNotNull(value) { "CLI option '$option' values cannot be null" })
    }
}

private fun pushGroupedRepeatedOption(
    argv: MutableList<String>,
    option: String,
    groups: Iterable<Iterable<*>>,
) {
    for (group in groups) {
        pushOptionValues(argv, option, group)
    }
}

)";

constexpr const char* kContractTypes = R"(enum class OutputEncoding {
    JSON,
    JSON_LINES,
    TEXT,
}

enum class OutputMode {
    BUFFERED,
    STREAMING,
    INTERACTIVE,
}

data class OutputContract(
    val commandPath: List<String>,
    val encoding: OutputEncoding,
    val mode: OutputMode,
    val typeName: String,
    val schema: String? = null,
)

sealed class ParsedOutput {
    data class Json(val value: String) : ParsedOutput()
    data class JsonLines(val values: List<String>) : ParsedOutput()
    data class Text(val value: String) : ParsedOutput()
    data class Interactive(val value: String) : ParsedOutput()
}

)";

constexpr const char* kParseOutput = R"(fun parseOutput(contract: OutputContract, stdout: String): ParsedOutput {
    if (contract.mode == OutputMode.INTERACTIVE) {
        return ParsedOutput.Interactive(stdout)
    }

    return when (contract.encoding) {
        OutputEncoding.JSON -> ParsedOutput.Json(stdout)
        OutputEncoding.JSON_LINES -> ParsedOutput.JsonLines(stdout.lineSequence().filter { it.isNotEmpty() }.toList())
        OutputEncoding.TEXT -> ParsedOutput.Text(stdout)
    }
}

)";

std::string literal(std::string_view text) { return string_literal(Language::Kotlin, text); }

// Kotlin block comments nest: an opening "/*" inside a doc line would swallow
// the rest of the file.
std::string doc(std::string_view text) {
  const std::string closed = block_comment_text(normalize_doc_text(text));
  std::string out;
  for (std::size_t i = 0; i < closed.size(); ++i) {
    out += closed[i];
    if (closed[i] == '/' && i + 1 < closed.size() && closed[i + 1] == '*') out += ' ';
  }
  return out;
}

std::string field(const ArgSpec& a) { return escape_kotlin_identifier(kotlin_camel_case(a.id)); }

std::string enum_name(const std::string& type, const ArgSpec& a) {
  return escape_kotlin_declaration(type + pascal_case(a.id));
}

std::string element(const std::string& type, const ArgSpec& a) {
  if (!a.possible_values.empty()) return enum_name(type, a);
  switch (a.value_type) {
    case ValueType::Bool: return "Boolean";
    case ValueType::Int: return "Int";
    case ValueType::WideInt: return "Long";
    case ValueType::Float: return "Double";
    default: return "String";
  }
}

// The property type and its default clause.
std::pair<std::string, std::string> property_type(const std::string& type, const ArgSpec& a) {
  switch (a.kind) {
    case ArgKind::Flag: return {"Boolean", " = false"};
    case ArgKind::NegatedFlag: return {"Boolean?", " = null"};
    case ArgKind::Count: return {"Int", " = 0"};
    default: break;
  }
  const std::string t = element(type, a);
  const std::string empty = a.required ? "" : " = emptyList()";
  if (a.kind == ArgKind::Option && a.multiple) {
    return {a.single_valued() ? "List<" + t + ">" : "List<List<" + t + ">>", empty};
  }
  if (a.kind == ArgKind::Positional && a.multiple) return {"List<" + t + ">", empty};
  if (!a.single_valued()) return {"List<" + t + ">", empty};
  return a.required ? std::pair<std::string, std::string>{t, ""}
                    : std::pair<std::string, std::string>{t + "?", " = null"};
}

void render_argument(const ArgSpec& a, std::string& out) {
  const std::string x = "args." + field(a);
  const bool named = a.long_name || a.short_name;
  const std::string f = named ? literal(flag_text(a)) : "";
  auto block = [&](const std::string& head, const std::string& body) {
    out += "    " + head + "\n        " + body + "\n    }\n";
  };
  switch (a.kind) {
    case ArgKind::Flag:
      if (named) block("if (" + x + ") {", "argv.add(" + f + ")");
      return;
    case ArgKind::NegatedFlag:
      if (named) block("if (" + x + " == false) {", "argv.add(" + f + ")");
      return;
    case ArgKind::Count:
      if (named) block("repeat(" + x + ") {", "argv.add(" + f + ")");
      return;
    case ArgKind::Option:
      if (a.multiple) {
        block("if (" + x + ".isNotEmpty()) {",
              std::string(a.single_valued() ? "pushRepeatedOption" : "pushGroupedRepeatedOption") +
                  "(argv, " + f + ", " + x + ")");
      } else if (!a.single_valued()) {
        block("if (" + x + ".isNotEmpty()) {", "pushOptionValues(argv, " + f + ", " + x + ")");
      } else if (a.required) {
        out += "    pushOption(argv, " + f + ", " + x + ")\n";
      } else {
        block(x + "?.let { value ->", "pushOption(argv, " + f + ", value)");
      }
      return;
    case ArgKind::Positional:
      if (a.multiple || !a.single_valued()) {
        out += "    pushValues(argv, " + x + ", " + literal(a.id) + ")\n";
      } else if (a.required) {
        out += "    pushOne(argv, " + x + ")\n";
      } else {
        block(x + "?.let { value ->", "pushOne(argv, value)");
      }
      return;
  }
}

void render_command(const CommandSpec& root, const CommandSpec& command, const CommandPath& path,
                    const ArgList& inherited, Declarations& declared, std::string& out) {
  const ArgList visible = merge_command_arguments(inherited, command);
  const std::string type = command_type_name(root, path);
  const std::string where = command_text(path);
  const std::string args =
      declared.declare(escape_kotlin_declaration(type + "Args"), "the record of " + where);
  // Functions of one name differ in their records' types, but a call that
  // leaves the record out could not tell them apart.
  const std::string build = declared.declare(escape_kotlin_declaration("build" + type + "Command"),
                                             "the builder of " + where);
  const std::string invoke = declared.declare(
      escape_kotlin_declaration(kotlin_camel_case(type) + "Command"), "the invocation of " + where);

  for (const ArgSpec* a : visible) {
    if (a->possible_values.empty()) continue;
    const std::string name =
        declared.declare(enum_name(type, *a), "the values of `" + a->id + "` in " + where);
    out += "enum class " + name + "(private val wireValue: String) {\n";
    for (const auto& v : a->possible_values) {
      out += "    " + escape_kotlin_identifier(pascal_case(v.name)) + "(" + literal(v.name) + "),\n";
    }
    out += "    ;\n\n    override fun toString(): String = wireValue\n}\n\n";
  }
  if (command.about) out += "/** " + doc(*command.about) + " */\n";
  else if (command.long_about) out += "/** " + doc(*command.long_about) + " */\n";

  ArgList fields = visible;
  std::stable_sort(fields.begin(), fields.end(), [](const ArgSpec* l, const ArgSpec* r) {
    return l->required_value() && !r->required_value();
  });
  const bool any_required = !fields.empty() && fields.front()->required_value();
  if (fields.empty()) {
    out += "class " + args + "\n\n";
  } else {
    out += "data class " + args + "(\n";
    for (const ArgSpec* a : fields) {
      if (a->help) out += "    /** " + doc(*a->help) + " */\n";
      else if (a->long_help) out += "    /** " + doc(*a->long_help) + " */\n";
      if (!a->default_values.empty()) {
        out += fmt::format("    /** {} default: {}. */\n", kParserWord,
                           doc(join_texts(a->default_values)));
      }
      const auto [t, d] = property_type(type, *a);
      out += "    val " + field(*a) + ": " + t + d + ",\n";
    }
    out += ")\n\n";
  }

  const std::string param = any_required ? "args: " + args : "args: " + args + " = " + args + "()";
  out += "fun " + build + "(" + param + "): List<String> {\n";
  out += "    val argv = mutableListOf<String>()\n";
  for (const auto& item : command_line_items(root, path)) {
    if (item.arg) render_argument(*item.arg, out);
    else out += "    argv.add(" + literal(item.word) + ")\n";
  }
  out += "    return argv\n}\n\n";
  out += "fun " + invoke + "(" + param + ", program: String = PROGRAM): CommandInvocation =\n";
  out += "    CommandInvocation(program, " + build + "(args))\n\n";
}

std::string render_kotlin_file(const KotlinOptions& options, const BindingSpec& spec) {
  check_name_collisions(spec);
  check_member_names(spec, {[](const std::string& id) { return escape_kotlin_identifier(kotlin_camel_case(id)); },
                            [](const std::string& v) { return escape_kotlin_identifier(pascal_case(v)); }});
  // An enum's own code names the text type `String`, which a constant of
  // that name would stand for inside the enum.
  walk_commands(spec.root, {}, {}, [](const CommandSpec& c, const CommandPath& path, const ArgList&) {
    for (const auto& a : c.args) {
      for (const auto& v : a.possible_values) {
        if (escape_kotlin_identifier(pascal_case(v.name)) != "String") continue;
        throw Error(fmt::format(
            "value `{}` of argument `{}` in {} renders to `String`, which the Kotlin enum of the "
            "values names its text type by. Rename the value.",
            v.name, a.id, command_text(path)));
      }
    }
  });
  std::string out = "// Generated by quorvel. Do not edit by hand.\n";
  if (options.package_name) out += "package " + *options.package_name + "\n\n";
  out += "const val PROGRAM: String = " + literal(spec.program) + "\n\n";
  out += kFixed;
  if (options.output_contracts) {
    out += kContractTypes;
    out += "val OUTPUT_CONTRACTS: List<OutputContract> = listOf(\n";
    for (const auto& c : spec.output_contracts) {
      const std::string path = join_texts(c.command_path, literal);
      out += "    OutputContract(\n";
      out += "        commandPath = listOf(" + path + "),\n";
      out += "        encoding = OutputEncoding." + upper_snake_case(encoding_text(c.encoding)) +
             ",\n";
      out += "        mode = OutputMode." + upper_snake_case(mode_text(c.mode)) + ",\n";
      out += "        typeName = " + literal(c.type_name) + ",\n";
      if (c.schema) out += "        schema = " + literal(*c.schema) + ",\n";
      out += "    ),\n";
    }
    out += ")\n\n";
    out += kParseOutput;
  }
  Declarations declared;
  walk_commands(spec.root, {}, {},
                [&](const CommandSpec& c, const CommandPath& path, const ArgList& inherited) {
                  render_command(spec.root, c, path, inherited, declared, out);
                });
  return out;
}

}  // namespace

std::string kotlin_camel_case(std::string_view name) {
  std::string out = pascal_case(name);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

std::string kotlin_file_name(const KotlinOptions& options, const std::string& program) {
  return options.module_name ? pascal_case(*options.module_name) + ".kt"
                             : pascal_case(program) + "Bindings.kt";
}

std::vector<GeneratedFile> build_kotlin_files(const KotlinOptions& options, const BindingSpec& spec) {
  std::string text = render_kotlin_file(options, spec);
  return {GeneratedFile{kotlin_file_name(options, spec.program), std::move(text)}};
}

}  // namespace vorn::binding_generator
