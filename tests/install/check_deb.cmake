# Checks the Debian packages that packaging/build-debs made: each package's
# fields, maintainer files and share of the files, then all of them unpacked
# together as an install for /usr.
#   cmake -DDEBS=<folder of the .debs> -DOUT=<scratch folder> <check_installed's -D...> -P check_deb.cmake
execute_process(COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(lib usr/lib/${multiarch})
set(version 3.0.0)
set(revision 1)  # of the Debian packaging
set(errors "")
macro(fail text)
  string(APPEND errors "\n  ${text}")
endmacro()

# Package, a pattern its Depends match, and the files it holds beyond its
# copyright, changelog and lintian overrides (separated by blanks).
set(packages
  libj2534-3 "libusb-1\\.0-0 "
    "${lib}/libj2534.so.3.0.0 ${lib}/libj2534.so.3 usr/lib/udev/rules.d/70-j2534.rules usr/share/man/man7/libj2534.7.gz"
  libj2534-dev "^libj2534-3 \\(= ${version}-${revision}\\)$"
    "usr/include/j2534.h ${lib}/libj2534.so ${lib}/pkgconfig/j2534.pc ${lib}/cmake/j2534/j2534Config.cmake ${lib}/cmake/j2534/j2534ConfigVersion.cmake ${lib}/cmake/j2534/j2534Targets.cmake ${lib}/cmake/j2534/j2534Targets-none.cmake"
  libj2534-remote3 "libc6 "
    "${lib}/libj2534-remote.so.3.0.0 ${lib}/libj2534-remote.so.3"
  j2534-tools "^libj2534-3 \\(= ${version}-${revision}\\), "
    "usr/bin/j2534 ${lib}/j2534/libj2534-spy.so ${lib}/j2534/libusb_standin.so ${lib}/wireshark/extcap/j2534-extcap usr/share/j2534/j2534.json usr/share/man/man1/j2534.1.gz usr/bin/j2534d usr/lib/systemd/user/j2534d.service usr/lib/systemd/user/j2534d.socket usr/share/man/man8/j2534d.8.gz")

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/root)
while(packages)
  list(POP_FRONT packages name depends files)
  separate_arguments(files)
  set(deb ${DEBS}/${name}_${version}-${revision}_${arch}.deb)
  if(NOT EXISTS ${deb})
    fail("${name}: no ${deb}")
    continue()
  endif()
  execute_process(COMMAND dpkg-deb -f ${deb} Depends OUTPUT_VARIABLE got OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT got MATCHES "${depends}")
    fail("${name}: Depends: ${got}")
  endif()

  execute_process(COMMAND dpkg-deb -c ${deb} OUTPUT_VARIABLE listing)
  string(REGEX MATCHALL "\\./[^\n]*[^/\n]\n" entries "${listing}")
  set(held "")
  foreach(e ${entries})
    string(REGEX REPLACE "^\\./([^ \n]*).*" "\\1" path "${e}")
    list(APPEND held ${path})
  endforeach()
  list(APPEND files usr/share/doc/${name}/copyright usr/share/doc/${name}/changelog.Debian.gz
       usr/share/lintian/overrides/${name})
  list(SORT files)
  list(SORT held)
  if(NOT held STREQUAL files)
    fail("${name} holds ${held}\n    expected ${files}")
  endif()

  execute_process(COMMAND dpkg-deb -x ${deb} ${OUT}/root)
  execute_process(COMMAND dpkg-deb -e ${deb} ${OUT}/control-${name})
endwhile()

# The library: symbols and shlibs files, the ldconfig trigger and no
# ldconfig of its own; udev reloaded only where udev runs.
set(control ${OUT}/control-libj2534-3)
foreach(f shlibs symbols triggers postinst)
  if(NOT EXISTS ${control}/${f})
    fail("libj2534-3: no ${f}")
  endif()
endforeach()
if(EXISTS ${control}/triggers)
  file(READ ${control}/triggers triggers)
  if(NOT triggers MATCHES "activate-noawait ldconfig")
    fail("libj2534-3: triggers: ${triggers}")
  endif()
endif()
if(EXISTS ${control}/postinst)
  file(READ ${control}/postinst postinst)
  if(postinst MATCHES "ldconfig" OR NOT postinst MATCHES "-d /run/udev.*udevadm trigger")
    fail("libj2534-3: postinst:\n${postinst}")
  endif()
endif()

# The python-can interface, once the tree has it: the module and its
# distribution's entry point, where python-can looks for interfaces.
set(python ${DEBS}/python3-can-j2534_${version}-${revision}_all.deb)
if(EXISTS ${python})
  execute_process(COMMAND dpkg-deb -f ${python} Depends OUTPUT_VARIABLE got OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT got MATCHES "python3-can" OR NOT got MATCHES "python3:any")
    fail("python3-can-j2534: Depends: ${got}")
  endif()
  execute_process(COMMAND dpkg-deb -x ${python} ${OUT}/python)
  set(site ${OUT}/python/usr/lib/python3/dist-packages)
  file(GLOB entry_points ${site}/*.dist-info/entry_points.txt)
  if(NOT EXISTS ${site}/can_j2534/__init__.py OR NOT entry_points)
    fail("python3-can-j2534: no can_j2534 module with a .dist-info in /usr/lib/python3/dist-packages")
  else()
    file(READ ${entry_points} text)
    if(NOT text MATCHES "\\[can\\.interface\\]\nj2534 *= *can_j2534:J2534Bus")
      fail("python3-can-j2534: entry points:\n${text}")
    endif()
  endif()
endif()

if(errors)
  message(FATAL_ERROR "packages in ${DEBS}:${errors}")
endif()

set(ROOT ${OUT}/root/usr)
set(PREFIX /usr)
set(LIBDIR lib/${multiarch})
set(MAN share/man)
set(MAN_SUFFIX .gz)
set(TOOL ON)
include(${CMAKE_CURRENT_LIST_DIR}/check_installed.cmake)
