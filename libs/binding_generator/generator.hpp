// The hidden `generate-binding` command: its definition, the dispatch to the
// chosen target and one writer per target.
#pragma once

#include <filesystem>
#include <string>

#include "binding_generator/options.hpp"
#include "cli/command.hpp"
#include "cli/matches.hpp"

namespace vorn::binding_generator {

// The tree handed to run_binding_generator lacks this command, so the generated bindings hold no
// entry for the generator itself.
cli::Command generate_binding_command();

// Runs the chosen target over `tree` (a tree without `generate-binding`);
// returns the main generated path that start-up prints after "generated ".
// Throws vorn::Error or the operating system's error.
std::string run_binding_generator(const cli::Command& tree, const std::string& program,
                                  const cli::ArgMatches& matches);

// The writers take the same inputs after their options: the command tree, the program name and the
// output directory. In the command model, `include_hidden` false leaves out hidden arguments, and
// a hidden command together with everything below it.
std::filesystem::path write_typescript_bindings(const TypeScriptOptions& options,
                                                const cli::Command& tree,
                                                const std::string& program,
                                                const std::filesystem::path& output_dir,
                                                bool include_hidden);
// Shares TypeScriptOptions with the TypeScript writer, so a field added there for one target
// reaches both.
std::filesystem::path write_tyra_bindings(const TypeScriptOptions& options,
                                          const cli::Command& tree, const std::string& program,
                                          const std::filesystem::path& output_dir,
                                          bool include_hidden);

std::filesystem::path write_rust_bindings(const RustOptions& options, const cli::Command& tree,
                                          const std::string& program,
                                          const std::filesystem::path& output_dir,
                                          bool include_hidden);
// kotlin_file_name supplies the file's name: program `my-tool` gives `MyToolBindings.kt`, while
// module name `api` in the options gives `Api.kt`.
std::filesystem::path write_kotlin_bindings(const KotlinOptions& options, const cli::Command& tree,
                                            const std::string& program,
                                            const std::filesystem::path& output_dir,
                                            bool include_hidden);
std::filesystem::path write_python_module(const PythonOptions& options, const cli::Command& tree,
                                          const std::string& program,
                                          const std::filesystem::path& output_dir,
                                          bool include_hidden);
// Has the same parameters as write_python_module, so only the function name tells the two apart at
// a call, and swapping them still compiles.
std::filesystem::path write_python_package(const PythonOptions& options,
                                           const cli::Command& tree, const std::string& program,
                                           const std::filesystem::path& output_dir,
                                           bool include_hidden);

}  // namespace vorn::binding_generator
