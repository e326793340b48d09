# bench/dds_bench: what publishing frames on DDS costs beyond the client, against the emulator
# (a child process) at real time, with one and three subscriber processes (bench/README.md).
add_executable(dds_bench ${CMAKE_CURRENT_LIST_DIR}/dds_bench.cpp)
target_link_libraries(dds_bench PRIVATE orvane_client orvane_dds orvane_sim)
target_compile_definitions(dds_bench PRIVATE
  ORVANE_DDS_LOOPBACK_CONFIG="${PROJECT_SOURCE_DIR}/tests/data/cyclonedds_loopback.xml")
