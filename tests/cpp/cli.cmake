# The orvane tool: its export, picture and recording code (GoogleTest), and the program itself
# driven end to end by pytest (tests/python/test_cli_*.py): error paths, recordings, exports read
# back by Open3D, the demo and the examples against the emulator. The pytest run skips the
# module's conftest (it needs orvane_api, which these tests do not use).
orvane_test(cli_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp DEPS orvane_cli)

orvane_program_path(halvex_sim_run halvex-sim)
orvane_program_path(orvane_tool_run orvane_tool)
orvane_program_path(cli_make_recording_run cli_make_recording)
add_test(NAME cli_pytest
         COMMAND /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider --noconftest
                 ${PROJECT_SOURCE_DIR}/tests/python/test_cli_tool.py)
set_tests_properties(cli_pytest PROPERTIES
  TIMEOUT 300
  ENVIRONMENT "ORVANE_CLI=${orvane_tool_run};ORVANE_MAKE_RECORDING=${cli_make_recording_run};ORVANE_HALVEX_SIM=${halvex_sim_run};ORVANE_SANITIZE=${ORVANE_SANITIZE};${ORVANE_TEST_ENV}")

# examples/: the C quick start is built against liborvane.so; both quick starts, and the quick
# starts of README.md (the C one compiled by the test), run against the emulator (the Python ones
# once the orvane_api module is part of the build).
add_executable(quickstart_c ${PROJECT_SOURCE_DIR}/examples/quickstart.c)
target_link_libraries(quickstart_c PRIVATE orvane)
set_target_properties(quickstart_c PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/examples)
orvane_program_path(quickstart_c_run quickstart_c)
set(example_env "ORVANE_HALVEX_SIM=${halvex_sim_run};ORVANE_EXAMPLE_C=${quickstart_c_run};${ORVANE_TEST_ENV};ORVANE_EXAMPLES_DIR=${PROJECT_SOURCE_DIR}/examples;ORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORVANE_LIBRARY=$<TARGET_FILE:orvane>;ORVANE_SANITIZE=${ORVANE_SANITIZE}")
# The Python quick start is left out under ThreadSanitizer, as the pytest suite is
# (tests/python/python_tests.cmake): the runtime cannot be loaded into the interpreter late.
if(TARGET orvane_api AND NOT ORVANE_SANITIZE STREQUAL "thread")
  list(APPEND example_env "ORVANE_PYTHONPATH=$<TARGET_FILE_DIR:orvane_api>")
  if(ORVANE_SANITIZE STREQUAL "address")
    # The interpreter is not instrumented: the Python quick start loads the sanitizer runtime
    # first (see tests/CMakeLists.txt).
    list(APPEND example_env "ORVANE_PYTHON_PRELOAD=${ORVANE_ASAN_PRELOAD}")
  endif()
endif()
add_test(NAME cli_examples
         COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider --noconftest
                 ${PROJECT_SOURCE_DIR}/tests/python/test_cli_examples.py)
if(ORVANE_EMULATED)
  # The README's C quick start is compiled by the test with the cross compiler and run in the
  # emulator.
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " orvane_emulator_line)
  list(APPEND example_env "ORVANE_C_COMPILER=${CMAKE_C_COMPILER}"
       "ORVANE_EMULATOR=${orvane_emulator_line}")
endif()
set_tests_properties(cli_examples PROPERTIES TIMEOUT 300 ENVIRONMENT "${example_env}")
