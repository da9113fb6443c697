# vorn_binding_checker (checkers.cmake) over stand-ins on PATH: a toolchain
# manager's front end that does not run, an old compiler and a new one.
#   cmake -DWORK=<empty folder to use> -P test_checkers.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/checkers.cmake)

set(name vorn-checked-rustc)
function(stand_in folder body)
  file(WRITE "${WORK}/${folder}/${name}" "#!/bin/sh\n${body}\n")
  file(CHMOD "${WORK}/${folder}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()

set(failures "")
macro(expect var expected)
  if(NOT "${${var}}" STREQUAL "${expected}")
    string(APPEND failures "\n${var}: \"${${var}}\"\n  expected \"${expected}\"")
  endif()
endmacro()

file(REMOVE_RECURSE "${WORK}")
stand_in(manager "echo 'error: no toolchain chosen for this HOME' >&2\nexit 1")
stand_in(old "echo 'rustc 1.63.0'")
stand_in(new "echo 'rustc 1.95.0 (59807616e 2026-04-14)'")
set(manager "${WORK}/manager/${name}")
set(old "${WORK}/old/${name}")
set(new "${WORK}/new/${name}")
set(manager_note "${manager} does not run (error: no toolchain chosen for this HOME).")

set(ENV{PATH} "${WORK}/manager:${WORK}/old:${WORK}/new")
vorn_binding_checker(ANY ${name})
expect(ANY "${old}")
expect(ANY_NOTE "${manager_note}")
vorn_binding_checker(RECENT ${name} MIN_VERSION 1.85)
expect(RECENT "${new}")
expect(RECENT_NOTE "${manager_note} ${old} is ${name} 1.63.0, older than 1.85.")

set(ENV{PATH} "${WORK}/manager:${WORK}/old")
vorn_binding_checker(NONE ${name} MIN_VERSION 1.85)
expect(NONE "")
expect(NONE_NOTE "${manager_note} ${old} is ${name} 1.63.0, older than 1.85. No ${name} of 1.85 or later that runs is in /usr/bin or on PATH.")

file(REMOVE_RECURSE "${WORK}")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
