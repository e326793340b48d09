# The orvane tool: its export, picture and recording code (GoogleTest), and the program itself
# driven end to end by pytest (tests/python/test_cli_*.py): error paths, recordings, exports read
# back by Open3D, the demo and the examples against the emulator.
if(TARGET orvane_cli)
  orvane_test(cli_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp DEPS orvane_cli)

  add_executable(cli_make_recording ${CMAKE_CURRENT_LIST_DIR}/cli_make_recording.cpp)
  target_link_libraries(cli_make_recording PRIVATE orvane_recording orvane_frame orvane_support)

endif()
if(TARGET orvane_tool)
  set(ORVANE_PYTHON /usr/bin/python3)
  add_test(NAME cli_pytest
           COMMAND ${ORVANE_PYTHON} -m pytest -q -p no:cacheprovider
                   ${PROJECT_SOURCE_DIR}/tests/python/test_cli_tool.py)
  set_tests_properties(cli_pytest PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "ORVANE_CLI=$<TARGET_FILE:orvane_tool>;ORVANE_MAKE_RECORDING=$<TARGET_FILE:cli_make_recording>;ORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endif()
