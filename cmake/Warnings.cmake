# Warnings for our own targets only; third-party headers come in as system includes.
#
# Two of g++ 12's warnings are false positives here. It pairs Asio's recycling allocation of a
# coroutine frame with the frame's sized delete once it has inlined the coroutine
# (mismatched-new-delete), and in a unity batch every source is an included file, whose types in
# anonymous namespaces it then takes for types that other units could see (subobject-linkage).
function(tarnel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete -Wno-subobject-linkage)
  endif()
endfunction()
