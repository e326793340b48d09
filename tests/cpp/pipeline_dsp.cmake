orvane_test(pipeline_dsp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_dsp_test.cpp
            DEPS orvane_pipeline_dsp)
