# Runs one case of exit_child RUNS times; every run must end with status 0
# and without a sanitizer report. Every other run writes the library's log
# too, so that the log's lock is busy as the process ends.
#   cmake -DCHILD=... [-DEMULATOR=...] -DSTATE=... -DEND=... -DRUNS=N -DLOG=FILE -P repeat.cmake

# ThreadSanitizer waits a second at exit for other threads by default; a
# tenth of that still sees the receive thread run on after the unload code.
if(DEFINED ENV{TSAN_OPTIONS})
  set(ENV{TSAN_OPTIONS} "$ENV{TSAN_OPTIONS}:atexit_sleep_ms=100")
else()
  set(ENV{TSAN_OPTIONS} "atexit_sleep_ms=100")
endif()

foreach(run RANGE 1 ${RUNS})
  math(EXPR with_log "${run} % 2")
  if(with_log)
    set(ENV{LOG_ENABLE} "${LOG}")
  else()
    unset(ENV{LOG_ENABLE})
  endif()
  execute_process(COMMAND ${EMULATOR} ${CHILD} ${STATE} ${END}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  file(REMOVE "${LOG}")
  # A crashing program under wine may still end with status 0: its words say it.
  if(NOT status STREQUAL "0" OR err MATCHES "Sanitizer|runtime error|Unhandled|page fault")
    message(FATAL_ERROR "run ${run} of ${RUNS} (${STATE} ${END}) ended with '${status}'\n${out}\n${err}")
  endif()
endforeach()
message(STATUS "${RUNS} runs of ${STATE} ${END} ended cleanly")
