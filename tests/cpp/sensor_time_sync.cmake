orvane_test(sensor_time_sync_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sensor_time_sync_test.cpp
            DEPS orvane_sensor)
