# One set of warnings for every target of ours.
function(brivan_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wpointer-arith -Wformat=2
    -Wundef -Wnull-dereference -Wdouble-promotion
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>
    $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes -Wmissing-prototypes>)
  if(BRIVAN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
