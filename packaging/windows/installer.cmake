# The Windows installer, j2534-setup-<version>.exe, holds both DLLs. It is
# made by the 64-bit build, given the build folder of the 32-bit one.

# The adapter simulator as the installer puts it beside the tool: the
# library over the simulated adapter and the DLLs it loads, in simulator/,
# without their debugging data. Each architecture's build makes its own.
function(j2534_stage_simulator)
  if(NOT TARGET j2534_sim OR NOT TARGET usb_standin)
    return()
  endif()
  set(stage ${CMAKE_BINARY_DIR}/simulator)
  set(staged "")
  foreach(dll j2534_sim.dll libusb_standin.dll libstdc++-6.dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll
              libwinpthread-1.dll)
    if(dll MATCHES "^(j2534_sim|libusb_standin)" OR EXISTS ${CMAKE_BINARY_DIR}/${dll})
      add_custom_command(OUTPUT ${stage}/${dll}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
        COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${stage}/${dll} ${CMAKE_BINARY_DIR}/${dll}
        DEPENDS j2534_sim usb_standin
        VERBATIM)
      list(APPEND staged ${stage}/${dll})
    endif()
  endforeach()
  add_custom_target(simulator_stage ALL DEPENDS ${staged})
  if(TARGET installer)
    add_dependencies(installer simulator_stage)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL j2534_stage_simulator)
set(J2534_INSTALLER_WIN32_DIR "" CACHE PATH
    "Build folder of the i686 DLL; when set, the x86_64 build makes the installer")

if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND J2534_INSTALLER_WIN32_DIR)
  find_program(MAKENSIS makensis REQUIRED)
  set(J2534_SETUP ${CMAKE_BINARY_DIR}/j2534-setup-${PROJECT_VERSION}.exe)
  set(J2534_SETUP ${J2534_SETUP} PARENT_SCOPE)  # for the installer's test
  set(nsi ${CMAKE_CURRENT_SOURCE_DIR}/windows/j2534.nsi)
  add_custom_command(OUTPUT ${J2534_SETUP}
    COMMAND ${MAKENSIS} -V2 -NOCD
            -DVERSION=${PROJECT_VERSION}
            -DDEVICE_NAME=${J2534_DEVICE_NAME}
            -DVENDOR=${J2534_DEVICE_VENDOR}
            -DDIR32=${J2534_INSTALLER_WIN32_DIR}
            -DDIR64=${CMAKE_BINARY_DIR}
            -DLIBUSB_COPYING=${J2534_LIBUSB_PREFIX}/share/doc/libusb-1.0/COPYING
            -DOUTFILE=${J2534_SETUP}
            ${nsi}
    DEPENDS ${nsi} j2534 ${J2534_INSTALLER_WIN32_DIR}/j2534.dll
            ${J2534_LIBUSB_PREFIX}/share/doc/libusb-1.0/COPYING
    COMMENT "Windows installer ${J2534_SETUP}"
    VERBATIM)
  add_custom_target(installer ALL DEPENDS ${J2534_SETUP})

  # The command-line tool goes in once the project builds it.
  function(j2534_installer_tool)
    foreach(target j2534_tool)
      if(TARGET ${target})
        add_dependencies(installer ${target})
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL j2534_installer_tool)
endif()
