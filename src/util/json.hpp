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

// Readers of records in outside JSON: the error for a value of the wrong kind
// ("invalid type: null, expected a string at `results[0].id`") and for a
// missing member ("missing field `name` at `$`").
JsonError json_type_error(const nlohmann::ordered_json& value, std::string_view expected,
                          std::string_view where);
JsonError json_missing_field(std::string_view key, std::string_view where);

}  // namespace vorn::util
