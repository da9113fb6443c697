# The program's code as a stack of static libraries, one per floor. Each
# library names the floors below it that it uses, and sees the headers of those
# floors alone: every floor publishes its headers through a folder of links of
# its own (build/layers/<floor>/), and a library's include path is made of the
# folders of the floors it links. An include that reaches up (or sideways, into
# a floor not linked) therefore fails to compile, and a call into such a floor
# fails to link; the picture in docs/ARCHITECTURE.md holds because the build
# holds it.
#
#   vorn_layer(NAME
#     DIRS <folder>...          every .cpp/.hpp/.h directly in these folders
#     TREES <folder>...         ... and in their subfolders
#     EXCLUDE <file>...         files of the folders above that belong to no floor
#     DEPENDS <floor>...)       the floors below that this one uses
#
# A floor is made of whole folders, not of some of the files of one (EXCLUDE
# leaves out only what is no floor's, as the BlueZ module): a folder split into
# floors gives each of them a subfolder. Folders and files are given relative
# to the source root; a header's include name is its path below src/ or libs/.
#
# A quoted include is looked up beside the including file first, so
# `#include "../mcp/protocol.hpp"` or `"tools/perf.hpp"` finds a real source
# file past the links above. Each floor therefore also writes down what it owns
# and what it uses (build/layers/<floor>.floor: the floors it links, then its
# files), and the test `build.floors` (tests/floors/check_includes.py) checks
# every header each object was compiled with, as the compiler reported it,
# against its floor and the floors below.

set(VORN_LAYERS_DIR ${CMAKE_BINARY_DIR}/layers)
# Links made by an earlier configure may name files that moved or went away.
file(REMOVE_RECURSE ${VORN_LAYERS_DIR})

function(vorn_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "" "DIRS;TREES;EXCLUDE;DEPENDS")
  set(files "")
  foreach(dir IN LISTS L_DIRS)
    file(GLOB found CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.hpp ${CMAKE_SOURCE_DIR}/${dir}/*.h)
    list(APPEND files ${found})
  endforeach()
  foreach(dir IN LISTS L_TREES)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.hpp ${CMAKE_SOURCE_DIR}/${dir}/*.h)
    list(APPEND files ${found})
  endforeach()
  foreach(file IN LISTS L_EXCLUDE)
    list(REMOVE_ITEM files ${CMAKE_SOURCE_DIR}/${file})
  endforeach()
  list(REMOVE_DUPLICATES files)

  set(sources "")
  set(headers_root ${VORN_LAYERS_DIR}/${name})
  foreach(file IN LISTS files)
    if(file MATCHES "\\.cpp$")
      list(APPEND sources ${file})
    else()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
      string(REGEX REPLACE "^(src|libs)/" "" include_name "${rel}")
      get_filename_component(link_dir ${headers_root}/${include_name} DIRECTORY)
      file(MAKE_DIRECTORY ${link_dir})
      file(CREATE_LINK ${file} ${headers_root}/${include_name} SYMBOLIC)
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${headers_root})
  list(JOIN L_DEPENDS " " depends_line)
  list(JOIN files "\n" files_text)
  file(WRITE ${VORN_LAYERS_DIR}/${name}.floor "${depends_line}\n${files_text}\n")

  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${headers_root})
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS} ${VORN_OPT})
  target_link_libraries(${name} PUBLIC ${L_DEPENDS} vorn_deps)
  # One precompiled header for every floor: they share their flags.
  if(name STREQUAL "vorn_util")
    target_precompile_headers(${name} PRIVATE
      <string> <vector> <map> <optional> <memory> <functional> <fmt/format.h>)
  else()
    target_precompile_headers(${name} REUSE_FROM vorn_util)
  endif()
  if((VORN_SANITIZE OR VORN_BATCH_FLOORS) AND NOT name IN_LIST vorn_unbatched_floors)
    vorn_batch_floor_sources(${name})
  endif()
  set(VORN_LAYER_TARGETS ${VORN_LAYER_TARGETS} ${name} PARENT_SCOPE)
endfunction()

# The sanitized build (VORN_SANITIZE) and CI's (VORN_BATCH_FLOORS) compile
# each floor's files 16 at a time (CMake's unity build): every file emits its
# own copy of the templates it uses (with the sanitizers, instrumented), and a
# batch emits them once. Developers' builds keep one object per file, so an
# edit recompiles one file.
#
# A batch is one translation unit, so the names a file gives at file scope,
# anonymous namespaces included, are unique in its floor: where several files
# of a floor log, each one's target is named after the file (kHttpLog), and a
# helper two files would share is written once in a header of the floor. A new clash fails the sanitized build
# with a redefinition or an ambiguous call.
# The bindings are not part of the sanitized build's targets, and their files
# share many names (each language's helpers: kHeader, literal,
# render_argument): they stay a file at a time, in every build.
set(vorn_unbatched_floors vorn_bindings)
function(vorn_batch_floor_sources target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  # A class of a header whose member has a type of a file's anonymous
  # namespace is fine in that file alone; in a batch GCC warns about it.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
