orvane_test(sensor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sensor_test.cpp DEPS orvane_sensor)
