# The code that short commands run at start, laid side by side. The kernel
# maps a program's code as it is first run, up to 64 KiB around each address
# it faults on; scattered among 7 MB of code, a start's functions cost a page
# fault (each several tens of microseconds here) for almost every one of
# them. cmake/start_order.txt names them (written by scripts/start-order,
# which runs the commands and records what they execute); the program is
# linked with a script that puts their sections, one per function, in one
# output section before the rest of the code. A name that no longer exists
# matches nothing, so a list behind the code only lays out less of it.
function(vorn_order_start_code target)
  set(names_file ${CMAKE_SOURCE_DIR}/cmake/start_order.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${names_file})
  file(STRINGS ${names_file} names REGEX "^[^#]")
  # The program's entry and the unwinder that every thrown exception runs
  # (the parser's help and version are thrown), whose objects hold all their
  # functions in one section, join them whole.
  set(sections "    *Scrt1.o(.text)\n    *libgcc_eh.a:unwind-dw2*.o(.text)\n")
  foreach(name IN LISTS names)
    string(APPEND sections "    *(.text.${name})\n")
  endforeach()
  set(script ${CMAKE_BINARY_DIR}/start_order.ld)
  file(CONFIGURE OUTPUT ${script} CONTENT [[
/* Made from cmake/start_order.txt by cmake/start_order.cmake. */
SECTIONS
{
  .text.start :
  {
@sections@  }
}
INSERT BEFORE .text;
]] @ONLY)
  target_link_options(${target} PRIVATE LINKER:-T,${script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
