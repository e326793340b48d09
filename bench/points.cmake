add_executable(points_bench ${CMAKE_CURRENT_LIST_DIR}/points_bench.cpp)
target_link_libraries(points_bench PRIVATE orvane_points orvane_sim benchmark::benchmark)
