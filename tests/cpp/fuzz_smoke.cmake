# Every libFuzzer target, replayed in the normal build (see fuzz/smoke.cmake).
include(${PROJECT_SOURCE_DIR}/fuzz/smoke.cmake)
