# The API-reference texts compiled into the program. The repository ships small
# sample texts of the right structure (src/core/api_refs/); a release build
# points VORN_API_REFS_DIR at a folder holding the real unity.md,
# unreal_ue4.md and unreal_ue5.md. The texts' hashes go on the command line so
# that a changed text recompiles (and misses any compiler cache).
set(VORN_API_REFS_DIR "${CMAKE_SOURCE_DIR}/src/core/api_refs" CACHE PATH
  "Folder with the API-reference texts unity.md, unreal_ue4.md, unreal_ue5.md")
set(vorn_api_ref_defs "")
foreach(engine unity unreal_ue4 unreal_ue5)
  set(file "${VORN_API_REFS_DIR}/${engine}.md")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "API-reference text ${file} is missing")
  endif()
  file(SHA256 "${file}" hash)
  string(TOUPPER ${engine} upper)
  list(APPEND vorn_api_ref_defs "VORN_API_REF_${upper}=\"${file}\"" "VORN_API_REF_${upper}_SHA=${hash}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  list(APPEND vorn_api_ref_files "${file}")
endforeach()
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/core/api_refs_data.cpp PROPERTIES
  COMPILE_DEFINITIONS "${vorn_api_ref_defs}"
  OBJECT_DEPENDS "${vorn_api_ref_files}"
  SKIP_PRECOMPILE_HEADERS ON)
