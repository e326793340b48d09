# bench/motion_bench: the ego-motion estimate of one full sensor frame (bench/README.md).
add_executable(motion_bench ${CMAKE_CURRENT_LIST_DIR}/motion_bench.cpp)
target_link_libraries(motion_bench PRIVATE orvane_motion benchmark::benchmark)
