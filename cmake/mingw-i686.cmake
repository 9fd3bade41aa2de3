# Windows i686: 32-bit applications load the i686 DLL, 64-bit ones the x86_64 DLL.
set(J2534_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
