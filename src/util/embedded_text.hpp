// Texts kept as files of their own in the source tree (completion scripts, the
// editor script, reference texts) and compiled in as they are: the assembler
// copies the file that the build names into read-only data between two
// symbols, so the text is never re-quoted as C++.
//
// In one .cpp, at global scope:
//   VORN_EMBED_TEXT(vorn_some_text, VORN_SOME_TEXT_PATH)
// where the build defines VORN_SOME_TEXT_PATH (cmake/embed.cmake), then
// vorn::embedded_text(vorn_some_text, vorn_some_text_end) is the text.
#pragma once

#include <cstddef>
#include <string_view>

#define VORN_EMBED_TEXT(symbol, path)     \
  __asm__(                                \
      ".section .rodata\n"                \
      ".global " #symbol "\n" #symbol     \
      ":\n"                               \
      ".incbin \"" path                   \
      "\"\n"                              \
      ".global " #symbol "_end\n" #symbol \
      "_end:\n"                           \
      ".byte 0\n"                         \
      ".previous\n");                     \
  extern "C" const char symbol[];         \
  extern "C" const char symbol##_end[]

namespace vorn {

inline std::string_view embedded_text(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace vorn
