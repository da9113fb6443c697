# Registers a GoogleTest executable with CTest one entry per test suite, and
# per parameter value for value-parameterised suites. An entry is named by a
# prefix and its --gtest_filter: `unit:Parser.*`, `e2e:Backends/AdbCommands.*/Cli`,
# so `vorn_unit_tests --gtest_filter='Parser.*'` repeats the first. One process runs a
# whole suite, so what a suite sets up once per process (the device harness's
# adb server) is shared by its tests; the output of a failed entry names the
# failed tests as GoogleTest prints them.
#
# The suites are listed when CTest runs (as gtest_discover_tests does with
# DISCOVERY_MODE PRE_TEST), so a build never runs the test executable.
#
#   vorn_add_gtest_suites(TARGET PREFIX p [LABELS l...] [TIMEOUT s] [ENVIRONMENT VAR=value...])
set(VORN_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites_discover.cmake)

function(vorn_add_gtest_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;TIMEOUT" "LABELS;ENVIRONMENT")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(VORN_SUITES_EXECUTABLE \"$<TARGET_FILE:${target}>\")
set(VORN_SUITES_OUTPUT \"${list_file}\")
set(VORN_SUITES_PREFIX \"${arg_PREFIX}\")
set(VORN_SUITES_LABELS \"${arg_LABELS}\")
set(VORN_SUITES_ENVIRONMENT \"${arg_ENVIRONMENT}\")
set(VORN_SUITES_TIMEOUT \"${arg_TIMEOUT}\")
set(VORN_SUITES_WORKING_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\")
if(NOT EXISTS \"${list_file}\" OR \"$<TARGET_FILE:${target}>\" IS_NEWER_THAN \"${list_file}\"
   OR \"${include_file}\" IS_NEWER_THAN \"${list_file}\")
  include(\"${VORN_GTEST_SUITES_SCRIPT}\")
endif()
include(\"${list_file}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
