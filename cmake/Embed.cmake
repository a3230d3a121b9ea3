# tarnel_embed(<target> <symbol> <file>)
#
# Links the bytes of <file> into <target> as read-only data. C++ code reads them with
# TARNEL_EMBEDDED_BYTES(<symbol>) from common/embedded.hpp. The assembler's .incbin keeps
# large inputs out of the compiler; the object is rebuilt whenever <file> changes.
function(tarnel_embed target symbol file)
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.S")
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
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${file}")
  target_sources(${target} PRIVATE "${asm}")
endfunction()
