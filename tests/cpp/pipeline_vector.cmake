# The vector point arithmetic against the scalar reference (random and emulator inputs).
orvane_test(pipeline_vector_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_vector_test.cpp
            DEPS orvane_pipeline orvane_sim hwy::hwy)
