// How a reader names the JSON value it found where it expected another kind:
// "integer `5`", "string \"x\"", "map", "sequence". One rendering for every
// reader of the assistant server's JSON input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vorn::mcp {

std::string unexpected_integer(std::int64_t value);
std::string unexpected_unsigned(std::uint64_t value);
std::string unexpected_float(double value);
std::string unexpected_string(std::string_view value);
std::string unexpected_boolean(bool value);

// Any value: null, boolean, number, string, "map" or "sequence".
std::string unexpected_value(const nlohmann::json& value);
std::string unexpected_value(const nlohmann::ordered_json& value);

}  // namespace vorn::mcp
