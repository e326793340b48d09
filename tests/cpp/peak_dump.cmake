orvane_test(peak_dump_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/peak_dump_test.cpp
            DEPS orvane_client)
