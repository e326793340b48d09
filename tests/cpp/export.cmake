# Exports (src/export): the LAS writer read back byte by byte (header, VLRs, records, bounds),
# its conversions, and the frames an export reads from recordings and captures; the MCAP
# writer's records, CRCs and indexes, and that a bag's messages are the bytes the DDS publisher
# sends. The independent readers of the written files run in tests/e2e/las_export.cmake (LAS)
# and below (MCAP, tests/node: the tool's MCAP exports of a demo recording and of a capture,
# every message decoded and compared with the source frames).
orvane_test(export_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_las_test.cpp ${CMAKE_CURRENT_LIST_DIR}/export_mcap_test.cpp
  DEPS orvane_export orvane_dds orvane_recording orvane_frame)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ORVANE_TEST_ZSTD REQUIRED IMPORTED_TARGET libzstd)
target_link_libraries(export_test PRIVATE PkgConfig::ORVANE_TEST_ZSTD)

if(ORVANE_VIEWER AND NOT ORVANE_EMULATED)
  # The reader script sits beside the npm packages of the build tree, where Node resolves them.
  set(orvane_web_build ${PROJECT_BINARY_DIR}/tools/web)
  add_custom_command(
    OUTPUT ${orvane_web_build}/tests/mcap_read.mjs ${orvane_web_build}/tests/mcap_fleet_read.mjs
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/tests/node/mcap_read.mjs
            ${orvane_web_build}/tests/mcap_read.mjs
    COMMAND ${CMAKE_COMMAND} -E copy_if_different
            ${PROJECT_SOURCE_DIR}/tests/node/mcap_fleet_read.mjs
            ${orvane_web_build}/tests/mcap_fleet_read.mjs
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/node/mcap_read.mjs
            ${PROJECT_SOURCE_DIR}/tests/node/mcap_fleet_read.mjs
    VERBATIM)
  add_custom_target(orvane_node_mcap_read DEPENDS ${orvane_web_build}/tests/mcap_read.mjs
                                                  ${orvane_web_build}/tests/mcap_fleet_read.mjs)
  add_dependencies(frame_points_json orvane_npm_packages orvane_node_mcap_read orvane_tool
                   cli_make_recording halvex-sim)
  add_test(NAME mcap_node_readers
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/node/mcap_checks.py
                   ${CMAKE_CURRENT_BINARY_DIR}/mcap_node_readers)
  set_tests_properties(mcap_node_readers PROPERTIES
    TIMEOUT 300
    LABELS frame_points_json
    ENVIRONMENT "ORVANE_CLI=$<TARGET_FILE:orvane_tool>;ORVANE_MAKE_RECORDING=$<TARGET_FILE:cli_make_recording>;ORVANE_HALVEX_SIM=$<TARGET_FILE:halvex-sim>;ORVANE_POINTS_JSON=$<TARGET_FILE:frame_points_json>;ORVANE_NODE=${ORVANE_NODE};ORVANE_MCAP_READ=${orvane_web_build}/tests/mcap_read.mjs;ORVANE_MCAP_FLEET_READ=${orvane_web_build}/tests/mcap_fleet_read.mjs;ORVANE_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;ORVANE_SANITIZE=${ORVANE_SANITIZE}")
endif()
