orvane_test(pipeline_receiver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_receiver_test.cpp
            DEPS orvane_pipeline orvane_sim)
