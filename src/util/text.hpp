// Text helpers shared across modules: Unicode-aware lower-casing and UTF-8
// boundaries.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// Lower-cases every character (Unicode simple case mapping); invalid UTF-8
// bytes are kept as they are.
std::string unicode_lower(std::string_view text);

// The number of characters (code points) in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

}  // namespace vorn
