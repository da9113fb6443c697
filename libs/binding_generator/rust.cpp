#include "binding_generator/rust.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "binding_generator/naming.hpp"
#include "util/error.hpp"

namespace vorn::binding_generator {

namespace {

constexpr const char* kFixed = R"(#[derive(Debug, Clone, PartialEq, Eq)]
pub struct CommandInvocation {
    pub program: String,
    pub args: Vec<String>,
}

impl CommandInvocation {
    #[must_use]
    pub fn argv(&self) -> Vec<String> {
        let mut argv = Vec::with_capacity(self.args.len() + 1);
        argv.push(self.program.clone());
        argv.extend(self.args.iter().cloned());
        argv
    }

    #[must_use]
    pub fn command(&self) -> std::process::Command {
        let mut command = std::process::Command::new(&self.program);
        command.args(&self.args);
        command
    }

    pub fn output(&self) -> std::io::Result<std::process::Output> {
        self.command().output()
    }
}

trait CliArgValue {
    fn to_cli_arg(&self) -> String;
}

impl CliArgValue for String {
    fn to_cli_arg(&self) -> String {
        self.clone()
    }
}

impl CliArgValue for bool {
    fn to_cli_arg(&self) -> String {
        if *self { "true".to_owned() } else { "false".to_owned() }
    }
}

impl CliArgValue for u8 {
    fn to_cli_arg(&self) -> String {
        self.to_string()
    }
}

impl CliArgValue for i32 {
    fn to_cli_arg(&self) -> String {
        self.to_string()
    }
}

impl CliArgValue for i128 {
    fn to_cli_arg(&self) -> String {
        self.to_string()
    }
}

impl CliArgValue for f64 {
    fn to_cli_arg(&self) -> String {
        self.to_string()
    }
}

impl CliArgValue for std::path::PathBuf {
    fn to_cli_arg(&self) -> String {
        self.to_string_lossy().into_owned()
    }
}

impl CliArgValue for std::ffi::OsString {
    fn to_cli_arg(&self) -> String {
        self.to_string_lossy().into_owned()
    }
}

fn push_one<T: CliArgValue>(argv: &mut Vec<String>, value: &T) {
    argv.push(value.to_cli_arg());
}

fn push_values<T: CliArgValue>(argv: &mut Vec<String>, values: &[T]) {
    for value in values {
        push_one(argv, value);
    }
}

fn push_option<T: CliArgValue>(argv: &mut Vec<String>, option: &str, value: &T) {
    argv.push(option.to_owned());
    push_one(argv, value);
}

fn push_option_values<T: CliArgValue>(argv: &mut Vec<String>, option: &str, values: &[T]) {
    argv.push(option.to_owned());
    push_values(argv, values);
}

fn push_repeated_option<T: CliArgValue>(argv: &mut Vec<String>, option: &str, values: &[T]) {
    for value in values {
        push_option(argv, option, value);
    }
}

fn push_grouped_repeated_option<T: CliArgValue>(
    argv: &mut Vec<String>,
    option: &str,
    groups: &[Vec<T>],
) {
    for group in groups {
        push_option_values(argv, option, group);
    }
}

)";

constexpr const char* kContractTypes = R"(#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub enum OutputEncoding {
    Json,
    JsonLines,
    Text,
}

#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub enum OutputMode {
    Buffered,
    Streaming,
    Interactive,
}

#[derive(Debug, Clone, PartialEq, Eq)]
pub struct OutputContract {
    pub command_path: &'static [&'static str],
    pub encoding: OutputEncoding,
    pub mode: OutputMode,
    pub type_name: &'static str,
    pub schema: Option<&'static str>,
}

#[derive(Debug, Clone, PartialEq, Eq)]
pub enum ParsedOutput {
    Json(String),
    JsonLines(Vec<String>),
    Text(String),
    Interactive(String),
}

)";

