orvane_test(sim_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_test.cpp DEPS orvane_sim)
target_link_libraries(sim_test PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(sim_test PRIVATE HALVEX_SIM_PATH="$<TARGET_FILE:halvex-sim>")
add_dependencies(sim_test halvex-sim)
