# Runs the leak-check probe with its planted leaks and fails unless the leak checker reports each of
# them by its function: cmake -DPROBE=<probe> -P CheckPlantedLeaks.cmake (in the sanitizer run's
# environment, with its suppressions).
set(ENV{BRIVAN_PLANT_LEAK} 1)
execute_process(COMMAND ${PROBE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(missing "")
foreach(planted "4321;plantedLeakInTestBody" "4322;plantedLeakInRunLoopWork" "4323;plantedLeakInEngineCallback")
  list(GET planted 0 size)
  list(GET planted 1 function)
  if(NOT out MATCHES "Direct leak of ${size} byte\\(s\\) in 1 object\\(s\\) allocated from:\n[^\n]*\n[^\n]*${function}")
    list(APPEND missing ${function})
  endif()
endforeach()
if(rc EQUAL 0 OR missing)
  message("${out}")
  message(FATAL_ERROR "the leak checker did not report the planted leak(s) ${missing} (exit ${rc})")
endif()
message(STATUS "all three planted leaks were reported")
