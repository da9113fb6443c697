// The Kotlin/JVM target: per command an argument class, a builder of the
// argument list and a `CommandInvocation` that starts the program through
// ProcessBuilder; standard library only.
#pragma once

#include <string>
#include <vector>

#include "binding_generator/files.hpp"
#include "binding_generator/model.hpp"
#include "binding_generator/options.hpp"

namespace vorn::binding_generator {

std::string kotlin_camel_case(std::string_view name);
std::string kotlin_file_name(const KotlinOptions& options, const std::string& program);
std::vector<GeneratedFile> build_kotlin_files(const KotlinOptions& options, const BindingSpec& spec);

}  // namespace vorn::binding_generator
