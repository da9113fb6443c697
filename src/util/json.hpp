// Strict JSON reading: one document, nothing after it, no object that names a
// key twice (at any depth), and no more than kMaxJsonDepth levels of objects
// and arrays. Member order is kept; reading takes time linear in the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"

namespace vorn::util {

class JsonError : public Error {
 public:
  using Error::Error;
};

inline constexpr std::size_t kMaxJsonDepth = 128;
// The JSON reader's error message without the reader's own error id in front
// ("[json.exception.parse_error.101] ").
std::string json_reader_message(std::string message);

// Throws JsonError with the reader's message: the position for syntax errors,
// "duplicate field `name`" for a repeated key, "nested deeper than 128
// levels" for a document too deep.
nlohmann::ordered_json parse_json_strict(std::string_view text);

// How a reader's failure text names a value of the wrong kind: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "map", "sequence".
std::string describe_json_value(const nlohmann::ordered_json& value);

}  // namespace vorn::util
