# The adapter simulator, for the tests, the demo and `j2534 --simulator`:
# the adapter model behind the libusb stand-in (usb_standin, a shared library
# that takes libusb's place in the processes that load it first) and, on
# Linux with umockdev, behind an emulated USB device (emulated_adapter, a
# preload library that puts it on the bus of any program). Needs no test
# framework, so that the demo builds it with the library and the tool alone.
set(J2534_SIM_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

if(NOT TARGET usb_standin)
  add_subdirectory(${J2534_SIM_DIR}/standin ${CMAKE_BINARY_DIR}/standin)
endif()

if(NOT WIN32)
  pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0 gobject-2.0)
  add_library(emulated_adapter_objects STATIC
    ${J2534_SIM_DIR}/sim/adapter_model.cpp
    ${J2534_SIM_DIR}/emu/emulated_adapter.cpp)
  target_include_directories(emulated_adapter_objects PUBLIC ${J2534_SIM_DIR})
  target_link_libraries(emulated_adapter_objects PUBLIC PkgConfig::UMOCKDEV Threads::Threads)

  # libemulated_adapter.so, for scripts/with-emulated-adapter.
  add_library(emulated_adapter SHARED ${J2534_SIM_DIR}/emu/preload.cpp)
  target_link_libraries(emulated_adapter PRIVATE emulated_adapter_objects)
  set_target_properties(emulated_adapter PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
