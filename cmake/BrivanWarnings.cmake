# One set of warnings for every target of ours. Float-to-double promotion is flagged in the C
# engine, where the precision of each step is part of the contract.
function(brivan_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wpointer-arith -Wformat=2
    -Wundef -Wnull-dereference
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>
    $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes -Wmissing-prototypes -Wdouble-promotion>)
  # GCC 12's optimiser-driven warnings fire inside libstdc++ and the JSON library at -O2 (impossible
  # string overlaps, null paths through shared_ptr and optional, "maybe uninitialised" optionals):
  # known false positives. They stay on for C and for clang.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict -Wno-null-dereference -Wno-maybe-uninitialized>)
  endif()
  if(BRIVAN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
