# The C UDP functions are compiled into the test itself (not linked from liborvane.so) so that
# they share the test's logger and the tests can reach the C++ objects behind the handles.
orvane_test(net_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_test.cpp ${PROJECT_SOURCE_DIR}/src/capi/udp_c.cpp
  DEPS orvane_net)
