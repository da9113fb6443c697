// Hexadecimal text of bytes, both ways.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vorn::util {

class HexError : public Error {
 public:
  using Error::Error;
};

// Lower-case, two digits a byte.
std::string hex_encode(std::string_view bytes);
// Two digits a byte, either case. Throws HexError ("Odd number of digits",
// "Invalid character 'x' at position N").
std::string hex_decode(std::string_view text);

}  // namespace vorn::util
