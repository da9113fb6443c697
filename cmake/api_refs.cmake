# The API-reference texts compiled into the program. The repository ships small
# sample texts of the right structure (src/knowledge/api_refs/); a release build
# points VORN_API_REFS_DIR at a folder holding the real unity.md,
# unreal_ue4.md and unreal_ue5.md.
set(vorn_api_refs_samples "${CMAKE_SOURCE_DIR}/src/knowledge/api_refs")
set(vorn_api_refs_help "Folder with the API-reference texts unity.md, unreal_ue4.md, unreal_ue5.md")
set(VORN_API_REFS_DIR "${vorn_api_refs_samples}" CACHE PATH "${vorn_api_refs_help}")
# A build folder configured before the samples moved keeps their old place in
# its cache: a folder of the source tree that is no longer there is that, and
# the samples are taken from where they are now.
string(FIND "${VORN_API_REFS_DIR}" "${CMAKE_SOURCE_DIR}/" vorn_api_refs_at)
if(vorn_api_refs_at EQUAL 0 AND NOT IS_DIRECTORY "${VORN_API_REFS_DIR}")
  set(VORN_API_REFS_DIR "${vorn_api_refs_samples}" CACHE PATH "${vorn_api_refs_help}" FORCE)
endif()
set(vorn_api_ref_texts "")
foreach(engine unity unreal_ue4 unreal_ue5)
  string(TOUPPER ${engine} upper)
  list(APPEND vorn_api_ref_texts VORN_API_REF_${upper} "${VORN_API_REFS_DIR}/${engine}.md")
endforeach()
vorn_embed_texts(${CMAKE_SOURCE_DIR}/src/knowledge/api_refs_data.cpp ${vorn_api_ref_texts})
