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

# pkg-config file, relocatable: its prefix is found from its own folder.
file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(linux/j2534.pc.in ${CMAKE_CURRENT_BINARY_DIR}/j2534.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/j2534.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Access for the logged-in user to the adapter, and to nothing else.
install(FILES linux/70-j2534.rules DESTINATION lib/udev/rules.d)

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

# The command-line tool, once the project builds it; looked for when the whole
# project has been read, whichever folder defines it.
function(j2534_install_tool)
  if(TARGET j2534_tool)
    install(TARGETS j2534_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL j2534_install_tool)

# Debian package of the same files: cpack -G DEB in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME j2534)
set(CPACK_PACKAGE_VENDOR "${J2534_DEVICE_VENDOR}")
set(CPACK_PACKAGE_CONTACT "${J2534_DEVICE_VENDOR}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "J2534-1 04.04 pass-through library for the 0403:CC4D USB adapter")
set(CPACK_PACKAGE_DESCRIPTION "The pass-through library that J2534 applications load, its header, pkg-config and CMake package files, a udev rule that gives the logged-in user access to the adapter, and a ~/.passthru discovery file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # shlibs file and the ldconfig trigger
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