constexpr const char* kParseOutput =
    R"(pub fn parse_output(contract: &OutputContract, stdout: impl Into<String>) -> ParsedOutput {
    let stdout = stdout.into();
    if matches!(contract.mode, OutputMode::Interactive) {
        return ParsedOutput::Interactive(stdout);
    }

    match contract.encoding {
        OutputEncoding::Json => ParsedOutput::Json(stdout),
        OutputEncoding::JsonLines => ParsedOutput::JsonLines(
            stdout
                .lines()
                .filter(|line| !line.is_empty())
                .map(str::to_owned)
                .collect(),
        ),
        OutputEncoding::Text => ParsedOutput::Text(stdout),
    }
}

)";

std::string doc(std::string_view text) { return block_comment_text(normalize_doc_text(text)); }

std::string literal(std::string_view text) { return string_literal(Language::Rust, text); }

std::string field(const ArgSpec& a) { return escape_rust_identifier(snake_case(a.id)); }

std::string enum_name(const std::string& type, const ArgSpec& a) {
  return escape_rust_declaration(type + pascal_case(a.id));
}

std::string element(const std::string& type, const ArgSpec& a) {
  if (!a.possible_values.empty()) return enum_name(type, a);
  switch (a.value_type) {
    case ValueType::OsText: return "std::ffi::OsString";
    case ValueType::Path: return "std::path::PathBuf";
    case ValueType::Bool: return "bool";
    case ValueType::Int: return "i32";
    case ValueType::WideInt: return "i128";
    case ValueType::Float: return "f64";
    default: return "String";
  }
}

std::string field_type(const std::string& type, const ArgSpec& a) {
  switch (a.kind) {
    case ArgKind::Flag: return "bool";
    case ArgKind::NegatedFlag: return "Option<bool>";
    case ArgKind::Count: return "u8";
    default: break;
  }
  const std::string t = element(type, a);
  if (a.kind == ArgKind::Option && a.multiple) {
    return a.single_valued() ? "Vec<" + t + ">" : "Vec<Vec<" + t + ">>";
  }
  if (a.kind == ArgKind::Positional && a.multiple) return "Vec<" + t + ">";
  if (!a.single_valued()) return "Vec<" + t + ">";
  return a.required ? t : "Option<" + t + ">";
}

void render_argument(const ArgSpec& a, std::string& out) {
  const std::string x = "args." + field(a);
  const bool named = a.long_name || a.short_name;
  const std::string f = named ? literal(flag_text(a)) : "";
  switch (a.kind) {
    case ArgKind::Flag:
      if (named) out += "    if " + x + " {\n        argv.push(" + f + ".to_owned());\n    }\n";
      return;
    case ArgKind::NegatedFlag:
      if (named) {
        out += "    if " + x + " == Some(false) {\n        argv.push(" + f + ".to_owned());\n    }\n";
      }
      return;
    case ArgKind::Count:
      if (named) out += "    for _ in 0.." + x + " {\n        argv.push(" + f + ".to_owned());\n    }\n";
      return;
    case ArgKind::Option:
      if (a.multiple) {
        out += fmt::format("    {}(&mut argv, {}, &{});\n",
                           a.single_valued() ? "push_repeated_option" : "push_grouped_repeated_option",
                           f, x);
      } else if (!a.single_valued()) {
        out += fmt::format("    if !{}.is_empty() {{ push_option_values(&mut argv, {}, &{}); }}\n", x,
                           f, x);
      } else if (a.required) {
        out += fmt::format("    push_option(&mut argv, {}, &{});\n", f, x);
      } else {
        out += fmt::format(
            "    if let Some(value) = &{} {{\n        push_option(&mut argv, {}, value);\n    }}\n", x,
            f);
      }
      return;
    case ArgKind::Positional:
      if (a.multiple || !a.single_valued()) {
        out += "    push_values(&mut argv, &" + x + ");\n";
      } else if (a.required) {
        out += "    push_one(&mut argv, &" + x + ");\n";
      } else {
        out += "    if let Some(value) = &" + x + " {\n        push_one(&mut argv, value);\n    }\n";
      }
      return;
  }
}

