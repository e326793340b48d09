# The estimator, and its C face through liborvane.so.
orvane_test(motion_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/motion_test.cpp
  DEPS orvane_motion orvane_frame orvane)
