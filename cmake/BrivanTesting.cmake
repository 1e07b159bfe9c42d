include(GoogleTest)

# A GoogleTest executable whose cases ctest runs one by one (and in parallel).
# Every test executable links the shared test main, which isolates each process's
# storage (its own XDG folders) and makes the calling thread the main thread.
# NO_DISCOVER builds the executable only: its caller registers how ctest runs it.
function(brivan_add_gtest name)
  cmake_parse_arguments(T "NO_DISCOVER" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  # The test main is compiled into each executable: it sets the environment the tests run with
  # (ctest's ENVIRONMENT property would lose all but the first entry through test discovery).
  add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/TestMain.cpp)
  target_link_libraries(${name} PRIVATE brivan_test_main ${T_LIBS})
  set(env BRIVAN_KIT_BUNDLE=${BRIVAN_KIT_BUNDLE_DIR} BRIVAN_SOURCE_DIR=${PROJECT_SOURCE_DIR}
          BRIVAN_BUILD_DIR=${PROJECT_BINARY_DIR} ${T_ENVIRONMENT})
  if(BRIVAN_SANITIZE OR BRIVAN_SANITIZE_THREAD)
    # No test checks drawing through GL, and a GL driver (Mesa's among them) is unloaded before the
    # leak check runs, so what it keeps would be reported from a module nobody can name or suppress;
    # its threads are as unknown to the thread sanitizer.
    list(APPEND env GDK_DEBUG=gl-disable)
  endif()
  string(REPLACE ";" "\\n" env "${env}")
  target_compile_definitions(${name} PRIVATE "BRIVAN_TEST_ENVIRONMENT=\"${env}\"")
  brivan_warnings(${name})
  if(T_NO_DISCOVER)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    # Discovery hands its properties on as one flat list, which would split a list of labels into
    # stray property names: the labels are set by a file ctest reads after the discovered tests.
    set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${label_file}
      "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
  endif()
endfunction()

# A fuzz target. With clang it is a libFuzzer binary; with another compiler a small
# driver feeds it mutated seeds. Either way ctest runs it briefly. In the sanitizer build the code it
# calls is instrumented for coverage too (see the top CMakeLists.txt), so mutations are guided by the
# libraries' edges, not only the harness's.
function(brivan_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS;RUNS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  brivan_warnings(${name})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(args -runs=${F_RUNS} -max_total_time=30 -rss_limit_mb=4096)
    if(F_MAX_LEN)
      # Inputs may grow this long (the default follows the seeds, too short to reach nesting limits).
      list(APPEND args -max_len=${F_MAX_LEN})
    endif()
  else()
    target_link_libraries(${name} PRIVATE brivan_fuzz_driver)
    set(args --runs=${F_RUNS})
  endif()
  if(F_CORPUS)
    # libFuzzer writes new inputs into its first folder: give it a scratch copy.
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    add_test(NAME fuzz.${name}
      COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${name}> -DSEEDS=${F_CORPUS} -DWORK=${work}
              "-DARGS=${args}" -P ${PROJECT_SOURCE_DIR}/cmake/RunFuzzer.cmake)
  else()
    add_test(NAME fuzz.${name} COMMAND ${name} ${args})
  endif()
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 120 LABELS fuzz
    ENVIRONMENT "BRIVAN_KIT_BUNDLE=${BRIVAN_KIT_BUNDLE_DIR};ASAN_OPTIONS=detect_leaks=1")
endfunction()

# A Google Benchmark executable (not run by ctest: benchmarks report figures).
function(brivan_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT BRIVAN_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark ${B_LIBS})
  brivan_warnings(${name})
endfunction()
