# bench/soak: the sensor client against the emulator (in a child process) at the sensor's real
# rate for ten minutes; drops, CPU share and resident memory over time (bench/README.md).
add_executable(soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
target_link_libraries(soak PRIVATE orvane_client orvane_sim)
