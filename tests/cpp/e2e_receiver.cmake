orvane_test(e2e_receiver_test SOURCES ${PROJECT_SOURCE_DIR}/tests/e2e/receiver_e2e_test.cpp
            DEPS orvane_pipeline orvane_sim)
