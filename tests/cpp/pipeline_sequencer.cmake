orvane_test(pipeline_sequencer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_sequencer_test.cpp
            DEPS orvane_pipeline)
