orvane_test(background_noise_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/background_noise_test.cpp
            DEPS orvane_client orvane_sim)
