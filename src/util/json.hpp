// Strict JSON reading: one document, nothing after it, and no object that
// names a key twice (at any depth). Member order is kept.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"

namespace vorn::util {

class JsonError : public Error {
 public:
  using Error::Error;
};

// The JSON reader's error message without the reader's own error id in front
// ("[json.exception.parse_error.101] ").
std::string json_reader_message(std::string message);

// Throws JsonError with the reader's message: the position for syntax errors,
// "duplicate field `name`" for a repeated key.
nlohmann::ordered_json parse_json_strict(std::string_view text);

}  // namespace vorn::util
