orvane_test(sensor_sdl_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sensor_sdl_test.cpp DEPS orvane_sensor)
