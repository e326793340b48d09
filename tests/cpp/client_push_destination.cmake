orvane_test(client_push_destination_test
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_push_destination_test.cpp
            DEPS orvane_client orvane_sensor)
