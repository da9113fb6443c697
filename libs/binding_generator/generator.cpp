/*
 * Declares the `generate-binding` command and carries out the subcommand the user picked. The
 * parsed matches become options for one language, and the matching writer passes its file name and
 * builder to a shared template, which turns the command tree into a spec, the spec into texts in
 * memory, and the texts into files. Building ends before writing begins, so a builder that throws
 * leaves the output directory untouched. Argument ids and subcommand names are plain strings used
 * both in the declarations and in the lookups, so a rename must be made on both sides.
 */
#include "binding_generator/generator.hpp"

#include <fmt/format.h>

#include "binding_generator/files.hpp"
#include "binding_generator/model.hpp"
#include "binding_generator/kotlin.hpp"
#include "binding_generator/python.hpp"
#include "binding_generator/rust.hpp"
#include "binding_generator/typescript.hpp"
#include "util/error.hpp"

namespace vorn::binding_generator {

namespace fs = std::filesystem;

namespace {

// Serves both as the declared default of `--path` and as the fallback in output_dir, which keeps
// the two equal.
constexpr const char* kDefaultOutputDir = "target/generated";

// Options that every language accepts. The first string of each is the id the matches are asked
// for, and the dashed one is what the user types.
std::vector<cli::Arg> common_options() {
  std::vector<cli::Arg> args;
  args.push_back(cli::Arg::option("path", 'o', "path", "DIR", "Output directory")
                     .with_default(kDefaultOutputDir));
  args.push_back(cli::Arg::option("module_name", std::nullopt, "module-name", "NAME",
                                  "Generated file stem or package name"));
  args.push_back(cli::Arg::flag("output_contracts", std::nullopt, "output-contracts",
                                "Emit output-contract metadata and parser helpers")
                     .with_conflict("no_output_contracts"));
  args.push_back(cli::Arg::flag("no_output_contracts", std::nullopt, "no-output-contracts",
                                "Omit output-contract metadata and parser helpers"));
  args.push_back(cli::Arg::flag(
      "include_hidden", std::nullopt, "include-hidden",
      "Include hidden subcommands and args in the generated bindings. Use for 1st-party callers "
      "that need to invoke hidden surfaces (e.g. Vexa-internal tools embedded in a public CLI)."));
  return args;
}

// Starts each language's subcommand with its own copy of the common options, so
// run_binding_generator can read those before it knows which language was picked.
cli::Command target(const char* name, const char* about) {
  cli::Command cmd(name);
  cmd.with_about(about);
  for (auto& a : common_options()) cmd.with_arg(std::move(a));
  return cmd;
}

// The two JavaScript-family subcommands take the same flags and differ only in their help texts,
// which is why typescript_options can read either one's matches.
cli::Command typescript_like(const char* name, const char* about, const char* schemas_help) {
  return target(name, about)
      .with_arg(cli::Arg::flag("zod", std::nullopt, "zod",
                               "Emit Zod schemas and validate builders with Schema.parse")
                    .with_conflict("zod_schemas"))
      .with_arg(cli::Arg::flag("zod_schemas", std::nullopt, "zod-schemas", schemas_help))
      .with_arg(cli::Arg::flag("node", std::nullopt, "node", "Emit Node child_process helpers"));
}

TypeScriptOptions typescript_options(const cli::ArgMatches& m, bool output_contracts) {
  TypeScriptOptions o;
  o.output_contracts = output_contracts;
  o.module_name = m.get_one("module_name");
  o.node = m.get_flag("node");
  // `--zod` gives Validate, `--zod-schemas` alone gives SchemasOnly and neither gives None. The
  // declared conflict should keep both from arriving together; if they did, Validate would win,
  // being tested first.
  o.zod = m.get_flag("zod")           ? ZodMode::Validate
          : m.get_flag("zod_schemas") ? ZodMode::SchemasOnly
                                      : ZodMode::None;
  return o;
}

fs::path output_dir(const cli::ArgMatches& m) {
  return fs::path(m.get_one("path").value_or(kDefaultOutputDir));
}

// `build` takes the spec and returns the files with paths relative to `dir`. `main_file` is used
// only for the returned path and is not compared with the files built, so the naming function a
// caller uses must agree with its builder.
template <typename Build>
fs::path write_bindings(const cli::Command& tree, const std::string& program,
                        const fs::path& dir, bool include_hidden, const std::string& main_file,
                        Build&& build) {
  // Hidden commands and arguments are decided on here, once for all languages; the builders are
  // not handed the flag.
  const BindingSpec spec = build_binding_spec(tree, program, include_hidden);
  const std::vector<GeneratedFile> files = build(spec);
  // Throws on a path that leaves `dir` or on a failed write, in which case no path is returned,
  // though earlier files may already be in place.
  write_generated_files(dir, files);
  return dir / main_file;
}

}  // namespace

// Each subcommand added here needs a branch of the same name in run_binding_generator; without one
// it parses and then ends in the "unsupported" error.
cli::Command generate_binding_command() {
  cli::Command cmd("generate-binding");
  cmd.with_about("Generate typed client bindings for this CLI").needs_subcommand();
  cmd.hidden = true;
  cmd.with_subcommand(typescript_like("typescript", "Generate TypeScript bindings",
                                      "Emit Zod schemas and inferred types without builder "
                                      "validation"));
  cmd.with_subcommand(typescript_like("tyra",
                                      "Generate JavaScript bindings annotated with Tyra types",
                                      "Emit Zod schemas without builder validation"));
  // The id "package" belongs to the flag typed as `--full-module`, with `--package` as a hidden
  // alias, so either spelling sets what get_flag("package") reads.
  cmd.with_subcommand(
      target("python", "Generate Python bindings")
          .with_arg(cli::Arg::option("namespace", std::nullopt, "namespace", "NAME",
                                     "Namespace class to expose generated functions as static "
                                     "methods"))
          .with_arg(cli::Arg::flag("package", std::nullopt, "full-module",
                                   "Emit a package layout with one module per command")
                        .with_hidden_alias("package")));
  cmd.with_subcommand(target("rust", "Generate Rust bindings"));
  // Here `--package` takes a value and is stored under "package_name", unlike Python's flag of the
  // same spelling.
  cmd.with_subcommand(target("kotlin", "Generate Kotlin/JVM bindings")
                          .with_arg(cli::Arg::option("package_name", std::nullopt, "package",
                                                     "NAME", "Kotlin package declaration")));
  return cmd;
}

fs::path write_rust_bindings(const RustOptions& options, const cli::Command& tree,
                             const std::string& program, const fs::path& dir, bool include_hidden) {
  // The lambda may hold `options` by reference because write_bindings calls it before returning
  // and does not keep it. The other writers rely on the same.
  return write_bindings(tree, program, dir, include_hidden, rust_file_name(options, program),
                        [&](const BindingSpec& spec) { return build_rust_files(options, spec); });
}

fs::path write_kotlin_bindings(const KotlinOptions& options, const cli::Command& tree,
                               const std::string& program, const fs::path& dir,
                               bool include_hidden) {
  return write_bindings(tree, program, dir, include_hidden, kotlin_file_name(options, program),
                        [&](const BindingSpec& spec) { return build_kotlin_files(options, spec); });
}

fs::path write_python_module(const PythonOptions& options, const cli::Command& tree,
                             const std::string& program, const fs::path& dir, bool include_hidden) {
  return write_bindings(tree, program, dir, include_hidden,
                        python_module_file_name(options, program),
                        [&](const BindingSpec& spec) { return build_python_module_files(options, spec); });
}

fs::path write_python_package(const PythonOptions& options, const cli::Command& tree,
                              const std::string& program, const fs::path& dir,
                              bool include_hidden) {
  // The path returned is the package name below `dir`, not one of the module files: a package
  // named `client` under `out` gives `out/client`.
  return write_bindings(tree, program, dir, include_hidden, python_package_name(options, program),
                        [&](const BindingSpec& spec) { return build_python_package_files(options, spec); });
}

fs::path write_typescript_bindings(const TypeScriptOptions& options, const cli::Command& tree,
                                   const std::string& program, const fs::path& dir,
                                   bool include_hidden) {
  return write_bindings(tree, program, dir, include_hidden, typescript_file_name(options, program),
                        [&](const BindingSpec& spec) { return build_typescript_files(options, spec); });
}

// Takes the same options type as the TypeScript writer; only the naming function and the builder
// differ.
fs::path write_tyra_bindings(const TypeScriptOptions& options, const cli::Command& tree,
                             const std::string& program, const fs::path& dir,
                             bool include_hidden) {
  return write_bindings(tree, program, dir, include_hidden, tyra_file_name(options, program),
                        [&](const BindingSpec& spec) { return build_tyra_files(options, spec); });
}

std::string run_binding_generator(const cli::Command& tree, const std::string& program_name,
                                  const cli::ArgMatches& matches) {
  const std::string program = program_name;
  const std::string* name = matches.subcommand_name();
  // This check must come before subcommand_matches() is dereferenced below.
  if (!name) throw Error("missing binding generator subcommand");
  const cli::ArgMatches& m = *matches.subcommand_matches();
  // Read from the subcommand's matches, not the outer ones, because the common options are
  // declared on each language. Contracts stay off unless `--output-contracts` is given.
  const bool contracts = m.get_flag("output_contracts");
  const std::optional<std::string> module_name = m.get_one("module_name");
  fs::path written;
  if (*name == "typescript" || *name == "tyra") {
    const TypeScriptOptions options = typescript_options(m, contracts);
    const fs::path dir = output_dir(m);
    const bool hidden = m.get_flag("include_hidden");
    written = *name == "typescript" ? write_typescript_bindings(options, tree, program, dir, hidden)
                                    : write_tyra_bindings(options, tree, program, dir, hidden);
  } else if (*name == "python") {
    // The values are matched by position, and module name and namespace have the same type, so
    // swapping them would still compile and quietly exchange their meaning.
    const PythonOptions options{module_name, m.get_one("namespace"), contracts};
    const fs::path dir = output_dir(m);
    const bool hidden = m.get_flag("include_hidden");
    written = m.get_flag("package") ? write_python_package(options, tree, program, dir, hidden)
                                    : write_python_module(options, tree, program, dir, hidden);
  } else if (*name == "rust") {
    const RustOptions options{module_name, contracts};
    written = write_rust_bindings(options, tree, program, output_dir(m), m.get_flag("include_hidden"));
  } else if (*name == "kotlin") {
    // Position matters here too: module name first, then the Kotlin package declaration, both
    // optional strings.
    const KotlinOptions options{module_name, m.get_one("package_name"), contracts};
    written =
        write_kotlin_bindings(options, tree, program, output_dir(m), m.get_flag("include_hidden"));
  } else {
    throw Error(fmt::format("unsupported binding generator `{}`", *name));
  }
  // The path keeps the form of the output directory: without `--path` it is relative and begins
  // with `target/generated`.
  return written.string();
}

}  // namespace vorn::binding_generator
