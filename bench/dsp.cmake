add_executable(dsp_bench ${CMAKE_CURRENT_LIST_DIR}/dsp_bench.cpp)
target_link_libraries(dsp_bench PRIVATE orvane_pipeline_dsp benchmark::benchmark)
