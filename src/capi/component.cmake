# liborvane.so: the flat C interface of include/orvane/orvane.h over the component libraries,
# nothing else exported. It is built at the top of the build tree (build/liborvane.so).
add_library(orvane SHARED
  capi/client_c.cpp
  capi/config_c.cpp
  capi/fleet_c.cpp
  capi/log_c.cpp
  capi/motion_c.cpp
  capi/playback_c.cpp
  capi/points_c.cpp
  capi/points_out.cpp
  capi/recorder_c.cpp
  capi/udp_c.cpp)
target_include_directories(orvane PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
target_link_libraries(orvane PRIVATE orvane_client orvane_config orvane_fleet orvane_motion orvane_net orvane_points
                                     orvane_recording orvane_support)
target_compile_options(orvane PRIVATE ${ORVANE_WARNINGS})
target_compile_definitions(orvane PRIVATE ORVANE_VERSION="${PROJECT_VERSION}")
set_target_properties(orvane PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
# Every symbol resolved at link time; not in the fuzz build, where clang leaves the sanitizer
# runtime to the executable that loads the library.
if(NOT ORVANE_FUZZ)
  target_link_options(orvane PRIVATE -Wl,--no-undefined)
endif()
# The SONAME's number changes only when the C interface breaks; the runtime package is named
# after it (liborvane0, cmake/OrvanePackaging.cmake reads it from the target).
set_target_properties(orvane PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 0)
# The exported names are exactly the C functions listed in capi/exports.txt (the version script
# makes every other symbol local, C++ ones included; tests/cpp/c_exports.cmake checks the result
# against the list and the header).
set(orvane_exports_list ${CMAKE_CURRENT_LIST_DIR}/exports.txt)
set(orvane_version_script ${PROJECT_BINARY_DIR}/orvane.map)
file(STRINGS ${orvane_exports_list} orvane_export_lines REGEX "^[a-z_0-9]+$")
list(JOIN orvane_export_lines ";\n    " orvane_export_body)
file(CONFIGURE OUTPUT ${orvane_version_script}
     CONTENT "{\n  global:\n    ${orvane_export_body};\n  local: *;\n};\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${orvane_exports_list})
target_link_options(orvane PRIVATE -Wl,--version-script=${orvane_version_script})
set_property(TARGET orvane APPEND PROPERTY LINK_DEPENDS ${orvane_version_script})
