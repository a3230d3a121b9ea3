# tarnel_embed(<target> <symbol> <file>)
#
# Links the bytes of <file> into <target> as read-only data. C++ code reads them with
# TARNEL_EMBEDDED_BYTES(<symbol>) from common/embedded.hpp. The assembler's .incbin keeps
# large inputs out of the compiler; the object is rebuilt whenever <file> changes.
#
# The object is made by a command of its own and handed to the linker as a file, not compiled as
# a source of <target>: when <file> is built (the guest agent, the disk archive), only the final
# links wait for it, and <target>'s own sources compile in parallel with whatever makes <file>.
function(tarnel_embed target symbol file)
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.S")
  set(object "${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.o")
  if(APPLE)
    # Mach-O: read-only data lives in __TEXT,__const, and C names carry a leading underscore.
    set(template [[
    .section __TEXT,__const
    .balign 16
    .globl _@symbol@_begin
    .globl _@symbol@_end
_@symbol@_begin:
    .incbin "@file@"
_@symbol@_end:
]])
  else()
    set(template [[
    .section .rodata
    .balign 16
    .global @symbol@_begin
    .global @symbol@_end
@symbol@_begin:
    .incbin "@file@"
@symbol@_end:
    .section .note.GNU-stack,"",@progbits
]])
  endif()
  file(CONFIGURE OUTPUT "${asm}" CONTENT "${template}" @ONLY)
  add_custom_command(OUTPUT "${object}"
    COMMAND ${CMAKE_ASM_COMPILER} -c "${asm}" -o "${object}"
    DEPENDS "${asm}" "${file}"
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  add_custom_target(${target}_${symbol} DEPENDS "${object}")
  target_link_libraries(${target} INTERFACE "${object}")
endfunction()
