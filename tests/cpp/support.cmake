add_executable(support_probe ${CMAKE_CURRENT_LIST_DIR}/support_probe.cpp)
target_link_libraries(support_probe PRIVATE orvane_support)

orvane_program_path(support_probe_run support_probe)
orvane_test(support_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/support_test.cpp DEPS orvane_support)
target_compile_definitions(support_test PRIVATE SUPPORT_PROBE="${support_probe_run}")
add_dependencies(support_test support_probe)
