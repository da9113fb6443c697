# What `cmake --install` puts under its prefix (scripts/install, and
# scripts/package with the prefix /usr):
#   bin/vorn                                   the program, as built
#   lib/vorn/libvorn-bluez.so                  its BlueZ module, found there by
#                                              platform::companion_folder
#   share/bash-completion/completions/vorn     the completion scripts that
#   share/zsh/site-functions/_vorn             `vorn completions <shell>` prints
#   share/fish/vendor_completions.d/vorn.fish
#   share/man/man1/vorn.1.gz                   the manual page, made from the
#                                              command tree, compressed as
#                                              Debian's policy has pages
# Under /usr the zsh script goes to share/zsh/vendor-completions, the folder
# Debian's zsh reads for packages (it does not read /usr/share/zsh/site-functions).
# The completion scripts and the page are made when vorn is built, so they
# never lag its command tree. Nothing else is installed: not vorn-devtool, the
# test programs or the simulators.

set(vorn_installed ${CMAKE_BINARY_DIR}/installed)

# The page: a small program over the command tree writes it; gzip -9n leaves
# out the name and time, so the same page compresses to the same bytes.
find_program(VORN_GZIP gzip REQUIRED)
add_executable(vorn_man_page ${CMAKE_SOURCE_DIR}/cmake/man_page.cpp)
target_compile_options(vorn_man_page PRIVATE ${VORN_WARNINGS})
target_link_libraries(vorn_man_page PRIVATE vorn_cli_tree)
add_custom_command(OUTPUT ${vorn_installed}/vorn.1 ${vorn_installed}/vorn.1.gz
  COMMAND vorn_man_page ${vorn_installed}/vorn.1
  COMMAND ${VORN_GZIP} -9nkf ${vorn_installed}/vorn.1
  DEPENDS vorn_man_page
  COMMENT "Making the manual page from the command tree")

# The completion scripts: what the built program prints.
set(vorn_completion_files "")
foreach(pair "bash;vorn" "zsh;_vorn" "fish;vorn.fish")
  list(GET pair 0 shell)
  list(GET pair 1 name)
  add_custom_command(OUTPUT ${vorn_installed}/${name}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:vorn> -DSHELL=${shell}
      -DOUTPUT=${vorn_installed}/${name} -P ${CMAKE_SOURCE_DIR}/cmake/completion_script.cmake
    DEPENDS vorn ${CMAKE_SOURCE_DIR}/cmake/completion_script.cmake
    COMMENT "Writing the ${shell} completion script")
  list(APPEND vorn_completion_files ${vorn_installed}/${name})
endforeach()
add_custom_target(vorn_installed_files ALL
  DEPENDS ${vorn_installed}/vorn.1.gz ${vorn_completion_files})

install(TARGETS vorn RUNTIME DESTINATION bin)
# A module is read, not run.
install(TARGETS vorn-bluez LIBRARY DESTINATION lib/vorn
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${vorn_installed}/vorn DESTINATION share/bash-completion/completions)
install(CODE "
  set(vorn_zsh_folder share/zsh/site-functions)
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(vorn_zsh_folder share/zsh/vendor-completions)
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${vorn_zsh_folder}\" TYPE FILE
    FILES \"${vorn_installed}/_vorn\")
")
install(FILES ${vorn_installed}/vorn.fish DESTINATION share/fish/vendor_completions.d)
install(FILES ${vorn_installed}/vorn.1.gz DESTINATION share/man/man1)
