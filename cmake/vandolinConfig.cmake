# find_package(vandolin CONFIG): the packer as the imported executable
# vandolin::vandolin, and vandolin_add_program(). Installed as
# <prefix>/lib/cmake/vandolin/; the build tree has the same layout, so a
# build directory works as a prefix too.
include("${CMAKE_CURRENT_LIST_DIR}/vandolinTargets.cmake")

get_filename_component(_vandolin_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(_vandolin_stub "${_vandolin_root}/lib/vandolin/stub")
if(NOT EXISTS "${_vandolin_stub}")
  set(${CMAKE_FIND_PACKAGE_NAME}_FOUND FALSE)
  set(${CMAKE_FIND_PACKAGE_NAME}_NOT_FOUND_MESSAGE "the stub ${_vandolin_stub} is missing")
  return()
endif()
set_property(TARGET vandolin::vandolin PROPERTY VANDOLIN_STUB "${_vandolin_stub}")
get_target_property(vandolin_EXECUTABLE vandolin::vandolin LOCATION)
unset(_vandolin_stub)
unset(_vandolin_root)

include("${CMAKE_CURRENT_LIST_DIR}/vandolinAddProgram.cmake")
