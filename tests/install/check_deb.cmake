# Builds the Debian package with CPack and checks what it holds: the same
# files as an install, for /usr, and its dependency on libusb.
#   cmake -DBUILD=<build folder> -DOUT=<scratch folder> <check_installed's -D...> -P check_deb.cmake
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND cpack -G DEB -B ${OUT} --config ${BUILD}/CPackConfig.cmake
                RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(GLOB deb ${OUT}/j2534_*.deb)
if(failed OR NOT deb)
  message(FATAL_ERROR "cpack made no package:\n${output}")
endif()
message(STATUS "package ${deb}")

execute_process(COMMAND dpkg-deb -f ${deb} Package Version Depends OUTPUT_VARIABLE fields)
message(STATUS "${fields}")
if(NOT fields MATCHES "Package: j2534\nVersion: 3\\.0\\.0\n" OR NOT fields MATCHES "Depends:.*libusb-1\\.0-0")
  message(FATAL_ERROR "package fields:\n${fields}")
endif()

execute_process(COMMAND dpkg-deb -x ${deb} ${OUT}/root RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "dpkg-deb -x ${deb} failed")
endif()
set(ROOT ${OUT}/root/usr)
set(PREFIX /usr)
include(${CMAKE_CURRENT_LIST_DIR}/check_installed.cmake)
