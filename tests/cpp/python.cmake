# The Python module's pytest suite lives in tests/python/.
include(${PROJECT_SOURCE_DIR}/tests/python/python_tests.cmake)
