# bench/quality: the client's points scored against the emulator's ground truth per scene, and a
# short run of it in CTest with floors a little under the current figures (bench/README.md).
add_executable(quality ${CMAKE_CURRENT_LIST_DIR}/quality.cpp)
target_link_libraries(quality PRIVATE orvane_pipeline orvane_sim orvane_motion)
add_test(NAME bench_quality.street
         COMMAND quality street --frames 4 --min-completeness 99.5 --max-range-p99-cm 0.5
                 --max-false-pct 0.3 --min-removed-pct 50 --max-ego-rms-mps 0.05 --min-label-pct 99)
add_test(NAME bench_quality.warehouse
         COMMAND quality warehouse --frames 4 --min-completeness 99 --max-range-p99-cm 0.5
                 --max-false-pct 0.2 --min-removed-pct 30 --max-ego-rms-mps 0.02 --min-label-pct 99)
