# The C point-stream functions are compiled into the test itself (not linked from
# liborvane.so) so that they share the test's logger and the tests can reach the C++ client.
orvane_test(points_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/points_test.cpp ${PROJECT_SOURCE_DIR}/src/capi/points_c.cpp
  DEPS orvane_points)
