# The fleet's merger on synthetic frames: sets, waits, late and dropped frames, the pose applied.
orvane_test(fleet_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fleet_test.cpp DEPS orvane_fleet)
