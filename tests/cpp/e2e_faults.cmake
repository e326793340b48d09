# Fault injection end to end: receiver and pipeline against the sensor emulator (tests/e2e).
orvane_test(e2e_faults_test SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/faults_e2e_test.cpp
            DEPS orvane_pipeline orvane_sim)
