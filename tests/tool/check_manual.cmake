# The manual page holds every subcommand's options and a few examples.
#   cmake -DPAGE=j2534.1 -P check_manual.cmake
file(READ ${PAGE} page)
foreach(want ".SS \"j2534 monitor\"" ".SS \"j2534 uds\"" ".SS \"j2534 replay\"" ".SS \"j2534 spy-view\""
             "--tester-present" "--interface NAME" "--follow" ".SH EXAMPLES" "j2534 obd rpm speed vin")
  string(FIND "${page}" "${want}" at)
  if(at EQUAL -1)
    string(REPLACE "-" "\\-" escaped "${want}")
    string(FIND "${page}" "${escaped}" at)
  endif()
  if(at EQUAL -1)
    message(SEND_ERROR "${PAGE} lacks ${want}")
  endif()
endforeach()
