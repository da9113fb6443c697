// The TypeScript target and its twin, JavaScript annotated with Tyra types:
// per command an argument record and a builder of the program's argument
// vector, optionally Zod schemas, Node child-process helpers and the
// output-contract block.
#pragma once

#include <string>
#include <vector>

#include "binding_generator/files.hpp"
#include "binding_generator/model.hpp"
#include "binding_generator/options.hpp"

namespace vorn::binding_generator {

std::string typescript_file_name(const TypeScriptOptions& options, const std::string& program);
std::string tyra_file_name(const TypeScriptOptions& options, const std::string& program);

// Throw the name-collision error before producing any text.
std::vector<GeneratedFile> build_typescript_files(const TypeScriptOptions& options,
                                                  const BindingSpec& spec);
std::vector<GeneratedFile> build_tyra_files(const TypeScriptOptions& options,
                                            const BindingSpec& spec);

// The Tyra type declarations of the contracts' JSON Schemas.
std::string render_contract_types(const std::vector<OutputContractSpec>& contracts);

}  // namespace vorn::binding_generator
