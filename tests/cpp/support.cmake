# support_test starts support_probe (tests/tools) as its child process.
orvane_program_path(support_probe_run support_probe)
orvane_test(support_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/support_test.cpp DEPS orvane_support)
target_compile_definitions(support_test PRIVATE SUPPORT_PROBE="${support_probe_run}")
add_dependencies(support_test support_probe)
