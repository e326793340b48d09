# Fault injection and lifecycle hygiene of the whole sensor client against the emulator
# (tests/e2e). Built once the client handle's implementation is part of orvane_client.
if(EXISTS ${PROJECT_SOURCE_DIR}/src/client/halvex_client_handle.cpp)
  orvane_test(e2e_faults_client_test SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/faults_client_test.cpp
              DEPS orvane_client orvane_sim)
endif()
