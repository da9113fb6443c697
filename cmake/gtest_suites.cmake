# Registers a GoogleTest executable with CTest one entry per test suite, and
# per parameter value for value-parameterised suites. An entry is named by a
# prefix and its --gtest_filter: `unit:Parser.*`, `e2e:Backends/TerminalShell.*/Cli`,
# so `vorn_unit_tests --gtest_filter='Parser.*'` repeats the first. One process runs a
# whole suite, so what a suite sets up once per process (the device harness's
# adb server) is shared by its tests; the output of a failed entry names the
# failed tests as GoogleTest prints them. The entries of suites named
# "...AsRoot", whose tests only root may run, show as skipped when those tests
# skipped for want of root (tests/support/as_root.hpp).
#
# The suites are listed when CTest runs (as gtest_discover_tests does with
# DISCOVERY_MODE PRE_TEST), so a build never runs the test executable.
#
# A test leaves nothing behind: the entries of one executable share a
# temporary folder of their own (TMPDIR), which the entry
# `<target>.temporary_folder` makes afresh before them and
# `<target>.temporary_folder_left_empty` checks after them: it fails naming
# whatever they left there, and removes the folder. Nor does a test reach the
# machine's own adb server: the entries get an adb server port of their own,
# and `<target>.no_adb_server_left` fails when a server was left there.
#
# A suite whose tests together wait longer than an entry should is given a
# number of parts (PARTS suite=N, the suite as its filter names it, e.g.
# Backends/AdbCommands): N entries `<filter>#i/N`, each running every N-th of
# its tests (GoogleTest's GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX, which
# repeat an entry by hand too), so that CTest runs them side by side.
#
#   vorn_add_gtest_suites(TARGET PREFIX p [LABELS l...] [TIMEOUT s] [ENVIRONMENT VAR=value...]
#                         [PARTS suite=N...])
set(VORN_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/gtest_suites_discover.cmake)

# The temporary folder of a test program's entries and its two entries (also
# for entries registered otherwise, as the fuzz replays): sets `folder_var` to
# the folder and `fixture_var` to the fixture the entries require.
#   vorn_temporary_folder(TARGET folder_var fixture_var [LABELS l...])
function(vorn_temporary_folder target folder_var fixture_var)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "LABELS")
  # Under the system's temporary folder, where paths stay short enough for
  # the Unix sockets that tests make; one per build directory and executable.
  if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
    set(temporary_base "$ENV{TMPDIR}")
  else()
    set(temporary_base "/tmp")
  endif()
  string(MD5 build_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${build_hash}" 0 8 build_hash)
  set(temporary_folder "${temporary_base}/vorn-tests-${build_hash}-${target}")
  set(fixture "${target}.temporary_folder")
  # Found beside this file from whichever folder calls it.
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/temporary_folder.cmake)
  add_test(NAME ${fixture}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${temporary_folder} -DACTION=make -P ${script})
  add_test(NAME ${fixture}_left_empty
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${temporary_folder} -DACTION=check -P ${script})
  set_tests_properties(${fixture} PROPERTIES FIXTURES_SETUP ${fixture} LABELS "${arg_LABELS}")
  set_tests_properties(${fixture}_left_empty PROPERTIES FIXTURES_CLEANUP ${fixture} LABELS "${arg_LABELS}")
  set(${folder_var} "${temporary_folder}" PARENT_SCOPE)
  set(${fixture_var} "${fixture}" PARENT_SCOPE)
endfunction()

# No test reaches the adb server on the machine's own port (5037), where the
# user's headsets may be attached and which a developer's own server holds:
# every child of a group of entries gets a port of the group's own unless its
# test chose one, and a server left listening there fails the entry
# `<name>.no_adb_server_left` after the others (and is ended). Below the
# system's ephemeral ports, outside adb's emulator ports. Sets `port_var`.
#   vorn_private_adb_port(NAME fixture port_var [LABELS l...])
function(vorn_private_adb_port name fixture port_var)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "LABELS")
  string(MD5 port_hash "${CMAKE_BINARY_DIR}/${name}")
  string(SUBSTRING "${port_hash}" 0 4 port_hash)
  math(EXPR adb_port "0x${port_hash} % 10000 + 20000")
  add_test(NAME ${name}.no_adb_server_left
    COMMAND ${VORN_TEST_PYTHON} ${CMAKE_SOURCE_DIR}/tests/support/no_adb_server_left.py ${adb_port})
  set_tests_properties(${name}.no_adb_server_left PROPERTIES
    FIXTURES_CLEANUP ${fixture} LABELS "${arg_LABELS}")
  set(${port_var} ${adb_port} PARENT_SCOPE)
endfunction()

# The entries of this folder registered with add_test (the SDK client's runs,
# the simulator's own tests, the checks of the build) get a private adb
# server port as the GoogleTest entries do; an entry that names one in its
# ENVIRONMENT keeps it. Called once, after the folder's last add_test.
#   vorn_private_adb_port_for_folder(NAME)
function(vorn_private_adb_port_for_folder name)
  set(fixture ${name}.adb_port)
  vorn_private_adb_port(${name} ${fixture} adb_port)
  get_property(entries DIRECTORY PROPERTY TESTS)
  foreach(entry IN LISTS entries)
    if(entry STREQUAL "${name}.no_adb_server_left")
      continue()
    endif()
    get_test_property(${entry} ENVIRONMENT environment)
    if(NOT environment MATCHES "(^|;)ANDROID_ADB_SERVER_PORT=")
      set_property(TEST ${entry} APPEND PROPERTY ENVIRONMENT "ANDROID_ADB_SERVER_PORT=${adb_port}")
    endif()
    set_property(TEST ${entry} APPEND PROPERTY FIXTURES_REQUIRED ${fixture})
  endforeach()
endfunction()

function(vorn_add_gtest_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;TIMEOUT" "LABELS;ENVIRONMENT;PARTS")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  vorn_temporary_folder(${target} temporary_folder fixture LABELS ${arg_LABELS})
  list(APPEND arg_ENVIRONMENT "TMPDIR=${temporary_folder}")
  vorn_private_adb_port(${target} ${fixture} adb_port LABELS ${arg_LABELS})
  list(APPEND arg_ENVIRONMENT "ANDROID_ADB_SERVER_PORT=${adb_port}")

  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(VORN_SUITES_EXECUTABLE \"$<TARGET_FILE:${target}>\")
set(VORN_SUITES_OUTPUT \"${list_file}\")
set(VORN_SUITES_PREFIX \"${arg_PREFIX}\")
set(VORN_SUITES_LABELS \"${arg_LABELS}\")
set(VORN_SUITES_ENVIRONMENT \"${arg_ENVIRONMENT}\")
set(VORN_SUITES_PARTS \"${arg_PARTS}\")
set(VORN_SUITES_TIMEOUT \"${arg_TIMEOUT}\")
set(VORN_SUITES_FIXTURE \"${fixture}\")
set(VORN_SUITES_WORKING_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\")
if(NOT EXISTS \"${list_file}\" OR \"$<TARGET_FILE:${target}>\" IS_NEWER_THAN \"${list_file}\"
   OR \"${include_file}\" IS_NEWER_THAN \"${list_file}\"
   OR \"${VORN_GTEST_SUITES_SCRIPT}\" IS_NEWER_THAN \"${list_file}\")
  include(\"${VORN_GTEST_SUITES_SCRIPT}\")
endif()
include(\"${list_file}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
