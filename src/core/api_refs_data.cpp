// The reference texts, compiled in as they are (see cmake/api_refs.cmake for
// where they come from). The assembler copies each file into read-only data
// between two symbols.
#include "core/api_refs.hpp"

// The end symbol comes before the zero byte, so end minus start is the text's length without the
// terminator. The closing .previous returns to the section that was active before; without it,
// whatever the compiler emits next would land in .rodata.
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
      ".previous\n")

VORN_EMBED_TEXT(vorn_api_ref_unity, VORN_API_REF_UNITY);
VORN_EMBED_TEXT(vorn_api_ref_unreal_ue4, VORN_API_REF_UNREAL_UE4);
VORN_EMBED_TEXT(vorn_api_ref_unreal_ue5, VORN_API_REF_UNREAL_UE5);

// Declared as arrays, not pointers: the symbol's address is the text itself, whereas a pointer
// would take the first bytes of the text for an address.
extern "C" const char vorn_api_ref_unity[];
extern "C" const char vorn_api_ref_unity_end[];
extern "C" const char vorn_api_ref_unreal_ue4[];
extern "C" const char vorn_api_ref_unreal_ue4_end[];
extern "C" const char vorn_api_ref_unreal_ue5[];
extern "C" const char vorn_api_ref_unreal_ue5_end[];

namespace vorn::core::api_refs {

// Returns a view straight into the read-only data, so nothing is copied and the view stays valid
// for the whole run.
std::string_view embedded_api_ref_text(ApiRefEngine engine) {
  switch (engine) {
    case ApiRefEngine::Unity:
      return {vorn_api_ref_unity,
              static_cast<std::size_t>(vorn_api_ref_unity_end - vorn_api_ref_unity)};
    case ApiRefEngine::UnrealUe4:
      return {vorn_api_ref_unreal_ue4,
              static_cast<std::size_t>(vorn_api_ref_unreal_ue4_end - vorn_api_ref_unreal_ue4)};
    case ApiRefEngine::UnrealUe5:
      return {vorn_api_ref_unreal_ue5,
              static_cast<std::size_t>(vorn_api_ref_unreal_ue5_end - vorn_api_ref_unreal_ue5)};
  }
  // Reached just for a value outside the three enumerators; the result is then an empty view.
  return {};
}

}  // namespace vorn::core::api_refs
