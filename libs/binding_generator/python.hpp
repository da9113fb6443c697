// The Python target: one module, or a package with one module per command.
// Frozen keyword-only dataclasses, builders of the argument tuple and
// `CommandInvocation` constructors over the standard library.
#pragma once

#include <string>
#include <vector>

#include "binding_generator/files.hpp"
#include "binding_generator/model.hpp"
#include "binding_generator/options.hpp"

namespace vorn::binding_generator {

std::string python_snake_name(std::string_view text);
std::string python_module_file_name(const PythonOptions& options, const std::string& program);
std::string python_package_name(const PythonOptions& options, const std::string& program);

std::vector<GeneratedFile> build_python_module_files(const PythonOptions& options,
                                                     const BindingSpec& spec);
std::vector<GeneratedFile> build_python_package_files(const PythonOptions& options,
                                                      const BindingSpec& spec);

}  // namespace vorn::binding_generator
