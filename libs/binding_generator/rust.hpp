// The Rust target: per command an argument struct, a builder of the argument
// vector and `CommandInvocation` constructors; standard library only.
#pragma once

#include <string>
#include <vector>

#include "binding_generator/files.hpp"
#include "binding_generator/model.hpp"
#include "binding_generator/options.hpp"

namespace vorn::binding_generator {

std::string rust_file_name(const RustOptions& options, const std::string& program);
std::vector<GeneratedFile> build_rust_files(const RustOptions& options, const BindingSpec& spec);

// The word that opens every generated defaults doc line.
inline constexpr const char* kParserWord = "vorn";

}  // namespace vorn::binding_generator
