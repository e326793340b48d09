orvane_test(recording_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_test.cpp
  DEPS orvane_recording)

# The C interface, through liborvane.so as a C caller sees it.
orvane_test(recording_capi_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/recording_capi_test.cpp
  DEPS orvane orvane_frame)
