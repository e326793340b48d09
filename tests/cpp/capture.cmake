orvane_test(capture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp DEPS orvane_capture orvane_config orvane_sensor)
orvane_test(capture_replay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_replay_test.cpp DEPS orvane_client orvane_sim orvane)
