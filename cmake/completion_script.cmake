# Writes what `PROGRAM completions SHELL` prints to OUTPUT (cmake/install.cmake);
# a run that fails leaves no file behind, so the next build tries again.
execute_process(COMMAND ${PROGRAM} completions ${SHELL}
  OUTPUT_FILE ${OUTPUT}.part RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.part)
  message(FATAL_ERROR "${PROGRAM} completions ${SHELL} failed (${status}): ${errors}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
