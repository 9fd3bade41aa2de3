# Checks an installed tree: an install prefix, or a Debian package unpacked.
#   cmake -DROOT=<tree> -DPREFIX=<prefix the files were installed for>
#         -DLIBDIR=<lib folder under it> -DMAN=<man folder under it>
#         [-DMAN_SUFFIX=.gz] -DREADELF=... -DNM=... -DDEVICE_NAME=...
#         -DDEVICE_VENDOR=... -DTOOL=ON|OFF -P check_installed.cmake
set(errors "")
macro(fail text)
  string(APPEND errors "\n  ${text}")
endmacro()

# The files, and the library under the names applications and builds use.
set(lib ${ROOT}/${LIBDIR})
set(files ${LIBDIR}/libj2534.so.3.0.0 include/j2534.h ${LIBDIR}/pkgconfig/j2534.pc
    ${LIBDIR}/cmake/j2534/j2534Config.cmake ${LIBDIR}/cmake/j2534/j2534ConfigVersion.cmake
    ${LIBDIR}/cmake/j2534/j2534Targets.cmake lib/udev/rules.d/70-j2534.rules share/j2534/j2534.json
    ${MAN}/man7/libj2534.7${MAN_SUFFIX})
if(TOOL)
  list(APPEND files bin/j2534 ${LIBDIR}/j2534/libj2534-spy.so ${LIBDIR}/j2534/libusb_standin.so
       ${LIBDIR}/wireshark/extcap/j2534-extcap ${MAN}/man1/j2534.1${MAN_SUFFIX}
       bin/j2534d ${MAN}/man8/j2534d.8${MAN_SUFFIX} ${LIBDIR}/libj2534-remote.so.3.0.0
       lib/systemd/user/j2534d.service lib/systemd/user/j2534d.socket)
endif()
foreach(f ${files})
  if(NOT EXISTS ${ROOT}/${f} OR IS_SYMLINK ${ROOT}/${f})
    fail("${f}: missing or not a file")
  endif()
endforeach()
foreach(link libj2534.so.3 libj2534.so)
  file(READ_SYMLINK ${lib}/${link} target)
  if(NOT IS_SYMLINK ${lib}/${link} OR NOT EXISTS ${lib}/${target})
    fail("${LIBDIR}/${link}: not a link to the library")
  endif()
endforeach()

execute_process(COMMAND ${READELF} -d ${lib}/libj2534.so.3.0.0 OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "Library soname: \\[libj2534\\.so\\.3\\]")
  fail("SONAME is not libj2534.so.3:\n${dynamic}")
endif()
# The library and the remote client library export the fourteen functions
# and nothing else.
set(exporting libj2534.so.3.0.0)
if(TOOL)
  list(APPEND exporting libj2534-remote.so.3.0.0)
endif()
foreach(file ${exporting})
  execute_process(COMMAND ${NM} -D --defined-only --format=just-symbols ${lib}/${file}
                  OUTPUT_VARIABLE symbols)
  string(REGEX MATCHALL "[^\n]+" symbols "${symbols}")
  list(SORT symbols)
  set(expected PassThruClose PassThruConnect PassThruDisconnect PassThruGetLastError PassThruIoctl
      PassThruOpen PassThruReadMsgs PassThruReadVersion PassThruSetProgrammingVoltage
      PassThruStartMsgFilter PassThruStartPeriodicMsg PassThruStopMsgFilter PassThruStopPeriodicMsg
      PassThruWriteMsgs)
  if(NOT symbols STREQUAL expected)
    fail("exports of ${file} are not the fourteen PassThru functions: ${symbols}")
  endif()
endforeach()

# pkg-config's flags are the plain installed folders.
if(EXISTS ${ROOT}/${LIBDIR}/pkgconfig/j2534.pc)
  file(STRINGS ${ROOT}/${LIBDIR}/pkgconfig/j2534.pc pc REGEX "^prefix=")
  if(NOT pc STREQUAL "prefix=${PREFIX}")
    fail("j2534.pc: ${pc}, expected prefix=${PREFIX}")
  endif()
endif()

# The discovery file: valid JSON naming the installed library.
if(EXISTS ${ROOT}/share/j2534/j2534.json)
  file(READ ${ROOT}/share/j2534/j2534.json json)
  set(want_strings NAME "${DEVICE_NAME}" VENDOR "${DEVICE_VENDOR}" FUNCTION_LIB "${PREFIX}/${LIBDIR}/libj2534.so.3")
  while(want_strings)
    list(POP_FRONT want_strings key value)
    string(JSON got ERROR_VARIABLE error GET "${json}" ${key})
    if(error OR NOT got STREQUAL value)
      fail("discovery file: ${key} is '${got}' ${error}, expected '${value}'")
    endif()
  endwhile()
  foreach(key CAN ISO15765 ISO9141 ISO14230 J1850VPW J1850PWM SCI_A_ENGINE SCI_A_TRANS SCI_B_ENGINE SCI_B_TRANS)
    string(JSON type ERROR_VARIABLE error TYPE "${json}" ${key})
    string(JSON got ERROR_VARIABLE error GET "${json}" ${key})
    if(key MATCHES "^(CAN|ISO15765|ISO9141|ISO14230)$")
      set(value ON)
    else()
      set(value OFF)
    endif()
    if(error OR NOT type STREQUAL "BOOLEAN" OR NOT got STREQUAL value)
      fail("discovery file: ${key} is ${type} '${got}', expected ${value}")
    endif()
  endforeach()
endif()

# The udev rule: one rule, for the adapter's vendor and product ID both, and
# nothing else matched.
if(EXISTS ${ROOT}/lib/udev/rules.d/70-j2534.rules)
  file(STRINGS ${ROOT}/lib/udev/rules.d/70-j2534.rules rules REGEX "^[ \t]*[^# \t]")
  list(LENGTH rules count)
  if(NOT count EQUAL 1)
    fail("udev: ${count} rules, expected one: ${rules}")
  else()
    string(REGEX MATCHALL "[A-Za-z_]+({[^}]*})?[ \t]*(==|!=|\\+=|=|:=)[ \t]*\"[^\"]*\"" keys "${rules}")
    set(matches "")
    set(assignments "")
    foreach(k ${keys})
      string(REGEX REPLACE "[ \t]" "" k "${k}")
      if(k MATCHES "(==|!=)")
        list(APPEND matches "${k}")
      else()
        list(APPEND assignments "${k}")
      endif()
    endforeach()
    list(SORT matches)
    if(NOT matches STREQUAL "ATTR{idProduct}==\"cc4d\";ATTR{idVendor}==\"0403\";SUBSYSTEM==\"usb\"")
      fail("udev: the rule matches ${matches}, not exactly vendor 0403 and product cc4d")
    endif()
    if(NOT assignments STREQUAL "TAG+=\"uaccess\"")
      fail("udev: the rule assigns ${assignments}, expected TAG+=\"uaccess\"")
    endif()
  endif()
endif()

if(errors)
  message(FATAL_ERROR "${ROOT}:${errors}")
endif()
message(STATUS "${ROOT}: installed files checked")
