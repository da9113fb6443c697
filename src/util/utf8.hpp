// UTF-8 checks and lossy decoding of bytes that come from outside (files,
// child processes, the environment).
#pragma once

#include <string>
#include <string_view>

namespace vorn::util {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// How many bytes of `bytes` utf8_lossy turns into the first `decoded` bytes
// of its text (`decoded` ending at one of its characters).
std::size_t utf8_lossy_source_length(std::string_view bytes, std::size_t decoded);

// Appends the code point's UTF-8 form.
void append_utf8(char32_t cp, std::string& out);

}  // namespace vorn::util
