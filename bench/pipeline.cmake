# bench/pipeline: the points pipeline replaying the emulator's stream on one thread, and the
# receive + pipeline path against the emulator streaming at real time (--live).
add_executable(pipeline_bench ${CMAKE_CURRENT_LIST_DIR}/pipeline_bench.cpp)
target_include_directories(pipeline_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(pipeline_bench PRIVATE orvane_pipeline orvane_sim)
