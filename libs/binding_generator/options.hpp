// Settings of the target generators, read from the `generate-binding`
// command line.
#pragma once

#include <optional>
#include <string>

namespace vorn::binding_generator {

// Plain per-language settings that the generators take by const reference, where each default
// leaves a name unset or an extra switched off.
enum class ZodMode { None, Validate, SchemasOnly };

struct TypeScriptOptions {
  std::optional<std::string> module_name;
  bool node = false;
  bool output_contracts = false;
  ZodMode zod = ZodMode::None;
};

struct PythonOptions {
  std::optional<std::string> module_name;
  std::optional<std::string> namespace_name;
  bool output_contracts = false;
};

struct RustOptions {
  // Falls back to the program's name; either is snake-cased before ".rs" is added.
  std::optional<std::string> module_name;
  // Also emits `parse_output`, and an empty `OUTPUT_CONTRACTS` when the spec has none.
  bool output_contracts = false;
};

struct KotlinOptions {
  std::optional<std::string> module_name;
  std::optional<std::string> package_name;
  bool output_contracts = false;
};

}  // namespace vorn::binding_generator