std::string fn_name(const CommandSpec& root, const CommandPath& path) {
  std::string out;
  for (const auto& segment : command_path_segments(root, path)) {
    if (!out.empty()) out += "_";
    out += snake_case(segment);
  }
  return escape_rust_identifier(out);
}

void render_enum(const std::string& name, const ArgSpec& a, std::string& out) {
  out += "#[derive(Debug, Clone, Copy, PartialEq, Eq)]\npub enum " + name + " {\n";
  for (const auto& v : a.possible_values) {
    out += "    " + escape_rust_identifier(pascal_case(v.name)) + ",\n";
  }
  out += "}\n\nimpl " + name + " {\n    pub const fn as_str(self) -> &'static str {\n        match self {\n";
  for (const auto& v : a.possible_values) {
    out += "            Self::" + escape_rust_identifier(pascal_case(v.name)) + " => " +
           literal(v.name) + ",\n";
  }
  out += "        }\n    }\n}\n\n";
  out += "impl CliArgValue for " + name +
         " {\n    fn to_cli_arg(&self) -> String {\n        self.as_str().to_owned()\n    }\n}\n\n";
}

void render_command(const CommandSpec& root, const CommandSpec& command, const CommandPath& path,
                    const ArgList& inherited, Declarations& declared, std::string& out) {
  const ArgList visible = merge_command_arguments(inherited, command);
  const std::string type = command_type_name(root, path);
  const std::string where = command_text(path);
  const std::string strukt =
      declared.declare(escape_rust_declaration(type + "Args"), "the record of " + where);
  const std::string fn = fn_name(root, path);
  const std::string build = declared.declare(escape_rust_declaration("build_" + fn + "_command"),
                                             "the builder of " + where);
  const std::string invoke =
      declared.declare(escape_rust_declaration(fn + "_command"), "the invocation of " + where);
  const std::string invoke_with =
      declared.declare(escape_rust_declaration(fn + "_command_with_program"),
                       "the invocation with a program of " + where);

  for (const ArgSpec* a : visible) {
    if (a->possible_values.empty()) continue;
    render_enum(declared.declare(enum_name(type, *a), "the values of `" + a->id + "` in " + where),
                *a, out);
  }
  if (command.about) out += "/// " + doc(*command.about) + "\n";
  else if (command.long_about) out += "/// " + doc(*command.long_about) + "\n";

  ArgList fields = visible;
  std::stable_sort(fields.begin(), fields.end(), [](const ArgSpec* l, const ArgSpec* r) {
    return l->required_value() && !r->required_value();
  });
  const bool any_required = !fields.empty() && fields.front()->required_value();
  out += any_required ? "#[derive(Debug, Clone, PartialEq)]\n"
                      : "#[derive(Debug, Clone, PartialEq, Default)]\n";
  out += "pub struct " + strukt + " {\n";
  for (const ArgSpec* a : fields) {
    if (a->help) out += "    /// " + doc(*a->help) + "\n";
    else if (a->long_help) out += "    /// " + doc(*a->long_help) + "\n";
    if (!a->default_values.empty()) {
      out += fmt::format("    /// {} default: {}.\n", kParserWord, doc(join_texts(a->default_values)));
    }
    out += "    pub " + field(*a) + ": " + field_type(type, *a) + ",\n";
  }
  out += "}\n\n";

  out += "pub fn " + build + "(args: &" + strukt + ") -> Vec<String> {\n";
  if (inherited.empty() && path.empty() && command.args.empty()) {
    out += "    let _ = args;\n    Vec::new()\n";
  } else {
    out += "    let mut argv = Vec::<String>::new();\n";
    for (const auto& item : command_line_items(root, path)) {
      if (item.arg) render_argument(*item.arg, out);
      else out += "    argv.push(" + literal(item.word) + ".to_owned());\n";
    }
    out += "    argv\n";
  }
  out += "}\n\n";

  out += "pub fn " + invoke + "(args: &" + strukt + ") -> CommandInvocation {\n    " + invoke_with +
         "(args, PROGRAM)\n}\n\n";
  const std::string one_line = "pub fn " + invoke_with + "(args: &" + strukt +
                               ", program: impl Into<String>) -> CommandInvocation {";
  if (one_line.size() <= 100) {
    out += one_line + "\n";
  } else {
    out += "pub fn " + invoke_with + "(\n    args: &" + strukt +
           ",\n    program: impl Into<String>,\n) -> CommandInvocation {\n";
  }
  out += "    CommandInvocation {\n        program: program.into(),\n        args: " + build +
         "(args),\n    }\n}\n\n";
}

