# The demo's command line: --help prints its usage to standard output and succeeds; an unknown option
# is named on standard error and the demo exits 2 without running a step.
# cmake -DDEMO=<brivan-demo> -P DemoCommandLine.cmake
execute_process(COMMAND ${DEMO} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "usage: brivan-demo" OR NOT err STREQUAL "")
  message(FATAL_ERROR "--help: exit ${rc}, stdout [${out}], stderr [${err}]")
endif()
execute_process(COMMAND ${DEMO} --no-such-option RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "unknown option '--no-such-option'" OR NOT err MATCHES "usage:" OR out MATCHES "===")
  message(FATAL_ERROR "unknown option: exit ${rc}, stdout [${out}], stderr [${err}]")
endif()
execute_process(COMMAND ${DEMO} --scripted RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "--scripted needs --window")
  message(FATAL_ERROR "--scripted alone: exit ${rc}, stderr [${err}]")
endif()
