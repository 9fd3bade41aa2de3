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
  # Wine on a loaded machine now and then fails to start the program at all;
  # such a run tested nothing, and is made once more.
  foreach(attempt 1 2)
    execute_process(COMMAND ${EMULATOR} ${CHILD} ${STATE} ${END}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
    file(REMOVE "${LOG}")
    if(NOT "${out}${err}" MATCHES "Application could not be started|ShellExecuteEx failed")
      break()
    endif()
  endforeach()
  # A crashing program under wine may still end with status 0: its words say it.
  if(NOT status STREQUAL "0" OR err MATCHES "Sanitizer|runtime error|Unhandled|page fault")
    message(FATAL_ERROR "run ${run} of ${RUNS} (${STATE} ${END}) ended with '${status}'\n${out}\n${err}")
  endif()
endforeach()
message(STATUS "${RUNS} runs of ${STATE} ${END} ended cleanly")
