# The temporary folder of a test program's CTest entries (see gtest_suites.cmake):
#   cmake -DFOLDER=dir -DACTION=make -P temporary_folder.cmake   makes it afresh, empty
#   cmake -DFOLDER=dir -DACTION=check -P temporary_folder.cmake  removes it, and fails naming
#                                                                what the tests left in it
if(ACTION STREQUAL "make")
  file(REMOVE_RECURSE "${FOLDER}")
  file(MAKE_DIRECTORY "${FOLDER}")
  return()
endif()

file(GLOB left LIST_DIRECTORIES true RELATIVE "${FOLDER}" "${FOLDER}/*" "${FOLDER}/.*")
list(REMOVE_ITEM left "." "..")
file(REMOVE_RECURSE "${FOLDER}")
if(left)
  list(JOIN left ", " listed)
  message(FATAL_ERROR "The tests left in their temporary folder ${FOLDER}: ${listed}")
endif()
