// UTF-8 checks and lossy decoding of bytes that come from outside (files,
// child processes, the environment).
#pragma once

#include <string>
#include <string_view>

namespace vorn::util {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the code point's UTF-8 form.
void append_utf8(char32_t cp, std::string& out);

}  // namespace vorn::util
