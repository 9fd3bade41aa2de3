include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Applications load the library by path, the runtime linker by its SONAME
# (libj2534.so.3); builds link against libj2534.so.
set_target_properties(j2534 PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
set_property(TARGET j2534 APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS j2534 EXPORT j2534Targets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/j2534.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# CMake package: find_package(j2534) gives the imported target j2534::j2534.
set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/j2534)
install(EXPORT j2534Targets NAMESPACE j2534:: DESTINATION ${cmake_dir})
configure_package_config_file(linux/j2534Config.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/j2534Config.cmake
  INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/j2534ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/j2534Config.cmake ${CMAKE_CURRENT_BINARY_DIR}/j2534ConfigVersion.cmake
  DESTINATION ${cmake_dir})

# pkg-config file, written at install time for the prefix installed into
# (cmake --install --prefix, or the packages' /usr), so that its flags are
# plain paths (-I/usr/include).
install(CODE "
  set(PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VERSION \"${PROJECT_VERSION}\")
  set(pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/j2534.pc\")
  message(STATUS \"Installing: \${pc}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/linux/j2534.pc.in\" \"\${pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc}\")
")

# Access for the logged-in user to the adapter, and to nothing else.
install(FILES linux/70-j2534.rules DESTINATION lib/udev/rules.d)

# The library's manual page: where applications find it, its environment
# variables and the udev rule.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(FULL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
else()
  set(FULL_LIBDIR ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
endif()
configure_file(linux/libj2534.7.in ${CMAKE_CURRENT_BINARY_DIR}/libj2534.7 @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/libj2534.7 DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)

# The discovery file that users copy to ~/.passthru/. Its FUNCTION_LIB is the
# library's absolute path, known only once the install prefix is (cmake
# --install --prefix, or the Debian package's /usr).
configure_file(linux/j2534.json.in ${CMAKE_CURRENT_BINARY_DIR}/j2534.json.in @ONLY)
install(CODE "
  set(FUNCTION_LIB \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_SONAME_FILE_NAME:j2534>\")
  set(json \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/j2534/j2534.json\")
  message(STATUS \"Installing: \${json}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/j2534.json.in\" \"\${json}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${json}\")
")

# The command-line tool with its manual page, made from its help, and the
# adapter simulator its --simulator uses (built with the tests); looked for
# when the whole project has been read, whichever folder defines them.
find_program(HELP2MAN help2man)
function(j2534_install_tool)
  if(TARGET j2534_tool)
    install(TARGETS j2534_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(HELP2MAN)
      set(page ${CMAKE_BINARY_DIR}/j2534.1)
      set(subcommands ${CMAKE_BINARY_DIR}/j2534-subcommands.h2m)
      add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:j2534_tool> -DOUT=${subcommands}
                -P ${PROJECT_SOURCE_DIR}/packaging/linux/subcommands.cmake
        COMMAND ${HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
                "--name=command-line tool for J2534 pass-through libraries" --include=${PROJECT_SOURCE_DIR}/packaging/linux/j2534.h2m
                --include=${subcommands} --output=${page} $<TARGET_FILE:j2534_tool>
        DEPENDS j2534_tool ${PROJECT_SOURCE_DIR}/packaging/linux/j2534.h2m ${PROJECT_SOURCE_DIR}/packaging/linux/subcommands.cmake
        COMMENT "Manual page j2534(1)"
        VERBATIM)
      add_custom_target(j2534_man ALL DEPENDS ${page})
      install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
  endif()
  if(TARGET usb_standin)
    install(TARGETS usb_standin LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/j2534)
  endif()
  # j2534-spy, loaded by path by applications that are to be recorded.
  if(TARGET j2534_spy)
    install(TARGETS j2534_spy LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/j2534)
  endif()
  # Wireshark runs the capture programs of its global extcap folder.
  if(TARGET j2534_extcap)
    install(TARGETS j2534_extcap RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/extcap)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL j2534_install_tool)

# The remote pass-through: the client library, the daemon with its manual
# page, made from its help, and the systemd user units that start it on the
# first connection to its socket.
if(TARGET j2534d)
  install(TARGETS j2534_remote LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
  install(TARGETS j2534d RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(HELP2MAN)
    set(page ${CMAKE_BINARY_DIR}/j2534d.8)
    add_custom_command(OUTPUT ${page}
      COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=8 --version-string=${PROJECT_VERSION}
              "--name=serves a J2534 pass-through library over a socket" --include=${CMAKE_CURRENT_SOURCE_DIR}/linux/j2534d.h2m
              --output=${page} $<TARGET_FILE:j2534d>
      DEPENDS j2534d ${CMAKE_CURRENT_SOURCE_DIR}/linux/j2534d.h2m
      COMMENT "Manual page j2534d(8)"
      VERBATIM)
    add_custom_target(j2534d_man ALL DEPENDS ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(FULL_BINDIR ${CMAKE_INSTALL_BINDIR})
  else()
    set(FULL_BINDIR ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
  endif()
  configure_file(linux/j2534d.service.in ${CMAKE_CURRENT_BINARY_DIR}/j2534d.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/j2534d.service linux/j2534d.socket DESTINATION lib/systemd/user)
endif()
