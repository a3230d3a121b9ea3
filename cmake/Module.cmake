# tarnel_module(<name> [FOLDERS <folder>...] [DEPS <target>...])
#
# A library made of every .cpp file in the current folder except main.cpp, and of every .cpp
# file in the listed sub-folders (parts of one program that depend on each other both ways). Includes are
# written from the repository root ("api/rpc.hpp"). A folder that has only headers so far
# gives an interface library, so that dependents link the same way either way. A file named
# *_linux.cpp or *_darwin.cpp is one platform's side of a small seam and is built only there.
function(tarnel_module name)
  cmake_parse_arguments(M "" "" "FOLDERS;DEPS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(folder IN LISTS M_FOLDERS)
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(FILTER sources EXCLUDE REGEX "_linux\\.cpp$")
  endif()
  if(NOT APPLE)
    list(FILTER sources EXCLUDE REGEX "_darwin\\.cpp$")
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
    tarnel_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# tarnel_add_area_folders([EXCLUDE <regex>])
#
# Adds every folder below the current one that has a CMakeLists.txt and whose name does not
# match EXCLUDE: tests and benchmarks keep one folder per area, and an area without any yet is
# simply skipped.
function(tarnel_add_area_folders)
  cmake_parse_arguments(A "" "EXCLUDE" "" ${ARGN})
  file(GLOB areas LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(area IN LISTS areas)
    get_filename_component(name ${area} NAME)
    if(A_EXCLUDE AND name MATCHES "${A_EXCLUDE}")
      continue()
    endif()
    if(EXISTS ${area}/CMakeLists.txt)
      add_subdirectory(${area})
    endif()
  endforeach()
endfunction()
