# mold, where it is installed, links the programs and the test executables several times faster
# than the system's default linker; each test executable pulls in gRPC, Asio and the libraries
# it exercises, and there are dozens of them.
find_program(TARNEL_MOLD mold)
if(TARNEL_MOLD AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_link_options(-fuse-ld=mold)
endif()
