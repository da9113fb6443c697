# The API-reference texts compiled into the program. The repository ships small
# sample texts of the right structure (src/device/api_refs/); a release build
# points VORN_API_REFS_DIR at a folder holding the real unity.md,
# unreal_ue4.md and unreal_ue5.md.
set(VORN_API_REFS_DIR "${CMAKE_SOURCE_DIR}/src/device/api_refs" CACHE PATH
  "Folder with the API-reference texts unity.md, unreal_ue4.md, unreal_ue5.md")
set(vorn_api_ref_texts "")
foreach(engine unity unreal_ue4 unreal_ue5)
  string(TOUPPER ${engine} upper)
  list(APPEND vorn_api_ref_texts VORN_API_REF_${upper} "${VORN_API_REFS_DIR}/${engine}.md")
endforeach()
vorn_embed_texts(${CMAKE_SOURCE_DIR}/src/device/api_refs_data.cpp ${vorn_api_ref_texts})
