# Frames as ROS 2 topics over Cyclone DDS (src/dds): the conversion, the CDR layout and a round
# trip (GoogleTest), and orvane publish / subscribe as separate processes against recordings and
# the emulator (pytest, tests/python/test_cli_dds.py). Every test process runs Cyclone with the
# loopback-only configuration of tests/data (the tests set CYCLONEDDS_URI themselves too), or,
# where a test checks it, with the tool's own loopback-only configuration.
set(ORVANE_DDS_LOOPBACK "file://${PROJECT_SOURCE_DIR}/tests/data/cyclonedds_loopback.xml")
orvane_test(dds_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dds_test.cpp DEPS orvane_dds)

# The processes' test runs the tool's publisher and subscribers at the sensor's real rate and
# counts every frame with reliable delivery; under a sanitizer the instrumented processes on
# two cores fall behind and the count measures the machine, so it runs in the release build
# only, and alone (another test's processes beside it on two cores can starve a subscriber
# too). The DDS code itself runs under the sanitizers in dds_test (an in-process round trip).
if(ORVANE_SANITIZE STREQUAL "")
  orvane_program_path(orvane_tool_run orvane_tool)
  orvane_program_path(cli_make_recording_run cli_make_recording)
  orvane_program_path(halvex_sim_run halvex-sim)
  orvane_program_path(dds_cloud_dump_run dds_cloud_dump)
  add_test(NAME dds_pytest
           COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider --noconftest
                   ${PROJECT_SOURCE_DIR}/tests/python/test_cli_dds.py)
  set_tests_properties(dds_pytest PROPERTIES
    TIMEOUT 300
    RUN_SERIAL TRUE
    ENVIRONMENT "CYCLONEDDS_URI=${ORVANE_DDS_LOOPBACK};ORVANE_CLI=${orvane_tool_run};ORVANE_MAKE_RECORDING=${cli_make_recording_run};ORVANE_HALVEX_SIM=${halvex_sim_run};ORVANE_DDS_CLOUD_DUMP=${dds_cloud_dump_run}")
  orvane_skip_emulated(dds_pytest "publisher and subscriber processes at the sensor's real rate, every frame counted with reliable delivery: under emulation the count measures qemu's speed")
endif()
