/*
 * Pins the wording that unexpected_value gives JSON values, from a table of JSON text and expected
 * rendering.
 */
#include "mcp/unexpected.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorn::mcp {
namespace {

TEST(UnexpectedValue, Renderings) {
  // Scalars carry their value, containers just their kind. A point or an exponent makes a number
  // floating point, so 1e3 renders as `1000.0`.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"42", "integer `42`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"5.0", "floating point `5.0`"},
      {"1e3", "floating point `1000.0`"},
      {"-1.5", "floating point `-1.5`"},
      {"1e300", "floating point `1e+300`"},
      {R"("10")", R"(string "10")"},
      {R"("a\"b\\c\td\n\u0000\u0001\u007f é")", R"(string "a\"b\\c\td\n\0\u{1}\u{7f} é")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, rendering] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(unexpected_value(nlohmann::json::parse(text)), rendering);
    // ordered_json is a separate type, hence the second call.
    EXPECT_EQ(unexpected_value(nlohmann::ordered_json::parse(text)), rendering);
  }
}

}  // namespace
}  // namespace vorn::mcp
