orvane_test(recording_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_test.cpp
  DEPS orvane_recording)

# The C interface through liborvane.so, as a C caller sees it, partly from a source compiled as
# strict C11.
orvane_test(recording_capi_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_capi_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/recording_c_api.c
  DEPS orvane orvane_frame)
set_target_properties(recording_capi_test PROPERTIES
  C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/recording_c_api.c PROPERTIES
  COMPILE_OPTIONS -Wstrict-prototypes)
