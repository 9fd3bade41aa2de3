# add_winelib(NAME EXPORTS file SOURCES src... [RESOURCE rc] [INCLUDES dir...] [LIBS -l...])
# builds NAME.dll.so (the code, an ELF that wine loads) and NAME.dll (the PE
# stub that a Windows program's LoadLibrary finds) in the build folder, for
# this build's bitness, with winegcc and winebuild; target NAME. EXPORTS is
# the export list in winebuild's format.
find_program(WINEGXX wineg++ REQUIRED)
find_program(WINEBUILD winebuild REQUIRED)
find_program(WRC wrc REQUIRED)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(J2534_WINE_BITS 64)
else()
  set(J2534_WINE_BITS 32)
endif()

function(add_winelib name)
  cmake_parse_arguments(W "" "EXPORTS;RESOURCE" "SOURCES;INCLUDES;LIBS" ${ARGN})
  set(so ${CMAKE_BINARY_DIR}/${name}.dll.so)
  set(stub ${CMAKE_BINARY_DIR}/${name}.dll)
  set(flags -m${J2534_WINE_BITS} -std=c++17 -O2 -g -Wall -Wextra -Werror
            -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.
            -fno-gnu-unique  # dlclose really unloads: a reload starts afresh
            -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security)
  foreach(dir ${W_INCLUDES})
    list(APPEND flags -I${dir})
  endforeach()
  # The export list goes to winebuild as it is, through winegcc's -Wb.
  set(exports ${W_EXPORTS})
  set(res)
  if(W_RESOURCE)
    set(res ${CMAKE_CURRENT_BINARY_DIR}/${name}.res)
    add_custom_command(OUTPUT ${res} COMMAND ${WRC} -o ${res} ${W_RESOURCE} DEPENDS ${W_RESOURCE} VERBATIM)
  endif()
  add_custom_command(OUTPUT ${so} ${stub}
    COMMAND ${WINEGXX} ${flags} -shared -Wl,-z,relro -Wl,-z,now -o ${CMAKE_BINARY_DIR}/${name}.dll
            -Wb,-E,${exports} ${W_SOURCES} ${res} ${W_LIBS}
    COMMAND ${WINEBUILD} -m${J2534_WINE_BITS} --dll --fake-module -E ${exports} -F ${name}.dll -o ${stub} ${res}
    DEPENDS ${exports} ${W_SOURCES} ${res}
    IMPLICIT_DEPENDS CXX ${W_SOURCES}
    COMMENT "winelib ${name}.dll (${J2534_WINE_BITS}-bit)" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${so} ${stub})
endfunction()
