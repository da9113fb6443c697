# The interpreters and compilers that check the generated bindings, chosen once
# when the build is configured and handed to the binding tests in their
# environment. Each is the one scripts/setup installs (Debian's, in /usr/bin)
# when that one runs, else the first of its name on PATH that runs: what comes
# first on PATH may be a toolchain manager's front end with no toolchain chosen
# for this HOME. Rust's edition 2024 needs a rustc newer than Debian's; its
# check takes the first rustc that runs and is new enough, and says it was
# skipped when there is none. Every one passed over is named, with the reason,
# in the configure output and in <var>_NOTE.
#
#   vorn_binding_checker(VAR name [MIN_VERSION v] [VERSION_ARGS args...])
function(vorn_binding_checker var name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "MIN_VERSION" "VERSION_ARGS")
  if(NOT arg_VERSION_ARGS)
    set(arg_VERSION_ARGS --version)
  endif()
  set(candidates /usr/bin/${name})
  string(REPLACE ":" ";" path_dirs "$ENV{PATH}")
  foreach(dir IN LISTS path_dirs)
    if(dir)
      list(APPEND candidates "${dir}/${name}")
    endif()
  endforeach()

  set(found "")
  set(notes "")
  set(seen "")
  foreach(candidate IN LISTS candidates)
    if(NOT EXISTS "${candidate}" OR IS_DIRECTORY "${candidate}")
      continue()
    endif()
    # One program under two names (/bin is /usr/bin) is tried once; it runs by
    # the name found, which a toolchain manager's front end goes by.
    file(REAL_PATH "${candidate}" real)
    if("${real}" IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${real}")
    execute_process(COMMAND "${candidate}" ${arg_VERSION_ARGS}
      RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
    if(NOT result EQUAL 0)
      string(REGEX MATCH "[^\n]+" why "${err}\n${out}")
      if(NOT why)
        set(why "${result}")
      endif()
      string(APPEND notes "${candidate} does not run (${why}). ")
      continue()
    endif()
    if(arg_MIN_VERSION)
      string(REGEX MATCH "[0-9]+\\.[0-9]+(\\.[0-9]+)?" version "${out}\n${err}")
      if(NOT version OR version VERSION_LESS arg_MIN_VERSION)
        string(APPEND notes "${candidate} is ${name} ${version}, older than ${arg_MIN_VERSION}. ")
        continue()
      endif()
    endif()
    set(found "${candidate}")
    break()
  endforeach()

  if(NOT found)
    string(APPEND notes "No ${name}")
    if(arg_MIN_VERSION)
      string(APPEND notes " of ${arg_MIN_VERSION} or later")
    endif()
    string(APPEND notes " that runs is in /usr/bin or on PATH.")
  endif()
  string(STRIP "${notes}" notes)
  # The note travels in a CTest environment list, where ";" separates entries.
  string(REPLACE ";" "," notes "${notes}")
  if(found)
    message(STATUS "Binding checks: ${var} is ${found}")
  endif()
  if(notes)
    message(STATUS "Binding checks: ${notes}")
  endif()
  set(${var} "${found}" PARENT_SCOPE)
  set(${var}_NOTE "${notes}" PARENT_SCOPE)
endfunction()
