# Warnings for our own targets only; third-party headers come in as system includes.
# g++ 12 takes the allocation Asio makes for a coroutine frame and the frame's sized delete for
# a mismatched pair once it inlines a large coroutine: a false positive wherever such a
# coroutine lives, so that warning is off for g++ as a whole.
function(tarnel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
endfunction()
