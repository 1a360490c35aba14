# The install step: every program in the bin folder, the two shell modules in
# a folder of their own, the desktop launchers with the icon, the polkit
# actions of the setup and options programs and the service's systemd unit.
# Files that name a program's path are made at install time, so that they
# name the prefix given to `cmake --install --prefix`.

install(TARGETS ${morlux_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${morlux_modules} LIBRARY DESTINATION ${MORLUX_INSTALL_MODULEDIR})

# An installed tree stays whole wherever it is put: programs look for
# modules beside their own folder, modules for each other in theirs.
file(RELATIVE_PATH bin_to_modules ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${MORLUX_INSTALL_MODULEDIR})
set_target_properties(${morlux_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_modules}")
set_target_properties(${morlux_modules} PROPERTIES INSTALL_RPATH "$ORIGIN")
# The build tree's files carry the same search path. Left to itself, CMake
# gives them one of ':' only, room for the install to write this one, and
# the loader reads each empty entry as the working folder: a library planted
# where root runs a build-tree program would be loaded.
set_target_properties(${morlux_programs} ${morlux_modules} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)

set(MORLUX_INSTALL_TEMPLATES ${CMAKE_CURRENT_LIST_DIR}/install)
install(FILES ${MORLUX_INSTALL_TEMPLATES}/morlux-tarvik.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(MORLUX_BIN \"\${prefix}/${CMAKE_INSTALL_BINDIR}\")
  set(MORLUX_SETUP_INSTALLED_PATH \"\${MORLUX_BIN}/MorluxSetup\")
  set(MORLUX_OPTIONS_INSTALLED_PATH \"\${MORLUX_BIN}/MorluxOptions\")
  # A folder of each install's own: installs run side by side (the tests
  # stage several at once) must not write the same files.
  string(RANDOM LENGTH 12 run)
  set(made \"${PROJECT_BINARY_DIR}/install-made/\${run}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/setup/polkit/org.morlux.tarvik.setup.policy.in\"
                 \"\${made}/org.morlux.tarvik.setup.policy\" @ONLY)
  configure_file(\"${MORLUX_INSTALL_TEMPLATES}/org.morlux.tarvik.options.policy.in\"
                 \"\${made}/org.morlux.tarvik.options.policy\" @ONLY)
  foreach(entry browser setup options)
    configure_file(\"${MORLUX_INSTALL_TEMPLATES}/morlux-tarvik-\${entry}.desktop.in\"
                   \"\${made}/applications/morlux-tarvik-\${entry}.desktop\" @ONLY)
  endforeach()
  configure_file(\"${MORLUX_INSTALL_TEMPLATES}/tarvik.service.in\" \"\${made}/tarvik.service\" @ONLY)
  file(INSTALL DESTINATION \"${MORLUX_POLKIT_ACTIONS_DIR}\" TYPE FILE
       FILES \"\${made}/org.morlux.tarvik.setup.policy\" \"\${made}/org.morlux.tarvik.options.policy\")
  file(INSTALL DESTINATION \"\${prefix}/${CMAKE_INSTALL_DATADIR}/applications\" TYPE FILE
       FILES \"\${made}/applications/morlux-tarvik-browser.desktop\"
             \"\${made}/applications/morlux-tarvik-setup.desktop\"
             \"\${made}/applications/morlux-tarvik-options.desktop\")
  file(INSTALL DESTINATION \"\${prefix}/${MORLUX_SYSTEMD_UNIT_DIR}\" TYPE FILE
       FILES \"\${made}/tarvik.service\")
  file(REMOVE_RECURSE \"\${made}\")
")

# Installed on the machine itself, the restore browser and the folder menu
# are registered at once (the context menu's registration also writes the
# file managers' entries). A staged install (DESTDIR) leaves that to the
# package's own install step, which runs the same two commands.
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    foreach(host MorluxNSEHost MorluxCtxMenuHost)
      execute_process(COMMAND \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${host}\" register
                      RESULT_VARIABLE registered)
      if(NOT registered EQUAL 0)
        message(WARNING \"\${host} register failed (\${registered})\")
      endif()
    endforeach()
  else()
    message(STATUS \"Staged install: run MorluxNSEHost register and MorluxCtxMenuHost register as root on the machine\")
  endif()
")
