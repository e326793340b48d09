orvane_test(sensor_comms_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sensor_comms_test.cpp
            DEPS orvane_sensor)
