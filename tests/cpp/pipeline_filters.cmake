orvane_test(pipeline_filters_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_filters_test.cpp
            DEPS orvane_pipeline hwy::hwy)
