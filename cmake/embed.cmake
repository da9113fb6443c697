# Texts compiled into one source file as they are (src/util/embedded_text.hpp):
#   vorn_embed_texts(<source> <MACRO> <file> [<MACRO> <file>]...)
# defines each MACRO as the file's path for that source alone and rebuilds it
# when a file changes. The assembler reads the files, which a compiler cache
# does not see: each file's hash goes on the command line too (and a changed
# file configures again to renew it), so a changed text misses the cache.
function(vorn_embed_texts source)
  set(definitions "")
  set(files "")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args macro file)
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "embedded text ${file} is missing")
    endif()
    file(SHA256 "${file}" hash)
    list(APPEND definitions "${macro}=\"${file}\"" "${macro}_SHA=${hash}")
    list(APPEND files "${file}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  endwhile()
  set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS ${definitions})
  set_property(SOURCE ${source} APPEND PROPERTY OBJECT_DEPENDS ${files})
  # The definitions differ from the precompiled header's.
  set_property(SOURCE ${source} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
endfunction()
