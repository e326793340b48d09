orvane_test(pipeline_assembler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_assembler_test.cpp
            DEPS orvane_pipeline)
