// The reference texts, compiled in as they are (see cmake/api_refs.cmake for
// where they come from).
#include "knowledge/api_refs.hpp"
#include "util/embedded_text.hpp"

VORN_EMBED_TEXT(vorn_api_ref_unity, VORN_API_REF_UNITY);
VORN_EMBED_TEXT(vorn_api_ref_unreal_ue4, VORN_API_REF_UNREAL_UE4);
VORN_EMBED_TEXT(vorn_api_ref_unreal_ue5, VORN_API_REF_UNREAL_UE5);

namespace vorn::knowledge::api_refs {

std::string_view embedded_api_ref_text(ApiRefEngine engine) {
  switch (engine) {
    case ApiRefEngine::Unity:
      return embedded_text(vorn_api_ref_unity, vorn_api_ref_unity_end);
    case ApiRefEngine::UnrealUe4:
      return embedded_text(vorn_api_ref_unreal_ue4, vorn_api_ref_unreal_ue4_end);
    case ApiRefEngine::UnrealUe5:
      return embedded_text(vorn_api_ref_unreal_ue5, vorn_api_ref_unreal_ue5_end);
  }
  return {};
}

}  // namespace vorn::knowledge::api_refs