std::string render_rust_file(const RustOptions& options, const BindingSpec& spec) {
  check_name_collisions(spec);
  check_member_names(spec, {[](const std::string& id) { return escape_rust_identifier(snake_case(id)); },
                            [](const std::string& v) { return escape_rust_identifier(pascal_case(v)); }});
  // A field's name is made of the id's letters and digits: "_" alone names
  // no field.
  walk_commands(spec.root, {}, {}, [](const CommandSpec& c, const CommandPath& path, const ArgList&) {
    for (const auto& a : c.args) {
      if (!split_words(a.id).empty()) continue;
      throw Error(fmt::format(
          "argument `{}` of {} has no ASCII letter or digit to name its Rust field by. Rename the "
          "argument.",
          a.id, command_text(path)));
    }
  });
  std::string out = "// Generated by quorvel. Do not edit by hand.\n#![allow(dead_code)]\n";
  // A command named like a keyword gets a function name with a doubled
  // underscore (`build_type__command`), which rustc warns about.
  bool escaped_fn = false;
  walk_commands(
      spec.root, {}, {}, [&](const CommandSpec&, const CommandPath& path, const ArgList&) {
        const std::string name = fn_name(spec.root, path);
        escaped_fn = escaped_fn || name.find("__") != std::string::npos || name.back() == '_';
      });
  if (escaped_fn) out += "#![allow(non_snake_case)]\n";
  out += "\n";
  out += "pub const PROGRAM: &str = " + literal(spec.program) + ";\n\n";
  out += kFixed;
  if (options.output_contracts) {
    out += kContractTypes;
    if (spec.output_contracts.empty()) {
      out += "pub const OUTPUT_CONTRACTS: &[OutputContract] = &[];\n\n";
    } else {
      out += "pub const OUTPUT_CONTRACTS: &[OutputContract] = &[\n";
      for (const auto& c : spec.output_contracts) {
        const std::string path = join_texts(c.command_path, literal);
        out += "    OutputContract {\n";
        out += "        command_path: &[" + path + "],\n";
        out +=
            "        encoding: OutputEncoding::" + pascal_case(encoding_text(c.encoding)) + ",\n";
        out += "        mode: OutputMode::" + pascal_case(mode_text(c.mode)) + ",\n";
        out += "        type_name: " + literal(c.type_name) + ",\n";
        out += c.schema ? "        schema: Some(" + literal(*c.schema) + "),\n"
                        : "        schema: None,\n";
        out += "    },\n";
      }
      out += "];\n\n";
    }
    out += kParseOutput;
  }
  Declarations declared;
  walk_commands(spec.root, {}, {},
                [&](const CommandSpec& c, const CommandPath& path, const ArgList& inherited) {
                  render_command(spec.root, c, path, inherited, declared, out);
                });
  if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0) out.pop_back();
  return out;
}

}  // namespace

std::string rust_file_name(const RustOptions& options, const std::string& program) {
  return snake_case(options.module_name ? *options.module_name : program) + ".rs";
}

std::vector<GeneratedFile> build_rust_files(const RustOptions& options, const BindingSpec& spec) {
  std::string text = render_rust_file(options, spec);
  return {GeneratedFile{rust_file_name(options, spec.program), std::move(text)}};
}

}  // namespace vorn::binding_generator
