# One set of warnings for every target of ours. Float-to-double promotion is flagged in the C
# engine, where the precision of each step is part of the contract.
function(brivan_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wpointer-arith -Wformat=2
    -Wundef -Wnull-dereference
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>
    $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes -Wmissing-prototypes -Wdouble-promotion>)
  if(BRIVAN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
