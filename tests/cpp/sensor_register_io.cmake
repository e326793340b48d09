orvane_test(sensor_register_io_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sensor_register_io_test.cpp
            DEPS orvane_sensor)
