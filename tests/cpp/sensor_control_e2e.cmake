orvane_test(sensor_control_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sensor_control_e2e_test.cpp
            DEPS orvane_sim orvane_client orvane_sensor)
