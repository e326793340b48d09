# bench/soak: the sensor client against the emulator (in a child process) at the sensor's real
# rate for ten minutes; drops, CPU share and resident memory over time (bench/README.md).
# Built once the client handle's implementation is part of orvane_client.
if(EXISTS ${PROJECT_SOURCE_DIR}/src/client/halvex_client_handle.cpp)
  add_executable(soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
  target_link_libraries(soak PRIVATE orvane_client orvane_sim)
endif()
