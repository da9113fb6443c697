/*
 * Turns a JSON value into the short phrase that an error message uses for what was found. The
 * overloads for whole values share one template that switches on the stored type and passes
 * scalars to the per-type functions, so both entrances word a value alike.
 */
#include "mcp/unexpected.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/debug_text.hpp"

namespace vorn::mcp {

namespace {

// A template because json and ordered_json are distinct types; they share the value_t enumeration,
// so one set of case labels serves both.
template <typename Json>
std::string render(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return unexpected_boolean(v.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return unexpected_integer(v.template get<std::int64_t>());
    // Kept apart from the signed case because an unsigned value may exceed the int64 range.
    case nlohmann::json::value_t::number_unsigned:
      return unexpected_unsigned(v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return unexpected_float(v.template get<double>());
    case nlohmann::json::value_t::string:
      return unexpected_string(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::array:
      return "sequence";
    // Reached by the library's remaining kinds, such as binary.
    default:
      return "value";
  }
}

}  // namespace

std::string unexpected_integer(std::int64_t value) {
  return fmt::format("integer `{}`", value);
}

std::string unexpected_unsigned(std::uint64_t value) {
  return fmt::format("integer `{}`", value);
}

std::string unexpected_float(double value) {
  // 1000.0 formats as "1000" and gains ".0" below, while 1.5 and 1e+20 already show a point or an
  // exponent. Infinity and NaN stay as they are.
  std::string text = fmt::format("{}", value);
  // A whole number still reads as a floating-point one: 1000.0, not 1000.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return fmt::format("floating point `{}`", text);
}

std::string unexpected_string(std::string_view value) {
  return "string " + util::debug_quote(value);
}

std::string unexpected_boolean(bool value) {
  return fmt::format("boolean `{}`", value);
}

std::string unexpected_value(const nlohmann::json& value) {
  return render(value);
}

std::string unexpected_value(const nlohmann::ordered_json& value) {
  return render(value);
}

}  // namespace vorn::mcp
