# The pytest suite against the module in the build tree, registered with CTest as one test. The
# end-to-end tests start the emulators built in this tree.
if(NOT TARGET orvane_api)
  return()
endif()
get_property(orvane_python GLOBAL PROPERTY ORVANE_PYTHON_EXECUTABLE)
set(orvane_python_env
  "PYTHONPATH=$<TARGET_FILE_DIR:orvane_api>"
  "ORVANE_HALVEX_SIM=$<TARGET_FILE:halvex-sim>"
  "ORVANE_POINTSTREAM_SIM=$<TARGET_FILE:pointstream-sim>"
  "ORVANE_SANITIZE=${ORVANE_SANITIZE}"
  "ORVANE_PROJECT_VERSION=${PROJECT_VERSION}"
  "ORVANE_LIBRARY=$<TARGET_FILE:orvane>"
  "PYTHONDONTWRITEBYTECODE=1"
  # Not ORVANE_CLI: that name turns on the tool's own tests (test_cli_*.py), run by cli_pytest.
  "ORVANE_VERSION_TOOL=$<TARGET_FILE:orvane_tool>")
if(ORVANE_SANITIZE STREQUAL "address")
  # The interpreter is not instrumented: the sanitizer runtime must be loaded first (see
  # tests/CMakeLists.txt), and CPython's deliberate leaks at exit are not ours.
  list(APPEND orvane_python_env "LD_PRELOAD=${ORVANE_ASAN_PRELOAD}"
       "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
elseif(ORVANE_SANITIZE STREQUAL "thread")
  # An uninstrumented interpreter under ThreadSanitizer reports its own threads' accesses; the
  # module's threads are covered by the C++ tests of the same code.
  message(STATUS "python_pytest is not registered in a ThreadSanitizer build")
  return()
endif()
add_test(NAME python_pytest
  COMMAND ${orvane_python} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
# RUN_SERIAL: one of its tests times a conversion against a NumPy copy.
set_tests_properties(python_pytest PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE
                                              ENVIRONMENT "${orvane_python_env}")
