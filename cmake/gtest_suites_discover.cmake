# Run by CTest (see gtest_suites.cmake): lists the tests of one GoogleTest
# executable and writes one add_test per suite, and per parameter value for
# value-parameterised suites, to VORN_SUITES_OUTPUT.
execute_process(
  COMMAND "${VORN_SUITES_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${VORN_SUITES_WORKING_DIRECTORY}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${VORN_SUITES_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}${errors}")
endif()

# Suite lines end with "." and test lines are indented by two spaces; either
# may carry a comment ("# GetParam() = ...", "# TypeParam = ...") to drop.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(filters "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(suite AND line MATCHES "^  ([^ #]+)( +#.*)?$")
    set(test "${CMAKE_MATCH_1}")
    if(test MATCHES "/([^/]+)$")
      list(APPEND filters "${suite}.*/${CMAKE_MATCH_1}")
    else()
      list(APPEND filters "${suite}.*")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES filters)

# The suites of tests that only root may run are named "...AsRoot", and every
# test of such a suite skips when not run as root, saying so
# (tests/support/as_root.hpp): CTest takes that text for a skip in their
# entries alone. A skip matched in an entry hides a failure beside it, so no
# other entry gets it.
set(root_skip "skipped: this test needs root")
# A suite given a number of parts (VORN_SUITES_PARTS, "suite=N") is N entries,
# `<filter>#i/N`, each running every N-th of its tests through GoogleTest's
# own sharding (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX).
set(script "")
foreach(filter IN LISTS filters)
  string(REGEX REPLACE "\\.\\*.*$" "" suite "${filter}")
  set(parts 1)
  foreach(entry IN LISTS VORN_SUITES_PARTS)
    if(entry MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
      set(parts ${CMAKE_MATCH_2})
    endif()
  endforeach()
  set(skip "")
  if(filter MATCHES "AsRoot\\.")
    set(skip " SKIP_REGULAR_EXPRESSION [==[${root_skip}]==]")
  endif()
  foreach(part RANGE 1 ${parts})
    set(name "${VORN_SUITES_PREFIX}${filter}")
    set(environment "${VORN_SUITES_ENVIRONMENT}")
    set(cost "")
    if(parts GREATER 1)
      # A part of a suite that waits long still waits about 20 s: CTest
      # starts it before the short entries.
      set(cost " COST 20")
      string(APPEND name "#${part}/${parts}")
      math(EXPR index "${part} - 1")
      list(APPEND environment GTEST_TOTAL_SHARDS=${parts} GTEST_SHARD_INDEX=${index})
    endif()
    string(APPEND script
      "add_test([==[${name}]==] [==[${VORN_SUITES_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES"
      " WORKING_DIRECTORY [==[${VORN_SUITES_WORKING_DIRECTORY}]==]"
      " TIMEOUT ${VORN_SUITES_TIMEOUT}"
      " LABELS [==[${VORN_SUITES_LABELS}]==]"
      " FIXTURES_REQUIRED [==[${VORN_SUITES_FIXTURE}]==]"
      "${skip}${cost}"
      " ENVIRONMENT [==[${environment}]==])\n")
  endforeach()
endforeach()
file(WRITE "${VORN_SUITES_OUTPUT}" "${script}")
