add_executable(peak_dump_bench ${CMAKE_CURRENT_LIST_DIR}/peak_dump_bench.cpp)
target_link_libraries(peak_dump_bench PRIVATE orvane_client benchmark::benchmark)
