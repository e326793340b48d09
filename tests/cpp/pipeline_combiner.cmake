orvane_test(pipeline_combiner_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_combiner_test.cpp
            DEPS orvane_pipeline hwy::hwy)
