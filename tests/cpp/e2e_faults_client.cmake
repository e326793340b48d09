# Fault injection and lifecycle hygiene of the whole sensor client against the emulator
# (tests/e2e).
orvane_test(e2e_faults_client_test SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/faults_client_test.cpp
            DEPS orvane_client orvane_sim)
