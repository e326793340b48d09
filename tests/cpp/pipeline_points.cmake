orvane_test(pipeline_points_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_points_test.cpp
            DEPS orvane_pipeline orvane_sim)
