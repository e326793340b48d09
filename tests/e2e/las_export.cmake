# LAS export read by independent npm readers (@loaders.gl/las, copc): `orvane export --format las`
# from a recording of the emulator, compared point for point with the recording
# (las_export.test.mjs, Node's test runner). The readers come from web/package-lock.json, which
# the build installs for the viewer page, so the test exists where the viewer is built.
# `scripts/test --programs las_reader_test` builds what it runs and runs it.
get_property(orvane_node_modules GLOBAL PROPERTY ORVANE_NODE_MODULES)
if(orvane_node_modules)
  add_custom_target(las_reader_test DEPENDS orvane_tool frame_points_json orvane_npm_packages)
  orvane_program_path(orvane_tool_run orvane_tool)
  orvane_program_path(frame_points_json_run frame_points_json)
  add_test(NAME las_reader_test
           COMMAND ${ORVANE_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/las_export.test.mjs)
  set_tests_properties(las_reader_test PROPERTIES
    TIMEOUT 120
    LABELS las_reader_test
    REQUIRED_FILES ${orvane_node_modules}/.package-lock.json
    ENVIRONMENT "ORVANE_CLI=${orvane_tool_run};ORVANE_POINTS_JSON=${frame_points_json_run};ORVANE_NODE_MODULES=${orvane_node_modules};${ORVANE_TEST_ENV}")
endif()
