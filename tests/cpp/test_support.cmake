# The helpers of tests/support themselves.
orvane_test(test_support_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_support_alloc_counter_test.cpp)
