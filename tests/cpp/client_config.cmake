# Client configuration: the C++ record and its JSON reader (orvane_config), and the C family
# halvex_config_* through liborvane.so, partly from a source compiled as strict C11.
orvane_test(client_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_config_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/client_config_c_api.c
          ${CMAKE_CURRENT_LIST_DIR}/config_keys_test.cpp
  DEPS orvane_config orvane)
set_target_properties(client_config_test PROPERTIES
  C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/client_config_c_api.c PROPERTIES
  COMPILE_OPTIONS -Wstrict-prototypes)
# Fixtures live in tests/data; the key table's test reads the header, export list, stub and README.
target_compile_definitions(client_config_test PRIVATE
  CLIENT_CONFIG_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data" ORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
